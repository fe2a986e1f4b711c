// What the browser tests of the signed-in pages share: the cloud stand-in, the headless host and
// Chromium started once for a file, the default account's login from the stand-in, a fresh page for
// each test watched for faults and for the commands it sends, commands sent straight to the host,
// and the account database changed behind the host's back.
//
// A test file calls `useSignedInBrowser()` once at its top level; the state below is then live for
// its tests (`page` is the page of the running test).
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";

import type { Page, Request } from "playwright-core";
import { afterAll, afterEach, beforeAll, beforeEach, expect } from "vitest";

import { startChromium } from "../scripts/chromium.mjs";
import { saveScreenshot, startHeadlessHost, startStandin, type HeadlessHost, type Standin } from "./headless-host.ts";

export const PHONE = "13800000000";
export const PASSWORD = "password123";
/** Limits for a slow, busy machine, not measurements: nothing here asserts on time. */
export const LIMIT = 120_000;

export interface SentCommand {
  name: string;
  args: Record<string, unknown>;
}

// The live state of the running file, set by its hooks (an importer reads each binding as it is now).
export let cloud: Standin;
export let host: HeadlessHost;
/** The page of the running test. */
export let page: Page;
export let tokens: { access_token: string; refresh_token: string };
export let userId: string;
/** The host's data folder. */
export let dataDir: string;
/** The folder the host's save-as dialogs save into (with `saveDirPrefix`). */
export let saveDir: string;
/** The commands the page of the running test sent, in order, with their arguments. */
export let sent: SentCommand[] = [];
/** The stand-in model worker's fault file (with `workerFaults`), emptied before each test. */
export let workerControl: string;

let chromium: Awaited<ReturnType<typeof startChromium>> | undefined;
let problems: string[] = [];

export interface HarnessOptions {
  /** Gives the host a save folder of its own, made with this name prefix and removed at the end. */
  saveDirPrefix?: string;
  /** The size of each test's page. */
  viewport?: { width: number; height: number };
  /** Gives the host's model worker a fault file the tests write with `setWorkerFaults`. */
  workerFaults?: boolean;
}

/** The faults of the next runs of the stand-in model worker, by its command ("analyze", "render"). */
export function setWorkerFaults(faults: Record<string, Record<string, unknown>>): void {
  writeFileSync(workerControl, JSON.stringify(faults));
}

/**
 * Collects into `problems` what goes wrong on `page`: uncaught errors, failed requests and console
 * errors, but for a command the native core refused (422), which is an answer the page shows.
 */
export function watchForProblems(page: Page, problems: string[]): void {
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  page.on("requestfailed", (request) => {
    if (request.failure()?.errorText !== "net::ERR_ABORTED") problems.push(`request failed: ${request.url()}`);
  });
  page.on("console", (message) => {
    if (message.type() !== "error" || /status of 422\b/.test(message.text())) return;
    // A request id the cloud has never received answers 404: the page reads that as "not sent yet".
    if (/status of 404\b/.test(message.text()) && message.location().url.includes("/videos/replacement/request/")) return;
    problems.push(`console: ${message.text()}`);
  });
}

/** Records each command `page` sends to the host into `sent`; an upload's bytes are kept as their count. */
function recordCommands(page: Page): void {
  page.on("request", (request: Request) => {
    const url = new URL(request.url());
    if (request.method() !== "POST" || !url.pathname.startsWith("/invoke/")) return;
    const name = decodeURIComponent(url.pathname.slice("/invoke/".length));
    const args = JSON.parse(request.postData() ?? "{}") as Record<string, unknown>;
    if (Array.isArray(args.bytes)) args.bytes = args.bytes.length;
    sent.push({ name, args });
  });
}

/** One call of a command that a test holds back, see `holdCall`. */
export interface HeldCall {
  /** How many calls of the command the page has sent since the hold began. */
  calls(): number;
  /** Lets the held call go on. */
  release(): void;
  /** Releases the held call and removes the hold. */
  end(): Promise<void>;
}

/**
 * Holds the `nth` call (from 1) of `command` that the page sends, until `release`: on its way to the
 * host ("request"), or with its answer on the way back ("answer"). Every other call passes.
 */
export async function holdCall(command: string, nth: number, at: "request" | "answer"): Promise<HeldCall> {
  const pattern = `**/invoke/${command}`;
  let release = () => {};
  const held = new Promise<void>((resolve) => (release = resolve));
  let calls = 0;
  await page.route(pattern, async (route) => {
    calls += 1;
    if (calls !== nth) return route.continue().catch(() => undefined);
    if (at === "request") {
      await held;
      return route.continue().catch(() => undefined);
    }
    const answer = await route.fetch();
    await held;
    await route.fulfill({ response: answer }).catch(() => undefined);
  });
  return {
    calls: () => calls,
    release,
    async end() {
      release();
      await page.unroute(pattern);
    },
  };
}

/** Queues the answer of the next file dialog the host opens: the picked paths, or null (closed). */
export async function answerDialog(paths: string[] | null): Promise<void> {
  const queued = await fetch(host.origin + "/host/dialog", {
    method: "POST",
    headers: { "Content-Type": "application/json", "X-Host-Key": host.key },
    body: JSON.stringify(paths),
  });
  expect(queued.status).toBe(204);
}

