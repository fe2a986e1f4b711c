// The exported pages in Debian's Chromium, served by the headless host: the page shell, the key
// cookie, the security policy, the router, and the bridge reaching the native core.
import type { BrowserContext, ConsoleMessage, Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";

import { NOT_FOUND_TITLE } from "../app/route-table.ts";
import { startChromium } from "../scripts/chromium.mjs";
import { saveScreenshot, startHeadlessHost, type HeadlessHost } from "./headless-host.ts";

let host: HeadlessHost;
let chromium: Awaited<ReturnType<typeof startChromium>>;
let context: BrowserContext;
let page: Page;
let problems: string[] = [];

beforeAll(async () => {
  host = await startHeadlessHost();
  chromium = await startChromium();
  context = chromium.context;
});

afterAll(async () => {
  await chromium?.close();
  if (host) expect(await host.stop()).toBe(0);
});

beforeEach(async () => {
  problems = [];
  page = await context.newPage();
  page.on("console", (message) => {
    if (message.type() !== "error" || isRefusedCommandNotice(message)) return;
    problems.push(`console: ${message.text()}`);
  });
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  page.on("requestfailed", (request) => {
    // A request cut short by the next navigation is no fault.
    if (request.failure()?.errorText !== "net::ERR_ABORTED") problems.push(`request failed: ${request.url()}`);
  });
});

afterEach(async () => {
  await saveScreenshot(page);
  await page.close();
  // Every refused script, style, image or connection shows up here as a console error.
  expect(problems).toEqual([]);
});

/** Chromium's notice of a command the host refused (400, 404, 422): an answer, not a fault. */
function isRefusedCommandNotice(message: ConsoleMessage): boolean {
  return (
    new URL(message.location().url, host.origin).pathname.startsWith("/invoke/") &&
    /^Failed to load resource: the server responded with a status of (400|404|422)\b/.test(message.text())
  );
}

/** Runs page-side code (an async function body) that uses the page's own bridge module. */
function withBridge<T>(body: string): Promise<T> {
  return page.evaluate(`(async () => {
    const bridge = await import("/assets/bridge.js");
    const outcome = (promise) => promise.then((ok) => ({ ok }), (err) => ({ err }));
    ${body}
  })()`) as Promise<T>;
}

const heading = () => page.locator("main h1").textContent();

describe("the served page", () => {
  it("loads with the key cookie and the security policy, and runs inside the app", async () => {
    const response = await page.goto(host.url);
    expect(response?.status()).toBe(200);
    const policy = response?.headers()["content-security-policy"] ?? "";
    expect(policy).toMatch(/script-src [^;]*'self'/);
    expect(policy).toMatch(/connect-src [^;]*'self'/);
    expect(policy).not.toMatch(/script-src [^;]*'unsafe-inline'/);

    const cookies = await context.cookies(host.origin);
    expect(cookies.filter((cookie) => cookie.value === host.key)).toEqual([expect.objectContaining({ httpOnly: true, sameSite: "Strict" })]);

    expect(await page.title()).toBe("Drawlark");
    expect(await page.getAttribute("html", "lang")).toBe("zh-CN");
    expect(await heading()).toBe("落笔生格 一键成影");
    expect(await withBridge("return bridge.isInsideApp();")).toBe(true);
  });

  // Pages that need a signed-in user send a signed-out visitor to the sign-in page.
  it.each([
    ["/", "落笔生格 一键成影", "/"],
    ["/login", "欢迎回来", "/login"],
    ["/login.html", "欢迎回来", "/login"],
    ["/register", "创建账号", "/register"],
    ["/forgot-password", "重置密码", "/forgot-password"],
    ["/projects", "欢迎回来", "/login"],
    ["/projects/workspace", "欢迎回来", "/login"],
    ["/projects/image-creation", "欢迎回来", "/login"],
    ["/projects/video-replacement", "欢迎回来", "/login"],
    ["/styles", "欢迎回来", "/login"],
    ["/characters", "欢迎回来", "/login"],
    ["/projects/workspace?id=abc", "欢迎回来", "/login"],
    ["/projects/image-creation/?id=abc", "欢迎回来", "/login"],
    ["/styles.html", "欢迎回来", "/login"],
    ["/nowhere", NOT_FOUND_TITLE, "/nowhere"],
    ["/404.html", NOT_FOUND_TITLE, "/404.html"],
  ])("shows %s as %s, the key cookie standing in for the key", async (target, title, path) => {
    await page.goto(host.url);
    const response = await page.goto(host.origin + target);
    expect(response?.status()).toBe(200);
    await page.waitForFunction((p) => location.pathname === p, path);
    await page.waitForFunction((t) => document.querySelector("main h1")?.textContent === t, title);
    expect(await heading()).toBe(title);
  });
});

describe("the bridge in the headless host", () => {
  beforeEach(async () => {
    await page.goto(host.url);
  });

  it("reaches the native core", async () => {
    expect(await withBridge('return outcome(bridge.invoke("ping"));')).toEqual({ ok: "pong" });
  });

  it("rejects an unknown command with a text", async () => {
    const result = await withBridge<{ err?: unknown }>('return outcome(bridge.invoke("no_such_command"));');
    expect(typeof result.err).toBe("string");
    expect(result.err).not.toBe("");
  });

  it("rejects a command that needs a workspace session with the error object", async () => {
    expect(await withBridge('return outcome(bridge.invoke("list_projects"));')).toEqual({
      err: { message: "本地工作区已关闭", code: "cancelled" },
    });
  });

  it("opens the event stream for a listener", async () => {
    const result = await withBridge(`
      const stop = await bridge.listen("drawlark-e2e-silence", () => {});
      stop();
      return "listening";
    `);
    expect(result).toBe("listening");
  });

  it("gives media URLs under the host's media address", async () => {
    const url = await withBridge<string>('return bridge.mediaUrl("s_0123456789abcdef0123456789abcdef.png");');
    expect(url).toMatch(/_0123456789abcdef0123456789abcdef\.png$/);
  });
});
