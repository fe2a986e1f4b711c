// A newcomer's first hour, as the README tells it: `scripts/run` on a machine without a display,
// with a fresh home and data folder, no option, no extra variable and no queued dialog answer. The
// test reads the address the run command prints, signs in by typing, and does each journey of the
// product by clicking: a comic with its export, a video with its merge and save, an image with its
// export, a style and a character, and a replacement from a clip chosen in the browser's file
// chooser through submission, result and export. A screenshot is saved at each step.
import { execFileSync, spawn, type ChildProcess } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

import type { Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";

import { startChromium } from "../scripts/chromium.mjs";
import { watchForProblems } from "./browser-harness.ts";
import { SCREENSHOT_DIR } from "./headless-host.ts";

const LIMIT = 180_000;
const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");

let home: string;
let run: ChildProcess;
let runExited: Promise<number | null>;
let address: string;
let origin: string;
const printed: string[] = [];
let chromium: Awaited<ReturnType<typeof startChromium>>;
let page: Page;
const problems: string[] = [];
let step = 0;
let workDir: string;
let clipPath: string;

/** The page as it is now, under a numbered name, so the steps read in order. */
async function shot(name: string): Promise<void> {
  step += 1;
  mkdirSync(SCREENSHOT_DIR, { recursive: true });
  await page.screenshot({ path: path.join(SCREENSHOT_DIR, `journey--${String(step).padStart(2, "0")}-${name}.png`), fullPage: true });
}

/**
 * Waits until a toast holding `text` has been shown in the current page. Every toast is recorded as
 * it appears, so one that has come and gone (three seconds) between two looks is not missed on a
 * busy machine.
 */
async function toastShown(text: string): Promise<void> {
  await expect
    .poll(() => page.evaluate(() => (window as unknown as { __toastsShown?: string[] }).__toastsShown ?? []), { timeout: LIMIT })
    .toEqual(expect.arrayContaining([expect.stringContaining(text)]));
}

/** Runs in every document before its scripts: keeps the text of each toast as it appears. */
function recordToasts(): void {
  const shown: string[] = [];
  const seen = new WeakSet<Element>();
  (window as unknown as { __toastsShown: string[] }).__toastsShown = shown;
  new MutationObserver(() => {
    for (const toast of document.querySelectorAll(".toast")) {
      if (seen.has(toast)) continue;
      seen.add(toast);
      shown.push(toast.textContent ?? "");
    }
  }).observe(document, { childList: true, subtree: true });
}
const saveFolder = () => path.join(home, "Downloads");

async function closeToasts(): Promise<void> {
  for (const close of await page.locator(".toast-close").all()) await close.click().catch(() => undefined);
}

/** Creates a project of `type` from the projects page, as a person does, and waits for its page. */
/** Picks a style in the project's form, as the split and the pictures ask for one. */
async function chooseStyle(name: string): Promise<void> {
  await page
    .getByRole("button", { name: /^画风，/ })
    .first()
    .click();
  await page
    .locator("dialog")
    .getByRole("button", { name: "选择" + name, exact: true })
    .click();
  await page.locator("dialog").waitFor({ state: "detached", timeout: LIMIT });
}

async function newProject(label: string, name: string): Promise<void> {
  await page.goto(origin + "/projects");
  await page.getByRole("button", { name: "新建项目" }).click();
  const dialog = page.locator("dialog[open]");
  await dialog.getByRole("button", { name: label, exact: true }).click();
  await dialog.getByLabel("项目名称").fill(name);
  await shot(`new-${name}`);
  await dialog.getByRole("button", { name: "创建并进入" }).click();
  await page.waitForURL((url) => /^\?id=.+/.test(url.search), { timeout: LIMIT });
}

beforeAll(async () => {
  home = mkdtempSync(path.join(tmpdir(), "drawlark-newcomer-"));
  workDir = mkdtempSync(path.join(tmpdir(), "drawlark-journey-media-"));
  clipPath = path.join(workDir, "我的片段.mp4");
  execFileSync(
    "ffmpeg",
    [
      "-loglevel",
      "error",
      "-y",
      "-f",
      "lavfi",
      "-i",
      "testsrc=size=640x360:rate=24:duration=6",
      "-f",
      "lavfi",
      "-i",
      "sine=frequency=440:duration=6",
      "-c:v",
      "libx264",
      "-pix_fmt",
      "yuv420p",
      "-c:a",
      "aac",
      "-shortest",
      clipPath,
    ],
    { stdio: "ignore" },
  );

  // The environment of a newcomer's shell: a home of their own, no display, nothing of the tests.
  const env: NodeJS.ProcessEnv = { ...process.env, HOME: home };
  for (const name of Object.keys(env)) {
    if (/^(DISPLAY|WAYLAND_DISPLAY|XDG_[A-Z_]+|DRAWLARK_[A-Z_]+|NEXT_PUBLIC_[A-Z_]+)$/.test(name)) delete env[name];
  }
  // The compiler cache stays where the build filled it: a second start builds nothing.
  env.CCACHE_DIR = process.env.CCACHE_DIR ?? path.join(process.env.HOME ?? "/root", ".cache/drawlark-ccache");
  run = spawn(path.join(repo, "scripts/run"), [], { cwd: repo, env, stdio: ["ignore", "pipe", "pipe"], detached: true });
  runExited = new Promise((resolve) => run.once("exit", (code) => resolve(code)));
  const lines = (stream: NodeJS.ReadableStream) => createInterface({ input: stream });
  lines(run.stderr!).on("line", (line) => printed.push(line));
  address = await new Promise<string>((resolve, reject) => {
    lines(run.stdout!).on("line", (line) => {
      printed.push(line);
      const match = /^serving (http:\/\/127\.0\.0\.1:\d+\/\?key=\S+)$/.exec(line.trim());
      if (match) resolve(match[1]);
    });
    runExited.then((code) => reject(new Error(`scripts/run exited with ${code}:\n${printed.join("\n")}`)));
  });
  origin = new URL(address).origin;
  chromium = await startChromium();
  await chromium.context.addInitScript(recordToasts);
  page = await chromium.context.newPage();
  await page.setViewportSize({ width: 1400, height: 1000 });
  watchForProblems(page, problems);
}, 40 * 60_000);

afterAll(async () => {
  await chromium?.close();
  if (run?.pid !== undefined && run.exitCode === null) process.kill(-run.pid, "SIGTERM");
  if (runExited) expect(await runExited).toBe(0);
  for (const dir of [home, workDir]) if (dir) rmSync(dir, { recursive: true, force: true });
}, LIMIT);

afterEach(async (context) => {
  if ((context.task.result?.errors?.length ?? 0) > 0 && page && !page.isClosed()) await shot("failed");
});

describe("a newcomer's journey through the run command", { timeout: 4 * LIMIT }, () => {
  it("tells what it does in plain steps and where it saves", () => {
    const text = printed.join("\n");
    for (const line of [
      "[1/4] checking the system packages",
      "[2/4] building the program",
      "[3/4] starting the cloud stand-in",
      "[4/4] starting the program",
    ])
      expect(text).toContain(line);
    expect(text).toContain("sign in with 13800000000 / password123");
    expect(text).toContain("save folder: " + saveFolder());
    expect(existsSync(saveFolder())).toBe(true);
  });

  it("signs in by typing the account the run command printed", async () => {
    await page.goto(address);
    await page.goto(origin + "/login");
    await page.getByPlaceholder("请输入手机号").fill("13800000000");
    await page.getByPlaceholder("请输入密码").fill("password123");
    await shot("login");
    await page.getByRole("button", { name: "登录", exact: true }).click();
    await page.waitForURL((url) => url.pathname !== "/login", { timeout: LIMIT });
    await shot("signed-in");
    expect(problems).toEqual([]);
  });

  it("makes a comic: script, split, pictures and an archive in the save folder", async () => {
    await newProject("漫画创作", "海港漫画");
    await page.getByLabel("脚本").fill("清晨，渔船回到海港。\n小满在码头等待父亲。\n父亲把一条大鱼递给她。");
    await chooseStyle("水彩");
    await page.locator(".storyboard-split button").click();
    await expect.poll(() => page.locator("[data-shot-id]").count(), { timeout: LIMIT }).toBeGreaterThanOrEqual(3);
    await shot("comic-split");
    await page.getByRole("tab", { name: "生图工作台" }).click();
    await page.locator(".comic-images-header button").click();
    await expect
      .poll(async () => (await page.locator(".comic-shot-pill").allTextContents()).every((pill) => pill === "已出图"), { timeout: 2 * LIMIT })
      .toBe(true);
    await shot("comic-pictures");
    await page.getByRole("tab", { name: "导出" }).click();
    await page.locator(".comic-export-button").click();
    const archive = path.join(saveFolder(), "海港漫画.zip");
    await toastShown("已导出到：" + archive);
    await shot("comic-exported");
    expect(statSync(archive).size).toBeGreaterThan(0);
    await closeToasts();
    expect(problems).toEqual([]);
  });

  it("makes a video: script, split, segments in seconds, a merge and the film saved", async () => {
    await newProject("漫剧创作", "雨夜短剧");
    await page.getByLabel("脚本").fill("雨夜，街灯下站着一个人。\n他撑开伞，走向路口。");
    await chooseStyle("水彩");
    await page.locator(".storyboard-split button").click();
    await expect.poll(() => page.locator("[data-shot-id]").count(), { timeout: LIMIT }).toBeGreaterThanOrEqual(2);
    await shot("video-split");
    await page.getByRole("tab", { name: "视频分段" }).click();
    await page.locator(".video-segments-head button").click();
    await expect
      .poll(
        async () => {
          const chips = await page.locator(".video-chip").allTextContents();
          return chips.length > 0 && chips.every((chip) => chip === "已完成");
        },
        { timeout: 2 * LIMIT },
      )
      .toBe(true);
    await shot("video-segments");
    await page.getByRole("tab", { name: "合并导出" }).click();
    await page.getByRole("button", { name: "合并导出" }).click();
    await toastShown("成片已合并完成");
    await shot("video-merged");
    const film = path.join(saveFolder(), "雨夜短剧-成片.mp4");
    // The save's own answer first: a refusal or a cancel shows here rather than as a toast that never came.
    const saved = page.waitForResponse((response) => new URL(response.url()).pathname === "/invoke/export_video_clip", { timeout: LIMIT });
    await page.getByRole("button", { name: "导出成片" }).click();
    const answer = await saved;
    expect(`${answer.status()} ${await answer.text()}`).toBe(`200 ${JSON.stringify(film)}`);
    await toastShown("成片已导出到：" + film);
    await shot("video-saved");
    expect(statSync(film).size).toBeGreaterThan(0);
    await closeToasts();
    expect(problems).toEqual([]);
  });

  it("makes an image and exports it", async () => {
    await newProject("图片创作", "港口海报");
    await page.waitForSelector(".image-creation-form", { timeout: LIMIT });
    await page.getByLabel("生图指令").fill("港口的清晨，渔船和海鸥");
    await page.locator(".image-creation-form button[type=submit]").click();
    const exportButton = page.getByRole("button", { name: "导出图片" });
    await exportButton.waitFor({ timeout: LIMIT });
    await shot("image-made");
    const before = readdirSync(saveFolder()).length;
    await exportButton.click();
    await toastShown("图片已导出");
    await shot("image-exported");
    expect(readdirSync(saveFolder()).length).toBe(before + 1);
    await closeToasts();
    expect(problems).toEqual([]);
  });

  it("makes a style and a character", async () => {
    await page.goto(origin + "/styles");
    await page.getByPlaceholder("如：水彩，暖色调，手绘").fill("水彩，晨雾，柔和");
    await page.getByPlaceholder("画风名称（可留空）").fill("晨雾水彩");
    await page.getByRole("button", { name: "新建画风" }).click();
    await toastShown("「晨雾水彩」预览已生成，请在卡片上保存");
    // A card waiting to be saved holds its name in a field: it is followed by its id.
    const styleId = await page.locator('.style-card[data-status="pending"]').first().getAttribute("data-style-id");
    const style = page.locator(`.style-card[data-style-id="${styleId}"]`);
    await shot("style-previewed");
    await style.getByRole("button", { name: "保存", exact: true }).click();
    await expect.poll(() => style.getAttribute("data-status"), { timeout: LIMIT }).toBe("active");
    await shot("style-saved");

    await page.goto(origin + "/characters");
    await page.getByPlaceholder("角色名").fill("阿青");
    await page.getByPlaceholder(/^提示：角色提示词/).fill("短发，蓝色外套");
    await page
      .locator(".library-form")
      .getByRole("button", { name: /^画风，/ })
      .first()
      .click();
    await page.locator("dialog").getByRole("button", { name: "选择晨雾水彩", exact: true }).click();
    await page.locator("dialog").waitFor({ state: "detached" });
    await page.getByRole("button", { name: "创建", exact: true }).click();
    await toastShown("「阿青」形象图已生成，请在卡片上保存");
    const characterId = await page.locator('.character-card[data-status="pending"]').first().getAttribute("data-character-id");
    const character = page.locator(`.character-card[data-character-id="${characterId}"]`);
    await shot("character-made");
    await character.getByRole("button", { name: "保存", exact: true }).click();
    await expect.poll(() => character.getAttribute("data-status"), { timeout: LIMIT }).toBe("active");
    await shot("character-saved");
    expect(problems).toEqual([]);
  });

  it("replaces a person in a chosen clip: choose, mark, submit, result and export", async () => {
    await newProject("视频换人", "片段换人");
    const choose = page.getByRole("button", { name: "选择视频" });
    await expect.poll(() => choose.isEnabled(), { timeout: LIMIT }).toBe(true);
    await shot("replacement-empty");
    const chooser = page.waitForEvent("filechooser", { timeout: LIMIT });
    await choose.click();
    await (await chooser).setFiles(clipPath);
    await page.getByText("我的片段.mp4 · 6.0 秒").waitFor({ timeout: LIMIT });
    await shot("replacement-clip");

    // The character made above is the new person.
    const settings = page.getByRole("region", { name: "换人设置" });
    await settings.getByRole("button", { name: "从角色库选择" }).click();
    const library = page.getByRole("dialog", { name: "从角色库选择" });
    await library.getByRole("button", { name: "阿青" }).click();
    await library.getByRole("button", { name: "添加 1 个角色" }).click();
    await library.waitFor({ state: "detached", timeout: LIMIT });
    await expect.poll(() => settings.locator(".replacement-person").count(), { timeout: LIMIT }).toBe(1);
    await shot("replacement-person");

    // A box around the person to replace, drawn on the first frame.
    const picture = page.locator(".shot-editor-picture");
    await page.locator(".shot-editor-picture img").waitFor({ timeout: LIMIT });
    const area = (await picture.boundingBox())!;
    await page.mouse.move(area.x + area.width * 0.3, area.y + area.height * 0.2);
    await page.mouse.down();
    await page.mouse.move(area.x + area.width * 0.6, area.y + area.height * 0.9, { steps: 6 });
    await page.mouse.up();
    await shot("replacement-marked");

    const main = settings.getByRole("button", { name: /^(生成成片|重试提交|正在提交|正在生成灰度预览|成片生成中)$/ });
    await expect.poll(() => main.isEnabled(), { timeout: 2 * LIMIT }).toBe(true);
    await main.click();
    const question = page.getByRole("alertdialog");
    await question.waitFor({ timeout: LIMIT });
    await shot("replacement-price");
    await question.getByRole("button", { name: "确认生成" }).click();
    await settings.getByText("成片已生成").waitFor({ timeout: 3 * LIMIT });
    await page.getByLabel("换人成片").waitFor({ state: "visible", timeout: LIMIT });
    await shot("replacement-result");
    const before = readdirSync(saveFolder()).length;
    await page.getByRole("button", { name: "导出成片" }).click();
    await toastShown("换人成片已导出");
    await shot("replacement-exported");
    expect(readdirSync(saveFolder()).length).toBe(before + 1);
    expect(problems).toEqual([]);
  });
});
