// The style and character libraries in Debian's Chromium, against the headless host and the cloud
// stand-in: a style from "generating" to its toast, saved and active; a failing preview; a failed
// list_styles that keeps the cards; a person with clothing images and a product with images; a failed
// regeneration of an active person; the main sheet and sheet deletion; a refused deletion.

import type { BrowserContext, Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";

import { startChromium } from "../scripts/chromium.mjs";
import { saveScreenshot, startHeadlessHost, startStandin, type HeadlessHost, type Standin } from "./headless-host.ts";
import { png } from "./png.ts";

const PHONE = "13800000000";
const PASSWORD = "password123";
/** Limits for a slow, busy machine, not measurements: nothing here asserts on time. */
const LIMIT = 120_000;

let cloud: Standin;
let host: HeadlessHost;
let chromium: Awaited<ReturnType<typeof startChromium>>;
let context: BrowserContext;
let page: Page;
let problems: string[] = [];

interface Recorded {
  method: string;
  path: string;
  body: string;
}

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
  await page.waitForFunction(
    () => document.querySelector(".library-loading") === null && document.querySelector(".library-list") !== null,
    undefined,
    { timeout: LIMIT },
  );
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
  await cloud.control("DELETE", "/__control/faults");
  await cloud.control("DELETE", "/__control/requests");
  page = await context.newPage();
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  page.on("requestfailed", (request) => {
    if (request.failure()?.errorText !== "net::ERR_ABORTED") problems.push(`request failed: ${request.url()}`);
  });
  page.on("console", (message) => {
    // A refused command (status 422) is an answer the page shows, not a fault.
    if (message.type() === "error" && !/status of 422\b/.test(message.text())) problems.push(`console: ${message.text()}`);
  });
});

afterEach(async () => {
  await saveScreenshot(page);
  await page.close();
  await cloud.control("DELETE", "/__control/faults");
  expect(problems).toEqual([]);
});

/** Polls until the value matches; the limit is for a slow machine, nothing measures time. */
const eventually = <T>(read: () => T | Promise<T>) => expect.poll(read, { timeout: LIMIT, interval: 100 });
const toast = (text: string) => page.locator(".toast", { hasText: text });
/** Waits for a toast; it shows for 3 s, and the wait watches the page the whole time. */
const toastShown = (text: string) => toast(text).first().waitFor({ timeout: LIMIT });
const styleCard = (name: string) => page.locator(".style-card", { hasText: name });
const characterCard = (name: string) => page.locator(".character-card", { hasText: name });
const imageRequests = async (path: string) =>
  (await cloud.control<Recorded[]>("GET", "/__control/requests")).filter((r) => r.method === "POST" && r.path === path);

async function createStyle(name: string, prompt: string): Promise<void> {
  await page.getByPlaceholder("如：水彩，暖色调，手绘").fill(prompt);
  await page.getByPlaceholder("画风名称（可留空）").fill(name);
  await page.getByRole("button", { name: "新建画风" }).click();
}

