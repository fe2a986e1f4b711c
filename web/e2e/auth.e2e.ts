// Signing in, registering and reopening the workspace in Debian's Chromium: the headless host with a
// data folder that holds an older single-user database, talking to the cloud stand-in.
import { spawn, type ChildProcess } from "node:child_process";
import { randomBytes } from "node:crypto";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

import type { BrowserContext, Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";

import { startChromium } from "../scripts/chromium.mjs";
import { DRAWLARK_BIN } from "./headless-host.ts";

const webDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const STANDIN_BIN = process.env.CLOUD_STANDIN_BIN ?? path.resolve(webDir, "../build/drawlark-cloud-standin");

const SEEDED_PHONE = "13800000000";
const SEEDED_PASSWORD = "password123";
const SEEDED_ID = "5f0c3a8e-2b7d-4c19-9e64-1d2a7b3c8f01";

interface Child {
  line: string;
  stop(): Promise<void>;
}

/** Starts a program and waits for the line that `pattern` matches (its first group is kept). */
function startChild(bin: string, args: string[], env: NodeJS.ProcessEnv, pattern: RegExp): Promise<Child> {
  const child: ChildProcess = spawn(bin, args, { env: { ...process.env, ...env }, stdio: ["ignore", "pipe", "inherit"] });
  const exited = new Promise<void>((resolve) => child.once("exit", () => resolve()));
  return new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout! });
    lines.on("line", (text) => {
      const match = pattern.exec(text.trim());
      if (!match) return;
      lines.removeAllListeners("line");
      child.stdout!.resume();
      resolve({
        line: match[1],
        async stop() {
          if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
          await exited;
        },
      });
    });
    child.once("error", reject);
    exited.then(() => reject(new Error(`${bin} exited before it was ready`)));
  });
}

let cloud: Child;
let cloudOrigin: string;
let host: Child;
let hostUrl: string;
let hostOrigin: string;
let dataDir: string;
let chromium: Awaited<ReturnType<typeof startChromium>>;
let context: BrowserContext;
let page: Page;
let pageErrors: string[] = [];

interface LoggedRequest {
  method: string;
  path: string;
  headers: Record<string, string>;
  body: string;
}