/** A new tab of the browser's one profile, watched for faults and for the commands it sends. */
async function newPage(options: HarnessOptions): Promise<Page> {
  const opened = await chromium!.context.newPage();
  if (options.viewport) await opened.setViewportSize(options.viewport);
  recordCommands(opened);
  watchForProblems(opened, problems);
  return opened;
}

let harnessOptions: HarnessOptions = {};

/**
 * Closes the test's page as a person closes its tab (the page goes away without asking) and opens
 * a new tab in its place, sharing the profile's storage; `page` is the new tab from then on.
 */
export async function closeTabAndOpenAnother(): Promise<void> {
  await page.close({ runBeforeUnload: false });
  page = await newPage(harnessOptions);
}

/** Starts the programs for the file's tests, signs the default account in and opens a page for each test. */
export function useSignedInBrowser(options: HarnessOptions = {}): void {
  harnessOptions = options;
  beforeAll(async () => {
    if (options.saveDirPrefix !== undefined) saveDir = mkdtempSync(path.join(tmpdir(), options.saveDirPrefix));
    if (options.workerFaults) {
      workerControl = path.join(mkdtempSync(path.join(tmpdir(), "drawlark-worker-control-")), "control.json");
      setWorkerFaults({});
    }
    cloud = await startStandin();
    host = await startHeadlessHost({
      cloudBase: cloud.base,
      // The stand-in also answers the picture uploads of replacement submissions.
      mxapiBase: cloud.origin,
      saveDir: options.saveDirPrefix !== undefined ? saveDir : undefined,
      workerControl: options.workerFaults ? workerControl : undefined,
      prepare: (dir) => {
        dataDir = dir;
      },
    });
    chromium = await startChromium();
    const login = await fetch(cloud.base + "/auth/login", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ phone: PHONE, password: PASSWORD }),
    });
    expect(login.status).toBe(200);
    tokens = (await login.json()) as typeof tokens;
    const me = await fetch(cloud.base + "/auth/me", { headers: { Authorization: "Bearer " + tokens.access_token } });
    userId = ((await me.json()) as { id: string }).id;
  }, LIMIT);

  afterAll(async () => {
    await chromium?.close();
    if (host) expect(await host.stop()).toBe(0);
    if (cloud) expect(await cloud.stop()).toBe(0);
    if (saveDir) rmSync(saveDir, { recursive: true, force: true });
    if (workerControl) rmSync(path.dirname(workerControl), { recursive: true, force: true });
  });

  beforeEach(async () => {
    problems = [];
    sent = [];
    await cloud.control("DELETE", "/__control/faults");
    if (options.workerFaults) setWorkerFaults({});
    page = await newPage(options);
  });

  afterEach(async () => {
    await saveScreenshot(page);
    await page.close();
    expect(problems).toEqual([]);
  });
}

/** A command the native core refused (status 422), with its code and message. */
export class NativeError extends Error {
  constructor(
    readonly code: string,
    message: string,
  ) {
    super(message);
  }
}

/**
 * A command sent straight to the host, as another part of the application would, in a workspace
 * session of its own (a page load ends every session, so each call opens one).
 */
export async function native<T>(name: string, args: Record<string, unknown>): Promise<T> {
  const call = async (command: string, body: Record<string, unknown>) => {
    const response = await fetch(`${host.origin}/invoke/${command}`, {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Host-Key": host.key },
      body: JSON.stringify(body),
    });
    const text = await response.text();
    if (response.status === 422) {
      const error = JSON.parse(text) as { code: string; message: string };
      throw new NativeError(error.code, error.message);
    }
    if (response.status !== 200) throw new Error(`${command}: ${response.status} ${text}`);
    return JSON.parse(text) as unknown;
  };
  const opened = (await call("open_workspace", { token: tokens.access_token, expectedUserId: userId })) as { session_id: string };
  return (await call(name, { ...args, workspaceSession: opened.session_id })) as T;
}

/** Stores the default account's login in the page as the front end does. */
export async function signIn(): Promise<void> {
  await page.goto(host.url);
  await page.evaluate((login) => {
    localStorage.setItem("vexa_access_token", login.access_token);
    localStorage.setItem("vexa_refresh_token", login.refresh_token);
    localStorage.setItem("vexa_auth_session", crypto.randomUUID());
  }, tokens);
}

/** Signs in, then opens `route` (a path with its query) of the host. */
export async function openSignedIn(route: string): Promise<void> {
  await signIn();
  await page.goto(host.origin + route);
}

/** The commands named `name` the page of the running test sent. */
export const named = (name: string) => sent.filter((call) => call.name === name);

export const toast = (text: string) => page.locator(".toast", { hasText: text });

/** Changes the account database behind the host's back (a fault no command can bring about). */
export function sql(statement: string): void {
  execFileSync("sqlite3", ["-cmd", ".timeout 10000", path.join(dataDir, "accounts", userId, "vexa.db"), statement]);
}