describe("styles page", { timeout: 6 * LIMIT }, () => {
  it("a new style goes from generating to its toast, is saved and becomes active", async () => {
    // The preview is held back until the generating card has been seen.
    await cloud.control("POST", "/__control/faults", { path: "/images/generate", method: "POST", hold: true, times: 1 });
    await signedInAt("/styles");
    await createStyle("晨雾水彩", "水彩，晨雾，柔和");
    await eventually(() => styleCard("晨雾水彩").getAttribute("data-status")).toBe("generating");
    await eventually(() => cloud.release()).toBe(1);
    // A pending card holds its name in a field: follow the card by its id.
    const id = await styleCard("晨雾水彩").getAttribute("data-style-id");
    const card = page.locator(`.style-card[data-style-id="${id}"]`);
    await toastShown("「晨雾水彩」预览已生成，请在卡片上保存");
    expect(await toast("「晨雾水彩」预览已生成").count()).toBe(1);
    await eventually(() => card.getAttribute("data-status")).toBe("pending");
    expect(await card.getByRole("textbox", { name: "画风名称" }).inputValue()).toBe("晨雾水彩");
    // The preview is a stored image the browser can show.
    const width = await card
      .locator("img")
      .evaluate((image) => (image as HTMLImageElement).decode().then(() => (image as HTMLImageElement).naturalWidth));
    expect(width).toBeGreaterThan(0);

    await card.getByRole("button", { name: "保存", exact: true }).click();
    await toastShown("画风已保存");
    await eventually(() => card.getAttribute("data-status")).toBe("active");
    expect(await card.locator(".library-badge").textContent()).toBe("自定义");
    // Still active after a full load.
    await page.reload();
    await eventually(() => card.getAttribute("data-status")).toBe("active");
    const [request] = await imageRequests("/images/generate");
    expect(JSON.parse(request.body)).toMatchObject({ prompt: expect.stringContaining("水彩，晨雾，柔和"), aspect_ratio: "1:1" });
  });

  it("a failing preview gives the failed card and its toast", async () => {
    await cloud.control("POST", "/__control/faults", {
      path: "/images/generate",
      method: "POST",
      status: 500,
      body: JSON.stringify({ message: "生图服务暂时不可用，请稍后重试", code: "upstream_error" }),
    });
    await signedInAt("/styles");
    await createStyle("坏掉的画风", "油画");
    await toastShown("「坏掉的画风」预览生成失败");
    await eventually(() => styleCard("坏掉的画风").getAttribute("data-status")).toBe("failed");
    expect(await styleCard("坏掉的画风").locator(".library-failure-text").textContent()).not.toBe("");
    expect(await styleCard("坏掉的画风").getByRole("button", { name: "重新生成" }).count()).toBe(1);
  });

  it("a failed list_styles keeps the cards, shows the error toast and keeps polling", async () => {
    // The preview is held back until the page reads the list again.
    await cloud.control("POST", "/__control/faults", { path: "/images/generate", method: "POST", hold: true, times: 1 });
    await signedInAt("/styles");
    const before = await page.locator(".style-card").count();
    await createStyle("慢慢画", "素描");
    await eventually(() => styleCard("慢慢画").getAttribute("data-status")).toBe("generating");

    let refused = 0;
    await page.route("**/invoke/list_styles", async (route) => {
      refused += 1;
      await route.fulfill({
        status: 422,
        contentType: "application/json",
        body: JSON.stringify({ message: "查询画风失败: database is locked", code: "error" }),
      });
    });
    await toastShown("查询画风失败: database is locked");
    expect(await page.locator(".style-card").count()).toBe(before + 1);
    await eventually(() => refused).toBeGreaterThanOrEqual(2);
    expect(await styleCard("慢慢画").getAttribute("data-status")).toBe("generating");

    await page.unroute("**/invoke/list_styles");
    await eventually(() => cloud.release()).toBe(1);
    await toastShown("「慢慢画」预览已生成，请在卡片上保存");
    expect(await page.locator(".style-card").count()).toBe(before + 1);
  });
});

async function chooseStyle(scope: ReturnType<Page["locator"]> | Page, name: string): Promise<void> {
  await scope
    .getByRole("button", { name: /^画风，/ })
    .first()
    .click();
  await page
    .locator("dialog")
    .getByRole("button", { name: "选择" + name, exact: true })
    .click();
  await page.locator("dialog").waitFor({ state: "detached" });
}

async function createPerson(name: string, look: string, images: Buffer[]): Promise<void> {
  await page.getByPlaceholder("角色名").fill(name);
  await page.getByPlaceholder(/^提示：角色提示词/).fill(look);
  if (images.length > 0) {
    await page
      .locator(".library-form input[type=file]")
      .setInputFiles(images.map((buffer, i) => ({ name: `look-${i}.png`, mimeType: "image/png", buffer })));
    await eventually(() => page.locator(".library-form .reference-tile").count()).toBe(images.length);
  }
  await chooseStyle(page.locator(".library-form"), "水彩");
  await page.getByRole("button", { name: "创建", exact: true }).click();
}