async function control<T>(method: string, route: string, body?: unknown): Promise<T> {
  const response = await fetch(cloudOrigin + route, {
    method,
    headers: { "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  if (!response.ok) throw new Error(`${method} ${route}: ${response.status} ${await response.text()}`);
  const text = await response.text();
  return (text === "" ? undefined : JSON.parse(text)) as T;
}

const cloudRequests = (suffix: string) =>
  control<LoggedRequest[]>("GET", "/__control/requests").then((all) => all.filter((request) => request.path.endsWith(suffix)));

beforeAll(async () => {
  cloud = await startChild(STANDIN_BIN, ["--port", "0"], {}, /^listening (http:\/\/127\.0\.0\.1:\d+\/api\/v1)$/);
  cloudOrigin = new URL(cloud.line).origin;
  // An older single-user installation: a database right in the data folder, owned by nobody yet.
  dataDir = mkdtempSync(path.join(tmpdir(), "drawlark-auth-e2e-"));
  writeFileSync(path.join(dataDir, "vexa.db"), "");
  const key = randomBytes(16).toString("hex");
  host = await startChild(
    DRAWLARK_BIN,
    ["--serve", "--port", "0", "--data-dir", dataDir],
    { DRAWLARK_HOST_KEY: key, NEXT_PUBLIC_CLOUD_API_BASE: cloud.line },
    /^serving (http:\/\/127\.0\.0\.1:\d+\/\?key=\S+)$/,
  );
  hostUrl = host.line;
  hostOrigin = new URL(hostUrl).origin;
  chromium = await startChromium();
  context = chromium.context;
});

afterAll(async () => {
  await chromium?.close();
  await host?.stop();
  await cloud?.stop();
  if (dataDir) rmSync(dataDir, { recursive: true, force: true });
});

beforeEach(async () => {
  pageErrors = [];
  page = await context.newPage();
  page.on("pageerror", (error) => pageErrors.push(error.message));
  // The key cookie first; then a clean stored login for every case.
  await page.goto(hostUrl);
  await page.evaluate(() => localStorage.clear());
  await control("DELETE", "/__control/requests");
});

afterEach(async () => {
  await page.close();
  expect(pageErrors).toEqual([]);
});

const openWorkspaceAnswer = () =>
  page.waitForResponse((response) => new URL(response.url()).pathname === "/invoke/open_workspace");

async function signIn(phone: string, password: string): Promise<void> {
  await page.goto(hostOrigin + "/login");
  await page.getByPlaceholder("请输入手机号").fill(phone);
  await page.getByPlaceholder("请输入密码").fill(password);
  await page.getByRole("button", { name: "登录", exact: true }).click();
}

describe("sign-in and the workspace", () => {
  it("asks once about the older data on the first sign-in and opens a separate workspace", async () => {
    const opens: Record<string, unknown>[] = [];
    page.on("request", (request) => {
      if (new URL(request.url()).pathname === "/invoke/open_workspace") opens.push(JSON.parse(request.postData() ?? "{}"));
    });
    await signIn(SEEDED_PHONE, SEEDED_PASSWORD);
    const dialog = page.getByRole("alertdialog");
    await expect.poll(() => dialog.getByRole("heading").textContent()).toBe("归属这台电脑上的旧项目");
    expect(await dialog.textContent()).toContain("尾号 0000");
    await dialog.getByRole("button", { name: "创建独立工作区" }).click();
    await page.waitForURL(hostOrigin + "/");
    expect(opens.map((body) => body.importLegacy)).toEqual([undefined, false]);
    expect(opens.every((body) => body.expectedUserId === SEEDED_ID)).toBe(true);
    expect(await page.evaluate(() => localStorage.getItem("vexa_auth_session"))).toMatch(/^\d+-\d+-\d+-\d+$/);
  });

  it("shows the service's message for a wrong password and stays on the page", async () => {
    await signIn(SEEDED_PHONE, "wrong-password");
    await expect.poll(() => page.locator(".toast-error .toast-message").first().textContent()).toBe("手机号或密码错误");
    expect(new URL(page.url()).pathname).toBe("/login");
    expect(await page.evaluate(() => localStorage.getItem("vexa_access_token"))).toBeNull();
  });

  it("signs in, and a reload reopens the workspace under the stored login", async () => {
    await signIn(SEEDED_PHONE, SEEDED_PASSWORD);
    await page.waitForURL(hostOrigin + "/");
    const reopened = openWorkspaceAnswer();
    await page.reload();
    const answer = await reopened;
    expect(answer.status()).toBe(200);
    expect(await answer.json()).toMatchObject({ session_id: expect.any(String), offer_import: false });
    // The start-up check asked /auth/me with the stored token (and the native core checked it again).
    const me = await cloudRequests("/auth/me");
    const stored = await page.evaluate(() => localStorage.getItem("vexa_access_token"));
    expect(me.length).toBeGreaterThanOrEqual(1);
    expect(me[me.length - 1].headers.authorization ?? me[me.length - 1].headers.Authorization).toBe("Bearer " + stored);
  });

  it("renews an expiring token once at start-up and opens the workspace with the new token", async () => {
    const tokens = await control<{ access_token: string; refresh_token: string }>("POST", "/__control/tokens", {
      user_id: SEEDED_ID,
      expires_in_seconds: 30,
    });
    await page.evaluate(
      ([access, refresh]) => {
        localStorage.setItem("vexa_access_token", access);
        localStorage.setItem("vexa_refresh_token", refresh);
        localStorage.setItem("vexa_auth_session", "1-2-3-4");
      },
      [tokens.access_token, tokens.refresh_token],
    );
    await control("DELETE", "/__control/requests");
    const opened = openWorkspaceAnswer();
    await page.goto(hostOrigin + "/forgot-password");
    const open = await opened;
    expect(open.status()).toBe(200);
    const sentToken = JSON.parse(open.request().postData() ?? "{}").token;
    expect(await cloudRequests("/auth/refresh")).toHaveLength(1);
    const stored = await page.evaluate(() => [localStorage.getItem("vexa_access_token"), localStorage.getItem("vexa_refresh_token")]);
    expect(stored[0]).not.toBe(tokens.access_token);
    expect(stored[1]).not.toBe(tokens.refresh_token);
    expect(sentToken).toBe(stored[0]);
  });

  it("ends a login whose renewal is refused on a protected page and goes to the sign-in page", async () => {
    const tokens = await control<{ access_token: string; refresh_token: string }>("POST", "/__control/tokens", {
      user_id: SEEDED_ID,
      expires_in_seconds: 1,
    });
    await page.evaluate(
      ([access, refresh]) => {
        localStorage.setItem("vexa_access_token", access);
        localStorage.setItem("vexa_refresh_token", refresh);
      },
      [tokens.access_token, tokens.refresh_token],
    );
    await control("POST", "/__control/account/refuse-refresh", {});
    // The token is spent by the time the page asks; /auth/me answers 401, the renewal is refused.
    await expect.poll(() => fetch(cloud.line + "/auth/me", { headers: { Authorization: "Bearer " + tokens.access_token } }).then((r) => r.status)).toBe(401);
    await page.goto(hostOrigin + "/forgot-password?x=1");
    await page.waitForURL((url) => url.pathname === "/login");
    expect(new URL(page.url()).search).toBe("?next=" + encodeURIComponent("/forgot-password?x=1"));
    expect(await page.evaluate(() => localStorage.getItem("vexa_refresh_token"))).toBeNull();
  });
});

describe("registration", () => {
  it("refuses a password over 72 UTF-8 bytes before sending, then registers with a code and lands on /", async () => {
    const phone = "139" + String(Date.now()).slice(-8);
    await page.goto(hostOrigin + "/register");
    await page.getByPlaceholder("请输入手机号").fill(phone);
    await page.getByRole("button", { name: "获取验证码" }).click();
    await expect.poll(() => page.getByText(/验证码已发送/).textContent()).toBe("验证码已发送，5 分钟内有效");
    expect(await page.locator(".code-button").textContent()).toMatch(/^\d+s 后重发$/);
    const { code } = await control<{ code: string }>("GET", "/__control/account/sms?phone=" + phone);

    await page.getByPlaceholder("6 位验证码").fill(code);
    await page.getByPlaceholder("给自己起个名字").fill("");
    await page.getByPlaceholder("请输入销售提供的 8 位邀请码").fill("  ab12cd34 ");
    expect(await page.getByPlaceholder("请输入销售提供的 8 位邀请码").inputValue()).toBe("AB12CD34");
    await page.getByPlaceholder("至少 6 位").fill("密".repeat(25));
    await page.getByRole("button", { name: "注册并开始" }).click();
    await expect.poll(() => page.locator(".toast-error .toast-message").first().textContent()).toBe("密码不能超过 72 个 UTF-8 字节");
    expect(await cloudRequests("/auth/register")).toHaveLength(0);

    await page.getByPlaceholder("至少 6 位").fill("密".repeat(24));
    await page.getByRole("button", { name: "注册并开始" }).click();
    // A new account on a computer with older data is asked once too.
    await page.getByRole("alertdialog").getByRole("button", { name: "创建独立工作区" }).click();
    await page.waitForURL(hostOrigin + "/");
    const [sent] = await cloudRequests("/auth/register");
    expect(JSON.parse(sent.body)).toEqual({
      phone,
      code,
      password: "密".repeat(24),
      nickname: null,
      invitation_code: "AB12CD34",
    });
    expect(await page.evaluate(() => localStorage.getItem("vexa_access_token"))).toMatch(/^[^.]+\.[^.]+\.[^.]+$/);
  });
});
