// The landing page, the projects page and the header's feedback in Debian's Chromium, against the
// headless host and the cloud stand-in: a signed-in user picks a creation card, creates a project
// of every type, deletes one, and sends feedback (again after a failure and after a conflict).
import type { BrowserContext, Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";

import { startChromium } from "../scripts/chromium.mjs";
import { saveScreenshot, startHeadlessHost, startStandin, type HeadlessHost, type Standin } from "./headless-host.ts";

const PHONE = "13800000000";
const PASSWORD = "password123";

let cloud: Standin;
let host: HeadlessHost;
let chromium: Awaited<ReturnType<typeof startChromium>>;
let context: BrowserContext;
let page: Page;
let problems: string[] = [];

/** Signs the default account in as the front end stores a login, then opens `route`. */
async function signedInAt(route: string): Promise<void> {
  const response = await fetch(cloud.base + "/auth/login", {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ phone: PHONE, password: PASSWORD }),
  });
  expect(response.status).toBe(200);
  const login = (await response.json()) as { access_token: string; refresh_token: string };
  await page.goto(host.url);
  await page.evaluate((tokens) => {
    localStorage.setItem("vexa_access_token", tokens.access_token);
    localStorage.setItem("vexa_refresh_token", tokens.refresh_token);
    localStorage.setItem("vexa_auth_session", crypto.randomUUID());
  }, login);
  await page.goto(host.origin + route);
}

beforeAll(async () => {
  cloud = await startStandin();
  host = await startHeadlessHost({ cloudBase: cloud.base });
  chromium = await startChromium();
  context = chromium.context;
});

afterAll(async () => {
  await chromium?.close();
  if (host) expect(await host.stop()).toBe(0);
  if (cloud) expect(await cloud.stop()).toBe(0);
});

beforeEach(async () => {
  problems = [];
  page = await context.newPage();
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  page.on("requestfailed", (request) => {
    if (request.failure()?.errorText !== "net::ERR_ABORTED") problems.push(`request failed: ${request.url()}`);
  });
  page.on("console", (message) => {
    // A refused cloud request (the feedback faults below) is an answer, not a fault; so is a command
    // the native core refuses (422), such as reading a project that is not there.
    if (message.type() === "error" && !/status of (409|422|500)\b/.test(message.text())) problems.push(`console: ${message.text()}`);
  });
});

afterEach(async () => {
  await saveScreenshot(page);
  await page.close();
  expect(problems).toEqual([]);
});

const toast = (text: string) => page.locator(".toast", { hasText: text });

describe("landing page", () => {
  it("shows the title screen to a signed-out visitor", async () => {
    await page.goto(host.url);
    await page.evaluate(() => localStorage.clear());
    await page.goto(host.origin + "/");
    await expect.poll(() => page.locator("h1").textContent()).toBe("落笔生格 一键成影");
    expect(await page.getByRole("link", { name: "注册" }).getAttribute("href")).toBe("/register");
    expect(await page.getByRole("link", { name: "登录" }).getAttribute("href")).toBe("/login");
    expect(await page.locator("header.site-header").count()).toBe(0);
  });

  it("leads a signed-in user from a creation card to the projects tab, in the light theme", async () => {
    await signedInAt("/");
    const cards = page.locator(".landing-card");
    await expect.poll(() => cards.count()).toBe(4);
    expect(await cards.evaluateAll((all) => all.map((card) => card.getAttribute("aria-label")))).toEqual([
      "进入图片创作",
      "进入漫画创作",
      "进入漫剧创作",
      "进入视频换人",
    ]);
    // Every lamp part is served as an image the browser can decode.
    const decoded = await page
      .locator(".lamp img")
      .evaluateAll((images) =>
        Promise.all(images.map((image) => (image as HTMLImageElement).decode().then(() => (image as HTMLImageElement).naturalWidth))),
      );
    expect(decoded).toEqual([312, 76, 76, 96, 144, 96, 96]);

    const before = await page.locator(".lamp").evaluate((lamp) => (lamp as HTMLElement).style.getPropertyValue("--shoulder"));
    await page.getByRole("button", { name: "进入漫剧创作" }).click();
    // A second choice during the transition is ignored: every card is disabled at once.
    expect(await page.getByRole("button", { name: "进入图片创作" }).isDisabled()).toBe(true);
    const aimed = await page.locator(".lamp").evaluate((lamp) => (lamp as HTMLElement).style.getPropertyValue("--shoulder"));
    expect(aimed).not.toBe(before);

    await page.waitForURL((url) => url.pathname === "/projects" && url.search === "?tab=video");
    expect(await page.evaluate(() => localStorage.getItem("vexa_theme"))).toBe("light");
    expect(await page.evaluate(() => document.documentElement.classList.contains("dark"))).toBe(false);
    await expect.poll(() => page.locator(".projects-tab-current").textContent()).toBe("漫剧创作");
  });
});

