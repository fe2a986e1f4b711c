// The comic image tab and the comic export tab in Debian's Chromium, against the headless host
// (saving into a folder of its own) and the cloud stand-in: a batch in which two of five pictures
// fail, a batch found again when the tab is opened anew, one shot generated, redrawn, refused two
// uploads and given a third, its history and another image chosen from it; the exports saved into
// the dialog's folder (an archive of numbered images, a strip and a staircase of the expected
// sizes), a cancelled save, and a project without pictures; and how many pictures a long illustrated
// storyboard fetches on opening.
import { readFileSync, readdirSync, rmSync } from "node:fs";
import path from "node:path";

import type { Locator } from "playwright-core";
import { beforeAll, describe, expect, it } from "vitest";

import { answerDialog, cloud, LIMIT, named, native, openSignedIn, page, saveDir, toast, tokens, useSignedInBrowser } from "./browser-harness.ts";
import { PNG_SIGNATURE, png } from "./png.ts";

let styleId: string;

interface ShotRow {
  id: string;
  index: number;
  selected_image_storage_key: string | null;
  image_count: number;
}

/** A comic project with a usable style and `count` shots; answers its id and its shots. */
async function createComic(name: string, count: number): Promise<{ id: string; shots: ShotRow[] }> {
  const project = await native<{ id: string }>("create_project", { body: { name, type: "comic" } });
  await native("update_project", { projectId: project.id, body: { style_id: styleId } });
  const shots: ShotRow[] = [];
  for (let n = 1; n <= count; n++)
    shots.push(await native<ShotRow>("add_shot", { projectId: project.id, body: { content: `第${n}镜：海边的灯塔`, prompt: `lighthouse ${n}` } }));
  return { id: project.id, shots };
}

async function uploadNatively(shotId: string, picture: Buffer): Promise<{ storage_key: string }> {
  return native("upload_shot_image", { shotId, bytes: Array.from(picture), filename: "shot.png" });
}

/** Opens the workspace of `projectId` with the stored login, then its tab `tab`. */
async function openTab(projectId: string, tab: "生图工作台" | "导出"): Promise<void> {
  await openSignedIn(`/projects/workspace?id=${projectId}`);
  await switchTab(tab);
}

async function switchTab(tab: "脚本分镜" | "生图工作台" | "导出"): Promise<void> {
  await page.getByRole("tab", { name: tab }).click({ timeout: LIMIT });
  if (tab === "生图工作台") await page.waitForSelector(".comic-images-list, .comic-images-note:not(:empty)", { timeout: LIMIT });
  if (tab === "导出") await page.waitForSelector(".comic-export-templates", { timeout: LIMIT });
}

const card = (n: number): Locator => page.locator(".comic-shot").nth(n - 1);
const cardButton = (n: number, label: string | RegExp) => card(n).locator(".comic-shot-actions button", { hasText: label });
const batchButton = () => page.locator(".comic-images-header button");
const exportButton = () => page.locator(".comic-export-button");

async function closeToasts(): Promise<void> {
  for (const close of await page.locator(".toast-close").all()) await close.click();
  await expect.poll(() => page.locator(".toast").count(), { timeout: LIMIT }).toBe(0);
}

function emptySaveDir(): void {
  for (const file of readdirSync(saveDir)) rmSync(path.join(saveDir, file), { force: true });
}

/** The names of the entries of a zip archive, from its local file headers. */
function zipEntries(archive: Buffer): string[] {
  const names: string[] = [];
  let at = 0;
  while (at + 30 <= archive.length && archive.readUInt32LE(at) === 0x04034b50) {
    const compressed = archive.readUInt32LE(at + 18);
    const nameLength = archive.readUInt16LE(at + 26);
    const extraLength = archive.readUInt16LE(at + 28);
    names.push(archive.subarray(at + 30, at + 30 + nameLength).toString("utf8"));
    at += 30 + nameLength + extraLength + compressed;
  }
  return names;
}

/** Width and height from a PNG's header. */
function pngSize(file: Buffer): { width: number; height: number } {
  expect(file.subarray(0, 8)).toEqual(PNG_SIGNATURE);
  return { width: file.readUInt32BE(16), height: file.readUInt32BE(20) };
}

useSignedInBrowser({ saveDirPrefix: "drawlark-e2e-comic-" });

beforeAll(async () => {
  const styles = await native<{ id: string; status: string }[]>("list_styles", {});
  styleId = styles.find((style) => style.status === "active")!.id;
}, LIMIT);

