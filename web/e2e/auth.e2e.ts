// Signing in, registering and reopening the workspace in Debian's Chromium: the headless host with a
// data folder that holds an older single-user database, talking to the cloud stand-in.
import { writeFileSync } from "node:fs";
import path from "node:path";

import type { BrowserContext, Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";

import { startChromium } from "../scripts/chromium.mjs";
import { saveScreenshot, startHeadlessHost, startStandin, type HeadlessHost, type Standin } from "./headless-host.ts";

const SEEDED_PHONE = "13800000000";
const SEEDED_PASSWORD = "password123";
const SEEDED_ID = "5f0c3a8e-2b7d-4c19-9e64-1d2a7b3c8f01";

let cloud: Standin;
let host: HeadlessHost;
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

const cloudRequests = (suffix: string) =>
  cloud.control<LoggedRequest[]>("GET", "/__control/requests").then((all) => all.filter((request) => request.path.endsWith(suffix)));

beforeAll(async () => {
  cloud = await startStandin();
  // An older single-user installation: a database right in the data folder, owned by nobody yet.
  host = await startHeadlessHost({
    cloudBase: cloud.base,
    prepare: (dataDir) => writeFileSync(path.join(dataDir, "vexa.db"), ""),
  });
  chromium = await startChromium();
  context = chromium.context;
});

afterAll(async () => {
  await chromium?.close();
  await host?.stop();
  await cloud?.stop();
});

beforeEach(async () => {
  pageErrors = [];
  page = await context.newPage();
  page.on("pageerror", (error) => pageErrors.push(error.message));
  // The key cookie first; then a clean stored login for every case.
  await page.goto(host.url);
  await page.evaluate(() => localStorage.clear());
  await cloud.control("DELETE", "/__control/requests");
});

afterEach(async () => {
  await saveScreenshot(page);
  await page.close();
  expect(pageErrors).toEqual([]);
});

const openWorkspaceAnswer = () => page.waitForResponse((response) => new URL(response.url()).pathname === "/invoke/open_workspace");

async function signIn(phone: string, password: string): Promise<void> {
  await page.goto(host.origin + "/login");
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
    await page.waitForURL(host.origin + "/");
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
    await page.waitForURL(host.origin + "/");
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
    const tokens = await cloud.control<{ access_token: string; refresh_token: string }>("POST", "/__control/tokens", {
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
    await cloud.control("DELETE", "/__control/requests");
    const opened = openWorkspaceAnswer();
    await page.goto(host.origin + "/forgot-password");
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
    const tokens = await cloud.control<{ access_token: string; refresh_token: string }>("POST", "/__control/tokens", {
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
    await cloud.control("POST", "/__control/account/refuse-refresh", {});
    // The token is spent by the time the page asks; /auth/me answers 401, the renewal is refused.
    await expect
      .poll(() => fetch(cloud.base + "/auth/me", { headers: { Authorization: "Bearer " + tokens.access_token } }).then((r) => r.status))
      .toBe(401);
    await page.goto(host.origin + "/forgot-password?x=1");
    await page.waitForURL((url) => url.pathname === "/login");
    expect(new URL(page.url()).search).toBe("?next=" + encodeURIComponent("/forgot-password?x=1"));
    expect(await page.evaluate(() => localStorage.getItem("vexa_refresh_token"))).toBeNull();
  });
});

describe("registration", () => {
  it("refuses a password over 72 UTF-8 bytes before sending, then registers with a code and lands on /", async () => {
    const phone = "139" + String(Date.now()).slice(-8);
    await page.goto(host.origin + "/register");
    await page.getByPlaceholder("请输入手机号").fill(phone);
    await page.getByRole("button", { name: "获取验证码" }).click();
    await expect.poll(() => page.getByText(/验证码已发送/).textContent()).toBe("验证码已发送，5 分钟内有效");
    expect(await page.locator(".code-button").textContent()).toMatch(/^\d+s 后重发$/);
    const { code } = await cloud.control<{ code: string }>("GET", "/__control/account/sms?phone=" + phone);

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
    await page.waitForURL(host.origin + "/");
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
