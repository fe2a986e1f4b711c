// The programs the browser tests talk to: the headless host, `drawlark --serve`, on a free port with
// a fresh data folder, and the cloud stand-in; each started and known by the address it prints.
import { randomBytes } from "node:crypto";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

import type { Page } from "playwright-core";
import { expect } from "vitest";

import { DRAWLARK_BIN, HOST_READY, STANDIN_BIN, STANDIN_READY, startProgram } from "../scripts/programs.mjs";

export { DRAWLARK_BIN, STANDIN_BIN, startProgram };

const webDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");

/** Where each test leaves a picture of the page it drove, to look at after a run. */
export const SCREENSHOT_DIR = process.env.DRAWLARK_SCREENSHOT_DIR ?? path.resolve(webDir, "../build/screenshots");

/** Saves the page as it is now under SCREENSHOT_DIR, named after the running test. */
export async function saveScreenshot(page: Page): Promise<void> {
  if (page.isClosed()) return;
  const state = expect.getState();
  const file = path.basename(state.testPath ?? "page", ".e2e.ts");
  const test = (state.currentTestName ?? "page").replace(/[^\p{L}\p{N}]+/gu, "-").replace(/^-|-$/g, "");
  mkdirSync(SCREENSHOT_DIR, { recursive: true });
  await page.screenshot({ path: path.join(SCREENSHOT_DIR, `${file}--${test.slice(0, 120)}.png`), fullPage: true });
}

/** A started program: the first group of the line that told it was ready, and how to stop it. */
export type Program = Awaited<ReturnType<typeof startProgram>>;

export interface HeadlessHost {
  /** The address the host printed, with ?key=. */
  url: string;
  /** http://127.0.0.1:PORT */
  origin: string;
  key: string;
  /** Stops the host with SIGTERM and resolves with its exit code. */
  stop(): Promise<number | null>;
}

export interface HostOptions {
  /** The cloud address the host hands the pages, in place of the default. */
  cloudBase?: string;
  /** The origin of the picture upload service the native core uses, in place of the built-in one. */
  mxapiBase?: string;
  /** Fills the fresh data folder before the host starts. */
  prepare?(dataDir: string): void;
  /**
   * Where save-as dialogs save and what the folder picker answers; without it a folder of the test's
   * own, so that no test saves into the download folder of the machine's user.
   */
  saveDir?: string;
  /** The JSON file of faults the stand-in model worker reads at each run (see its apply_faults). */
  workerControl?: string;
}

export async function startHeadlessHost(options: HostOptions = {}): Promise<HeadlessHost> {
  const key = randomBytes(16).toString("hex");
  const dataDir = mkdtempSync(path.join(tmpdir(), "drawlark-e2e-"));
  const ownSaveDir = options.saveDir === undefined ? mkdtempSync(path.join(tmpdir(), "drawlark-e2e-saves-")) : undefined;
  const saveDir = options.saveDir ?? ownSaveDir!;
  const removeOwn = () => {
    rmSync(dataDir, { recursive: true, force: true });
    if (ownSaveDir !== undefined) rmSync(ownSaveDir, { recursive: true, force: true });
  };
  const env: NodeJS.ProcessEnv = { DRAWLARK_HOST_KEY: key };
  if (options.cloudBase !== undefined) env.NEXT_PUBLIC_CLOUD_API_BASE = options.cloudBase;
  if (options.mxapiBase !== undefined) env.DRAWLARK_MXAPI_BASE = options.mxapiBase;
  if (options.workerControl !== undefined) env.DRAWLARK_STANDIN_WORKER_CONTROL = options.workerControl;
  let program: Program;
  try {
    options.prepare?.(dataDir);
    program = await startProgram(DRAWLARK_BIN, ["--serve", "--port", "0", "--data-dir", dataDir, "--save-dir", saveDir], env, HOST_READY);
  } catch (error) {
    removeOwn();
    throw error;
  }
  const url = program.line;
  const parsed = new URL(url);
  if (parsed.searchParams.get("key") !== key) {
    await program.stop();
    removeOwn();
    throw new Error(`the host did not take the key: ${url}`);
  }
  return {
    url,
    origin: parsed.origin,
    key,
    async stop() {
      const code = await program.stop();
      removeOwn();
      return code;
    },
  };
}

export interface Standin {
  /** The service address it printed: http://127.0.0.1:PORT/api/v1 */
  base: string;
  /** http://127.0.0.1:PORT, where its /__control routes are */
  origin: string;
  /** Sends a request to a control route; resolves with the parsed answer, undefined for an empty one. */
  control<T = unknown>(method: string, route: string, body?: unknown): Promise<T>;
  /**
   * Lets every request that a fault with `hold: true` keeps waiting go on; resolves with how many
   * there were. A test holds a request as long as it needs what the request's wait shows, where a
   * delay could run out first on a busy machine.
   */
  release(): Promise<number>;
  /** Stops the stand-in with SIGTERM and resolves with its exit code. */
  stop(): Promise<number | null>;
}

export async function startStandin(options: { timedVideoTasks?: boolean } = {}): Promise<Standin> {
  // The tests count the polls of tasks without a script: those complete on their first poll,
  // unless a test asks for the few seconds of states the run command's stand-in goes through.
  const args = ["--port", "0", ...(options.timedVideoTasks ? [] : ["--instant-video-tasks"])];
  const program = await startProgram(STANDIN_BIN, args, {}, STANDIN_READY);
  const origin = new URL(program.line).origin;
  async function control<T>(method: string, route: string, body?: unknown): Promise<T> {
    const response = await fetch(origin + route, {
      method,
      headers: body === undefined ? {} : { "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    if (!response.ok) throw new Error(`${method} ${route}: ${response.status} ${await response.text()}`);
    const text = await response.text();
    return (text === "" ? undefined : JSON.parse(text)) as T;
  }
  return {
    base: program.line,
    origin,
    control,
    async release(): Promise<number> {
      return (await control<{ released: number }>("POST", "/__control/faults/release")).released;
    },
    stop: program.stop,
  };
}