describe("protected pages signed in", () => {
  it.each([
    ["/projects/workspace", "/projects", "", "我的项目"],
    ["/projects/image-creation", "/projects", "?tab=image", "我的项目"],
    ["/styles", "/styles", "", "画风库"],
    ["/characters", "/characters", "", "角色库"],
  ])("%s ends on %s%s", async (route, path, search, title) => {
    await signedInAt(route);
    await page.waitForURL((url) => url.pathname === path && url.search === search);
    await page.waitForFunction((t) => document.querySelector("main h1")?.textContent === t, title);
  });

  it("/projects/workspace?id=abc opens the comic tabs with the not-found toast", async () => {
    await signedInAt("/projects/workspace?id=abc");
    await page.locator(".toast-error", { hasText: "不存在" }).waitFor();
    expect(new URL(page.url()).pathname + new URL(page.url()).search).toBe("/projects/workspace?id=abc");
    expect(await page.getByRole("tab").allTextContents()).toEqual(["脚本分镜", "生图工作台", "导出"]);
    expect(await page.locator("main h1").textContent()).toBe("项目工作台");
  });
});

describe("projects page", () => {
  const created: Record<string, string> = {
    image: "夏日海报",
    comic: "第一话 · 觉醒",
    video: "第一集 · 觉醒",
    replacement: "模特换装",
  };
  const pages: Record<string, string> = {
    image: "/projects/image-creation",
    comic: "/projects/workspace",
    video: "/projects/workspace",
    replacement: "/projects/video-replacement",
  };
  const labels: Record<string, string> = { image: "图片创作", comic: "漫画创作", video: "漫剧创作", replacement: "视频换人" };

  it("creates a project of every type, opens it, and lists it under its tab", async () => {
    await signedInAt("/projects");
    await expect.poll(() => page.locator(".projects-empty-title").textContent()).toBe("还没有项目");

    // A name of blanks sends nothing.
    await page.getByRole("button", { name: "新建项目" }).click();
    await page.getByLabel("项目名称").fill("   ");
    await page.getByRole("button", { name: "创建并进入" }).click();
    await expect.poll(() => toast("请填写项目名称").count()).toBe(1);
    await page.getByRole("button", { name: "取消" }).click();

    for (const type of ["image", "comic", "video", "replacement"]) {
      // Times are stored in whole seconds: each project starts in a later second than the one before.
      await new Promise((resolve) => setTimeout(resolve, 1020 - (Date.now() % 1000)));
      await page.goto(host.origin + "/projects");
      await page.getByRole("button", { name: "新建项目" }).click();
      const dialog = page.locator("dialog[open]");
      await dialog.getByRole("button", { name: labels[type], exact: true }).click();
      await dialog.getByLabel("项目名称").fill("  " + created[type] + "  ");
      await dialog.getByRole("button", { name: "创建并进入" }).click();
      await page.waitForURL((url) => url.pathname === pages[type] && /^\?id=.+/.test(url.search));
    }

    await page.goto(host.origin + "/projects");
    const names = () => page.locator(".project-name").allTextContents();
    // Most recently updated first.
    await expect.poll(names).toEqual([created.replacement, created.video, created.comic, created.image]);
    const cardOf = (name: string) => page.locator(".project-card", { hasText: name });
    expect(await cardOf(created.image).locator(".project-count").textContent()).toBe("0 张");
    expect(await cardOf(created.comic).locator(".project-count").textContent()).toBe("0 幅");
    expect(await cardOf(created.replacement).locator(".project-count").count()).toBe(0);
    expect(await cardOf(created.image).locator(".project-script").textContent()).toBe("尚未填写生图指令");
    expect(await cardOf(created.video).locator(".project-updated").textContent()).toBe("更新于 刚刚");
    expect(await cardOf(created.video).getAttribute("href")).toMatch(/^\/projects\/workspace\?id=/);

    for (const type of ["image", "comic", "video", "replacement"]) {
      await page.getByRole("group", { name: "项目分类" }).getByRole("button", { name: labels[type] }).click();
      await page.waitForURL((url) => url.search === "?tab=" + type);
      await expect.poll(names).toEqual([created[type]]);
    }

    // The video tab presets the dialog to its type.
    await page.getByRole("group", { name: "项目分类" }).getByRole("button", { name: "漫剧创作" }).click();
    await page.getByRole("button", { name: "新建项目" }).click();
    expect(await page.locator("dialog[open] h2").textContent()).toBe("新建漫剧项目");
    expect(await page.getByLabel("项目名称").getAttribute("placeholder")).toBe("如：第一集 · 觉醒");
  });

  it("shows the error toast above the dialog and its backdrop, and above the page once the dialog closes", async () => {
    await signedInAt("/projects");
    await page.getByRole("button", { name: "新建项目" }).click();
    const dialog = page.locator("dialog[open]");
    await dialog.getByRole("button", { name: "创建并进入" }).click();
    await expect.poll(() => toast("请填写项目名称").count()).toBe(1);
    // What the user sees at the toast's centre is the toast itself, with nothing blurring it.
    const topmost = () =>
      page.evaluate(() => {
        const shown = [...document.querySelectorAll<HTMLElement>(".toast")].find((item) => item.textContent?.includes("请填写项目名称"));
        if (!shown) return "no toast";
        const box = shown.getBoundingClientRect();
        const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
        if (!hit || !shown.contains(hit)) return `covered by ${hit?.outerHTML.slice(0, 80) ?? "nothing"}`;
        for (let node: Element | null = shown; node; node = node.parentElement) {
          const style = getComputedStyle(node);
          const blurred = [...style.filter.matchAll(/blur\(([\d.]+)px\)/g)].some((match) => Number(match[1]) > 0);
          if (blurred || Number(style.opacity) < 1) return `dimmed by ${node.tagName}.${node.className}`;
        }
        return "on top";
      });
    await expect.poll(topmost).toBe("on top");
    expect(await dialog.count()).toBe(1);
    await saveScreenshot(page);
    await dialog.getByRole("button", { name: "取消" }).click();
    await dialog.waitFor({ state: "detached" });
    // Without a dialog the stack is back in the page's own top layer.
    const stackHome = () =>
      page.evaluate(() => {
        const stack = document.querySelector(".toast-stack");
        return stack ? `${stack.parentElement?.tagName} ${stack.matches(":popover-open")}` : "none";
      });
    await expect.poll(stackHome).toBe("BODY true");
  });

  it("deletes a project after the confirmation, and keeps it when declined", async () => {
    await signedInAt("/projects?tab=comic");
    const card = page.locator(".project-card", { hasText: created.comic });
    await expect.poll(() => card.count()).toBe(1);

    await card.hover();
    await card.getByRole("button", { name: "删除项目" }).click();
    const confirm = page.getByRole("alertdialog");
    expect(await confirm.locator(".confirm-message").textContent()).toBe("删除后无法恢复，确定删除该项目及其所有分镜？");
    await confirm.getByRole("button", { name: "取消" }).click();
    expect(page.url()).toContain("/projects?tab=comic");
    expect(await card.count()).toBe(1);

    await card.hover();
    await card.getByRole("button", { name: "删除项目" }).click();
    await page.getByRole("alertdialog").getByRole("button", { name: "删除" }).click();
    await expect.poll(() => page.locator(".projects-empty-title").textContent()).toBe("还没有漫画项目");

    // Gone from the stored list as well.
    await page.reload();
    await page.getByRole("group", { name: "项目分类" }).getByRole("button", { name: "全部" }).click();
    await expect.poll(() => page.locator(".project-name").allTextContents()).toEqual([created.replacement, created.video, created.image]);
  });
});