describe("the image tab", () => {
  it("runs a batch in which two of five pictures fail: 已完成 3/5 · 失败 2, 60%, two card errors", { timeout: LIMIT }, async () => {
    const { id } = await createComic("五镜漫画", 5);
    await cloud.control("POST", "/__control/faults", {
      path: "/images/generate",
      method: "POST",
      status: 500,
      body: JSON.stringify({ message: "画面包含不适宜内容" }),
      content_type: "application/json",
      times: 2,
    });
    await openTab(id, "生图工作台");
    expect(await page.locator(".comic-images-heading").textContent()).toBe("分镜出图（5）");
    expect(await page.locator(".comic-shot-pill").allTextContents()).toEqual(Array(5).fill("待生成"));

    await batchButton().click();
    await expect.poll(() => page.locator(".comic-job-title span").first().textContent(), { timeout: LIMIT }).toBe("已完成 3/5");
    expect(named("generate_batch")[0].args).toMatchObject({ projectId: id, body: { only_pending: true }, token: tokens.access_token });
    expect(await page.locator(".comic-job-suffix").textContent()).toBe("· 失败 2");
    expect(await page.locator(".comic-job-subtitle").textContent()).toBe("批量生图任务部分失败，具体原因见下方分镜");
    expect(await page.locator(".comic-job-percent").textContent()).toBe("60%");
    await expect
      .poll(() => page.locator(".comic-shot-error").allTextContents(), { timeout: LIMIT })
      .toEqual(["画面包含不适宜内容", "画面包含不适宜内容"]);
    // The three pictures made show after the reload at the job's end, and match the stored choice.
    await expect.poll(() => page.locator(".comic-shot-pill", { hasText: "已出图" }).count(), { timeout: LIMIT }).toBe(3);
    const stored = await native<ShotRow[]>("list_shots", { projectId: id });
    const pills = await page.locator(".comic-shot-pill").allTextContents();
    expect(pills).toEqual(stored.map((shot) => (shot.selected_image_storage_key ? "已出图" : "待生成")));
    const errors = await Promise.all([1, 2, 3, 4, 5].map((n) => card(n).locator(".comic-shot-error").count()));
    expect(errors).toEqual(stored.map((shot) => (shot.selected_image_storage_key ? 0 : 1)));
    expect(await batchButton().textContent()).toBe("批量生图");
    expect(await batchButton().isEnabled()).toBe(true);
  });

  it("finds a slowed batch again when the tab is opened anew: 生成中 0/0, then its progress", { timeout: LIMIT }, async () => {
    const { id } = await createComic("慢速批量", 3);
    // The pictures are held back until the tab opened anew has shown the batch under way.
    await cloud.control("POST", "/__control/faults", { path: "/images/generate", method: "POST", hold: true });
    await openTab(id, "生图工作台");
    await batchButton().click();
    await expect.poll(() => named("generate_batch").length, { timeout: LIMIT }).toBe(1);
    await switchTab("导出");

    // Everything the job card and the batch button show from the tab's opening on.
    await page.evaluate(() => {
      const seen: string[] = [];
      (window as unknown as { seen: string[] }).seen = seen;
      const note = () => {
        const title = document.querySelector(".comic-job-title")?.textContent;
        const button = document.querySelector(".comic-images-header button")?.textContent;
        const entry = `${title ?? "-"} | ${button ?? "-"}`;
        if (seen.at(-1) !== entry) seen.push(entry);
      };
      new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    await switchTab("生图工作台");
    await expect.poll(() => page.locator(".comic-job-title").textContent(), { timeout: LIMIT }).toBe("生成中 0/3");
    // Clearing the fault lets the held pictures and any later one go on.
    await cloud.control("DELETE", "/__control/faults");
    await expect.poll(() => page.locator(".comic-job-title").textContent(), { timeout: LIMIT }).toBe("已完成 3/3");
    const seen = await page.evaluate(() => (window as unknown as { seen: string[] }).seen);
    const shown = seen.filter((entry) => !entry.startsWith("-"));
    expect(shown[0]).toBe("生成中 0/0 | 批量生成中…");
    expect(shown).toContain("生成中 0/3 | 批量生成中…");
    expect(shown.at(-1)).toBe("已完成 3/3 | 批量生图");
    expect(named("list_active_jobs").length).toBeGreaterThanOrEqual(2);
    await expect.poll(() => page.locator(".comic-shot-pill", { hasText: "已出图" }).count(), { timeout: LIMIT }).toBe(3);
    expect(await page.locator(".comic-job-percent").textContent()).toBe("100%");
  });

  it("generates, redraws, refuses two uploads, takes a third, and chooses from the history", { timeout: LIMIT }, async () => {
    const { id, shots } = await createComic("单镜操作", 2);
    await openTab(id, "生图工作台");
    expect(await cardButton(1, "重绘").isDisabled()).toBe(true);
    expect(await cardButton(1, "历史（0）").isDisabled()).toBe(true);

    await cardButton(1, "生成").click();
    await expect.poll(() => card(1).locator(".comic-shot-pill").textContent(), { timeout: LIMIT }).toBe("已出图");
    await cardButton(1, "历史（1）").waitFor({ timeout: LIMIT });
    expect(named("generate_shot")[0].args).toMatchObject({ shotId: shots[0].id, body: {}, token: tokens.access_token });

    await cardButton(1, "重绘").click();
    await cardButton(1, "历史（2）").waitFor({ timeout: LIMIT });
    expect(named("regenerate_shot")[0].args).toMatchObject({ shotId: shots[0].id, body: {}, token: tokens.access_token });
    const redrawn = await native<ShotRow[]>("list_shots", { projectId: id });
    expect(await card(1).locator(".comic-shot-open img").getAttribute("src")).toContain(redrawn[0].selected_image_storage_key!);

    const input = card(1).locator("input[type=file]");
    // Over 10 MB: refused by the page before it reads the file.
    await input.setInputFiles({ name: "big.png", mimeType: "image/png", buffer: Buffer.alloc(11 * 1024 * 1024, 1) });
    await expect.poll(() => toast("请选择单张不超过 10 MB 的 JPG、PNG 或 WebP 图片").count(), { timeout: LIMIT }).toBe(1);
    expect(named("upload_shot_image")).toEqual([]);
    await closeToasts();

    // Text under a picture's name: refused by the native core.
    await input.setInputFiles({ name: "notes.png", mimeType: "image/png", buffer: Buffer.from("not a picture at all\n") });
    await expect.poll(() => toast("仅支持 png, jpg, jpeg, webp 图片").count(), { timeout: LIMIT }).toBe(1);
    expect(named("upload_shot_image")).toEqual([
      { name: "upload_shot_image", args: expect.objectContaining({ shotId: shots[0].id, filename: "notes.png", bytes: 21 }) },
    ]);
    await closeToasts();
    expect(await cardButton(1, "历史（2）").isEnabled()).toBe(true);

    const picture = png(64, 48, [40, 120, 200]);
    await input.setInputFiles({ name: "mine.png", mimeType: "image/png", buffer: picture });
    await cardButton(1, "历史（3）").waitFor({ timeout: LIMIT });
    expect(named("upload_shot_image")[1].args).toMatchObject({ filename: "mine.png", bytes: picture.length });
    const uploaded = (await native<ShotRow[]>("list_shots", { projectId: id }))[0].selected_image_storage_key!;
    expect(await card(1).locator(".comic-shot-open img").getAttribute("src")).toContain(uploaded);
    expect(await card(1).locator(".comic-shot-pill").textContent()).toBe("已出图");

    // The history: selected first, then newest first; choose the redrawn picture again.
    await cardButton(1, "历史（3）").click();
    const thumbs = card(1).locator(".comic-shot-thumb");
    await expect.poll(() => thumbs.count(), { timeout: LIMIT }).toBe(3);
    expect(await card(1).locator(".comic-shot-history-title").textContent()).toBe("抽卡历史（点击预览，可在大图中选用）");
    expect(await thumbs.evaluateAll((nodes) => nodes.map((node) => node.getAttribute("aria-pressed")))).toEqual(["true", "false", "false"]);
    await thumbs.nth(1).click();
    const preview = page.locator(".image-preview");
    await preview.waitFor({ timeout: LIMIT });
    expect(await preview.locator(".image-preview-bar span").textContent()).toBe("2 / 3");
    const chosenSrc = await preview.locator(".image-preview-img").getAttribute("src");
    await preview.getByRole("button", { name: "设为选用" }).click();
    await preview.waitFor({ state: "detached", timeout: LIMIT });
    expect(named("select_shot_image")).toHaveLength(1);
    expect(await thumbs.evaluateAll((nodes) => nodes.map((node) => node.getAttribute("aria-pressed")))).toEqual(["false", "true", "false"]);
    expect(await card(1).locator(".comic-shot-open img").getAttribute("src")).toBe(chosenSrc);
    const chosen = (await native<ShotRow[]>("list_shots", { projectId: id }))[0];
    expect(chosenSrc).toContain(chosen.selected_image_storage_key!);
    expect(chosen.selected_image_storage_key).toBe(redrawn[0].selected_image_storage_key);
    // The picture decodes as served.
    const width = await card(1)
      .locator(".comic-shot-open img")
      .evaluate((node) => (node as HTMLImageElement).decode().then(() => (node as HTMLImageElement).naturalWidth));
    expect(width).toBeGreaterThan(0);
  });

  it("fetches on opening at most twice as many pictures as the first screen shows cards", { timeout: LIMIT * 3 }, async () => {
    const { id, shots } = await createComic("长篇漫画", 200);
    const picture = png(1024, 1024, [200, 180, 90]);
    for (const shot of shots) await uploadNatively(shot.id, picture);
    const fetched = new Set<string>();
    page.on("request", (request) => {
      if (request.resourceType() === "image" && request.url().includes("/vexa-asset/")) fetched.add(request.url());
    });
    await openTab(id, "生图工作台");
    await page.waitForLoadState("networkidle", { timeout: LIMIT });
    const onScreen = await page
      .locator(".comic-shot")
      .evaluateAll((nodes) => nodes.filter((node) => node.getBoundingClientRect().top < window.innerHeight).length);
    expect(await page.locator(".comic-shot").count()).toBe(200);
    expect(onScreen).toBeGreaterThan(0);
    expect(fetched.size).toBeGreaterThan(0);
    expect(fetched.size).toBeLessThanOrEqual(2 * onScreen);

    // Further pictures come as their cards come near.
    const last = page.locator(".comic-shot").last();
    await last.scrollIntoViewIfNeeded();
    await expect.poll(() => last.locator(".comic-shot-open img").count(), { timeout: LIMIT }).toBe(1);
    const width = await last
      .locator(".comic-shot-open img")
      .evaluate((node) => (node as HTMLImageElement).decode().then(() => (node as HTMLImageElement).naturalWidth));
    expect(width).toBe(1024);
    expect(fetched.size).toBeLessThan(200);
  });
});

describe("the export tab", () => {
  it("saves an archive, a strip and a staircase of the expected sizes; a cancelled save says nothing", { timeout: LIMIT }, async () => {
    emptySaveDir();
    const { id, shots } = await createComic("Harbour", 3);
    const sizes: [number, number][] = [
      [100, 50],
      [100, 80],
      [100, 100],
    ];
    for (const [n, [width, height]] of sizes.entries()) await uploadNatively(shots[n].id, png(width, height, [n * 80, 90, 160]));
    await openTab(id, "导出");
    expect(await page.locator(".comic-export-heading").textContent()).toBe("选择导出模板");
    const templates = page.locator(".comic-export-template");
    expect(await templates.locator(".comic-export-name").allTextContents()).toEqual(["ZIP 打包", "单列条漫", "双列阶梯"]);
    expect(await templates.nth(0).getAttribute("aria-checked")).toBe("true");

    await exportButton().click();
    const zipPath = path.join(saveDir, "Harbour.zip");
    await expect.poll(() => toast(`已导出到：${zipPath}`).count(), { timeout: LIMIT }).toBe(1);
    expect(zipEntries(readFileSync(zipPath))).toEqual(["01.png", "02.png", "03.png"]);
    expect(named("export_zip")[0].args).toMatchObject({ projectId: id });
    await closeToasts();

    // The strip: one column, 12 px between panels, panel width the widest picture's.
    await templates.nth(1).click();
    await exportButton().click();
    const stripPath = path.join(saveDir, "Harbour.png");
    await expect.poll(() => toast(`已导出到：${stripPath}`).count(), { timeout: LIMIT }).toBe(1);
    expect(pngSize(readFileSync(stripPath))).toEqual({ width: 100, height: 50 + 80 + 100 + 2 * 12 });
    expect(named("export_comic_strip")[0].args).toMatchObject({ projectId: id, mode: "strip" });
    await closeToasts();

    // The staircase: the right column starts half the first picture lower.
    rmSync(stripPath);
    await templates.nth(2).click();
    await exportButton().click();
    await expect.poll(() => toast(`已导出到：${stripPath}`).count(), { timeout: LIMIT }).toBe(1);
    expect(pngSize(readFileSync(stripPath))).toEqual({
      width: 2 * 100 + 36,
      height: Math.max(12 + 50 + 100, 12 + 25 + 80) + 12,
    });
    await closeToasts();

    // The same name again: the same-name question is answered with nothing, which cancels.
    await answerDialog(null);
    const saved = page.waitForResponse((response) => new URL(response.url()).pathname === "/invoke/save_export_file");
    await exportButton().click();
    expect(await (await saved).json()).toBe(null);
    await expect.poll(() => exportButton().isEnabled(), { timeout: LIMIT }).toBe(true);
    expect(await page.locator(".comic-export-veil").count()).toBe(0);
    expect(await page.locator(".toast").count()).toBe(0);
    expect(readdirSync(saveDir).sort()).toEqual(["Harbour.png", "Harbour.zip"]);
  });

  it("shows the native message for shots without pictures, and asks for no folder", { timeout: LIMIT }, async () => {
    const { id } = await createComic("无图漫画", 2);
    await openTab(id, "导出");
    await exportButton().click();
    await expect.poll(() => toast("没有可导出的分镜图").count(), { timeout: LIMIT }).toBe(1);
    expect(named("save_export_file")).toEqual([]);
    expect(await exportButton().textContent()).toBe("导出");
    expect(await page.locator(".comic-export-veil").count()).toBe(0);
  });
});