describe("characters page", { timeout: 6 * LIMIT }, () => {
  it("creates a person with clothing images and a product with images", async () => {
    await signedInAt("/characters");
    await createPerson("阿青", "短发，蓝色外套", [png(64, 48, [30, 90, 200]), png(40, 40, [200, 40, 40])]);
    await toastShown("「阿青」形象图已生成，请在卡片上保存");
    await eventually(() => characterCard("阿青").getAttribute("data-status")).toBe("pending");
    const [person] = await imageRequests("/images/generate-character");
    const personBody = JSON.parse(person.body) as { reference_images: string[]; aspect_ratio: string };
    expect(personBody.aspect_ratio).toBe("16:9");
    expect(personBody.reference_images).toHaveLength(2);
    await characterCard("阿青").getByRole("button", { name: "保存", exact: true }).click();
    await toastShown("角色已保存");
    await eventually(() => characterCard("阿青").getAttribute("data-status")).toBe("active");

    await page.getByRole("button", { name: "产品", exact: true }).click();
    await page.getByPlaceholder("例如 黑色保温杯").fill("保温杯");
    await page
      .locator(".library-form input[type=file]")
      .setInputFiles([{ name: "cup.png", mimeType: "image/png", buffer: png(32, 64, [10, 10, 10]) }]);
    await page.getByPlaceholder("例如 高约 22 厘米，直径约 7 厘米").fill("高约 22 厘米");
    await chooseStyle(page.locator(".library-form"), "水彩");
    await page.getByRole("button", { name: "创建", exact: true }).click();
    await toastShown("「保温杯」产品设定图已生成，请在卡片上保存");
    expect(await characterCard("保温杯").textContent()).toContain("尺寸参考 · 高约 22 厘米");
    const [product] = await imageRequests("/images/generate-product");
    const productBody = JSON.parse(product.body) as { reference_images: string[]; text_only: boolean };
    expect(productBody.reference_images).toHaveLength(1);
    expect(productBody.text_only).toBe(false);
    // The person tab does not show the product.
    await page.getByRole("button", { name: "人物", exact: true }).click();
    expect(await characterCard("保温杯").count()).toBe(0);
  });

  it("a failed regeneration of an active person keeps its sheet with the update-failure line", async () => {
    await signedInAt("/characters");
    await createPerson("老周", "络腮胡，灰色西装", []);
    await toastShown("「老周」形象图已生成，请在卡片上保存");
    await characterCard("老周").getByRole("button", { name: "保存", exact: true }).click();
    await eventually(() => characterCard("老周").getAttribute("data-status")).toBe("active");

    for (const path of ["/images/generate", "/images/generate-character"]) {
      await cloud.control("POST", "/__control/faults", {
        path,
        method: "POST",
        hold: true,
        status: 500,
        body: JSON.stringify({ message: "生图服务暂时不可用，请稍后重试", code: "upstream_error" }),
      });
    }
    await characterCard("老周").getByRole("button", { name: "编辑" }).click();
    const editor = page.locator('[data-status="editing"]');
    await editor.getByRole("button", { name: "生成新形象" }).click();
    await eventually(() => characterCard("老周").getAttribute("data-status")).toBe("generating");
    // Seen generating: the refusal may come now, once its request is held.
    await eventually(() => cloud.release()).toBe(1);
    await toastShown("「老周」形象图生成失败");
    await eventually(() => characterCard("老周").getAttribute("data-status")).toBe("active");
    expect(await characterCard("老周").locator(".library-error-line").textContent()).toMatch(/^更新失败，已保留原设定图。/);
    expect(await characterCard("老周").locator("img").count()).toBe(1);
  });

  it("chooses the main sheet and deletes a sheet", async () => {
    await signedInAt("/characters");
    await createPerson("小满", "圆脸，红色围巾", []);
    await toastShown("「小满」形象图已生成，请在卡片上保存");
    await characterCard("小满").getByRole("button", { name: "重新生成" }).click();
    // The answer shows "generating" at once; the next poll, 2 s later at the earliest, the new sheet.
    await eventually(() => characterCard("小满").getAttribute("data-status")).toBe("generating");
    await eventually(() => characterCard("小满").getAttribute("data-status")).toBe("pending");

    await characterCard("小满").getByRole("button", { name: "编辑" }).click();
    const editor = page.locator('[data-status="editing"]');
    await eventually(() => editor.locator("[data-sheet-id]").count()).toBe(2);
    expect(await editor.locator(".sheet-footer-state").allTextContents()).toEqual(["当前主图", "备选"]);
    const second = await editor.locator("[data-sheet-id]").nth(1).getAttribute("data-sheet-id");
    await editor.getByRole("button", { name: "设为主图" }).click();
    await eventually(() => editor.locator(".sheet-footer-state").allTextContents()).toEqual(["备选", "当前主图"]);

    // Read back: the chosen sheet is first and main.
    await editor.getByRole("button", { name: "取消" }).click();
    await characterCard("小满").getByRole("button", { name: "编辑" }).click();
    await eventually(() => editor.locator("[data-sheet-id]").first().getAttribute("data-sheet-id")).toBe(second);

    await editor.getByRole("button", { name: "删除参考图" }).nth(1).click();
    await page.getByRole("alertdialog").getByRole("button", { name: "删除" }).click();
    await eventually(() => editor.locator("[data-sheet-id]").count()).toBe(1);
    expect(await editor.locator("h4").textContent()).toBe("参考图（1）");
  });

  it("a refused deletion puts the card back", async () => {
    // The sheet is held back until the deletion has been refused.
    await cloud.control("POST", "/__control/faults", { path: "/images/generate-character", method: "POST", hold: true, times: 1 });
    await signedInAt("/characters");
    await createPerson("阿木", "高个子，工装", [png(48, 48, [20, 160, 60])]);
    await eventually(() => characterCard("阿木").getAttribute("data-status")).toBe("generating");
    const order = () => page.locator(".character-card h3").allTextContents();
    const before = await order();

    await characterCard("阿木").getByRole("button", { name: "删除" }).click();
    await page.getByRole("alertdialog").getByRole("button", { name: "删除" }).click();
    await toastShown("设定图生成中，请完成后再删除");
    await eventually(order).toEqual(before);
    await eventually(() => cloud.release()).toBe(1);
    await eventually(() => characterCard("阿木").getAttribute("data-status")).toBe("pending");
  });
});