describe("feedback", () => {
  interface Stored {
    request_id: string;
    message: string;
    contact: string | null;
  }

  const openFeedback = async () => {
    await page.locator(".user-menu-trigger").click();
    await page.getByRole("menuitem", { name: "反馈建议" }).click();
    return page.locator("dialog[open]");
  };

  it("sends feedback, resends the same request after a failure, and renews it after a conflict", async () => {
    await cloud.control("DELETE", "/__control/account");
    await signedInAt("/projects");
    await expect.poll(() => page.locator(".user-menu-name").textContent()).not.toBe(null);

    // First sending fails on the server; the retry of the same texts carries the same request_id.
    const fault = await cloud.control<{ id: string }>("POST", "/__control/faults", {
      path: "/feedback",
      method: "POST",
      status: 500,
      body: JSON.stringify({ message: "服务暂不可用", code: "internal" }),
      content_type: "application/json",
      times: 1,
    });
    expect(fault.id).toBeTruthy();
    let dialog = await openFeedback();
    const submit = dialog.getByRole("button", { name: "提交反馈" });
    expect(await submit.isDisabled()).toBe(true);
    await dialog.getByLabel("反馈内容").fill("  导出按钮有时没有反应  ");
    expect(await dialog.locator(".feedback-counter").textContent()).toBe("10 / 2000");
    await submit.click();
    await expect.poll(() => dialog.getByRole("alert").textContent()).toBe("服务暂不可用");
    await submit.click();
    await expect.poll(() => toast("反馈已提交，感谢你的建议").count()).toBe(1);
    expect(await page.locator("dialog[open]").count()).toBe(0);

    const sent = (await cloud.control<{ method: string; path: string; body: string }[]>("GET", "/__control/requests"))
      .filter((request) => request.method === "POST" && request.path === "/feedback")
      .map((request) => JSON.parse(request.body) as Stored);
    expect(sent).toHaveLength(2);
    expect(sent[0]).toEqual({ request_id: sent[0].request_id, message: "导出按钮有时没有反应", contact: null });
    expect(sent[0].request_id).toMatch(/^[0-9a-f]{32}$/);
    expect(sent[1]).toEqual(sent[0]);

    // A conflict makes the next submission of the same texts a new request.
    await cloud.control("POST", "/__control/account/feedback-conflict");
    dialog = await openFeedback();
    await dialog.getByLabel("反馈内容").fill("希望支持更多画幅");
    await dialog.getByLabel("联系方式（选填）").fill(" wx_drawlark ");
    await dialog.getByRole("button", { name: "提交反馈" }).click();
    await expect.poll(() => dialog.getByRole("alert").count()).toBe(1);
    await dialog.getByRole("button", { name: "提交反馈" }).click();
    await expect.poll(() => toast("反馈已提交，我们将会在3个工作日内回复").count()).toBe(1);

    const stored = await cloud.control<Stored[]>("GET", "/__control/account/feedback");
    expect(stored.map((item) => [item.message, item.contact])).toEqual([
      ["导出按钮有时没有反应", null],
      ["希望支持更多画幅", "wx_drawlark"],
    ]);
    const conflicted = (await cloud.control<{ method: string; path: string; body: string }[]>("GET", "/__control/requests"))
      .filter((request) => request.method === "POST" && request.path === "/feedback")
      .map((request) => JSON.parse(request.body) as Stored)
      .slice(2);
    expect(conflicted).toHaveLength(2);
    expect(conflicted[1].request_id).not.toBe(conflicted[0].request_id);
    expect(stored[1].request_id).toBe(conflicted[1].request_id);
  });
});
