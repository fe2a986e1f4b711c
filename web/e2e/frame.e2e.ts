// The page frame in Debian's Chromium, served by the headless host: the colour theme the start-up
// script applies before the app's own script runs, and the not-found page.
import type { BrowserContext, Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";

import { NOT_FOUND_TITLE } from "../app/route-table.ts";
import { startChromium } from "../scripts/chromium.mjs";
import { saveScreenshot, startHeadlessHost, type HeadlessHost } from "./headless-host.ts";

let host: HeadlessHost;
let chromium: Awaited<ReturnType<typeof startChromium>>;
let context: BrowserContext;
let page: Page;
let problems: string[] = [];

interface ThemeProbe {
  /** The root element's class list when DOMContentLoaded fired. */
  atLoaded: string | null;
  /** Every value the root element's class attribute held, in order, the current one last. */
  history: (string | null)[];
}

// Runs before anything of the page: watches the root element's class from the very start.
const PROBE = `(() => {
  const probe = { atLoaded: null, old: [] };
  window.__themeProbe = probe;
  new MutationObserver((records) => {
    for (const record of records) if (record.target === document.documentElement) probe.old.push(record.oldValue);
  }).observe(document, { subtree: true, attributes: true, attributeFilter: ["class"], attributeOldValue: true });
  document.addEventListener("DOMContentLoaded", () => {
    probe.atLoaded = document.documentElement.className;
  }, { once: true });
})();`;

const readProbe = () =>
  page.evaluate(() => {
    const probe = (window as unknown as { __themeProbe: { atLoaded: string | null; old: (string | null)[] } }).__themeProbe;
    return { atLoaded: probe.atLoaded, history: [...probe.old, document.documentElement.getAttribute("class")] } as ThemeProbe;
  });

const APP_SCRIPT = /\/assets\/index-[^/]*\.js$/;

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
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  page.on("console", (message) => {
    if (message.type() === "error" && !/status of (400|404|422)\b/.test(message.text())) problems.push(`console: ${message.text()}`);
  });
  // The key cookie first, on the host's origin, where the stored preference lives.
  await page.goto(host.url);
  await page.evaluate(() => localStorage.clear());
  await page.addInitScript(PROBE);
});

afterEach(async () => {
  await saveScreenshot(page);
  await page.close();
  expect(problems).toEqual([]);
});

/** Stores the preference (null: nothing stored) and sets the system's colour scheme. */
async function prefer(stored: string | null, system: "dark" | "light"): Promise<void> {
  await page.evaluate((value) => {
    if (value === null) localStorage.removeItem("vexa_theme");
    else localStorage.setItem("vexa_theme", value);
  }, stored);
  await page.emulateMedia({ colorScheme: system });
}

describe("the theme at start-up", () => {
  // [path, stored preference, system scheme, dark]
  const cases: [string, string | null, "dark" | "light", boolean][] = [
    ["/forgot-password", "dark", "light", true],
    ["/forgot-password", "light", "dark", false],
    ["/forgot-password", null, "dark", true],
    ["/forgot-password", null, "light", false],
    ["/forgot-password", "", "dark", true],
    ["/forgot-password", "blue", "dark", false],
    ["/projects/workspace", "dark", "light", true],
    ["/nowhere", "dark", "light", true],
    ["/login", "light", "light", true],
    ["/register", "light", "light", true],
    ["/", "light", "light", true],
    ["/login.html", "light", "light", true],
    ["/register/", "light", "light", true],
  ];

  it.each(cases)("%s with %j stored and a %s system scheme: dark %s, before the app script runs", async (path, stored, system, dark) => {
    await prefer(stored, system);
    // Without the app's script only the start-up script can have set the class.
    let appScriptRequested = false;
    await page.route(APP_SCRIPT, (route) => {
      appScriptRequested = true;
      return route.abort();
    });
    const response = await page.goto(host.origin + path, { waitUntil: "domcontentloaded" });
    expect(response?.status()).toBe(200);
    await page.waitForFunction(() => (window as unknown as { __themeProbe: { atLoaded: string | null } }).__themeProbe.atLoaded !== null);
    expect(appScriptRequested).toBe(true);
    expect((await readProbe()).atLoaded).toBe(dark ? "dark" : "");
    // The refused app script is the only failure this case causes.
    problems = problems.filter((problem) => !/ERR_FAILED|net::/.test(problem));
  });

  it.each([
    ["/forgot-password", "dark", true],
    ["/forgot-password", "light", false],
    ["/nowhere", "dark", true],
  ] as const)("%s with %s stored keeps the class it started with once the app runs", async (path, stored, dark) => {
    await prefer(stored, dark ? "light" : "dark");
    await page.goto(host.origin + path);
    await page.waitForFunction(() => document.querySelector("main h1") !== null);
    const probe = await readProbe();
    expect(probe.atLoaded).toBe(dark ? "dark" : "");
    // Set once before the first paint (or never), and never flipped once the app runs.
    expect(probe.history).toEqual(dark ? [null, "dark"] : [null]);
  });

  it("follows the preference again on leaving an entry path", async () => {
    await prefer("light", "dark");
    await page.goto(host.origin + "/login");
    await page.waitForFunction(() => document.querySelector("main h1")?.textContent === "欢迎回来");
    expect(await page.getAttribute("html", "class")).toBe("dark");
    await page.getByRole("link", { name: /忘记密码/ }).click();
    await page.waitForURL((url) => url.pathname === "/forgot-password");
    // The class follows the route once the page has rendered it, not at the change of address.
    await expect.poll(() => page.getAttribute("html", "class"), { timeout: 10_000 }).toBe("");
  });
});

describe("the not-found page", () => {
  it.each(["/nowhere", "/projects/nowhere", "/404.html", "/_not-found.html"])("%s shows the icon, the text and a link home", async (path) => {
    const response = await page.goto(host.origin + path);
    expect(response?.status()).toBe(200);
    await page.waitForFunction((title) => document.querySelector("main h1")?.textContent === title, NOT_FOUND_TITLE);
    const main = page.locator("main");
    expect(await main.getByRole("heading", { level: 1 }).textContent()).toBe("页面不存在");
    expect(await main.locator(".status-emoji").textContent()).toBe("🧭");
    expect(await main.locator(".status-emoji").getAttribute("aria-hidden")).toBe("true");
    expect(await main.locator("p").allTextContents()).toEqual(["你访问的页面找不到，或已被移动。"]);
    const links = main.getByRole("link");
    expect(await links.allTextContents()).toEqual(["返回首页"]);
    expect(await links.first().getAttribute("href")).toBe("/");
    // The link stays inside the page: a client-side move to the landing page, no new document.
    await page.evaluate(() => ((window as unknown as { __sameDocument: boolean }).__sameDocument = true));
    await links.first().click();
    await page.waitForURL((url) => url.pathname === "/");
    await page.waitForFunction(() => document.querySelector("main h1")?.textContent === "落笔生格 一键成影");
    expect(await page.evaluate(() => (window as unknown as { __sameDocument?: boolean }).__sameDocument)).toBe(true);
    expect(await page.getAttribute("html", "class")).toBe("dark");
  });
});
