// The headless host's dialogs in the page, with no queued answer: "选择视频" and "上传图片" open the
// browser's own file chooser and the chosen file reaches the native core; the same-name question of
// a save is asked in the page and its button decides; a page that goes away mid-dialog ends it,
// and the command that opened it answers "无法打开文件选择器".
import { execFileSync } from "node:child_process";
import { mkdtempSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";

import { afterAll, beforeAll, describe, expect, it } from "vitest";

import {
  answerDialog,
  host,
  LIMIT,
  named,
  native,
  NativeError,
  openSignedIn,
  page,
  saveDir,
  signIn,
  toast,
  useSignedInBrowser,
} from "./browser-harness.ts";
import { SCREENSHOT_DIR } from "./headless-host.ts";

useSignedInBrowser({ saveDirPrefix: "drawlark-e2e-dialogs-", viewport: { width: 1400, height: 1000 } });

let workDir: string;
let clipPath: string;
let pictureFile: string;

const ffmpeg = (args: string[]) => execFileSync("ffmpeg", ["-loglevel", "error", "-y", ...args], { stdio: "ignore" });

beforeAll(() => {
  workDir = mkdtempSync(path.join(tmpdir(), "drawlark-e2e-dialogs-"));
  clipPath = path.join(workDir, "海边 片段.mp4");
  ffmpeg([
    "-f",
    "lavfi",
    "-i",
    "color=c=0x3060a0:s=320x180:r=24:d=3",
    "-f",
    "lavfi",
    "-i",
    "color=c=0xe0c040:s=320x180:r=24:d=3",
    "-filter_complex",
    "[0:v][1:v]concat=n=2:v=1:a=0[v]",
    "-map",
    "[v]",
    "-c:v",
    "libx264",
    "-pix_fmt",
    "yuv420p",
    clipPath,
  ]);
  pictureFile = path.join(workDir, "主角.jpg");
  ffmpeg(["-f", "lavfi", "-i", "color=c=orange:size=400x600", "-frames:v", "1", pictureFile]);
});

afterAll(() => {
  if (workDir) rmSync(workDir, { recursive: true, force: true });
});

const shot = (name: string) => page.screenshot({ path: path.join(SCREENSHOT_DIR, `host-dialogs--${name}.png`), fullPage: true });

interface Draft {
  clip: { id: string; name: string; frames: number; cuts: number[] };
  shots: { end: number; marks: unknown[] }[];
  people: unknown[];
  duration: number;
}

const stored = (projectId: string) => native<{ draft: Draft | null }>("get_replacement_project", { projectId });

describe("file choosers", () => {
  it("imports the clip chosen in the browser's file chooser", { timeout: 3 * LIMIT }, async () => {
    const project = await native<{ id: string }>("create_project", { body: { name: "选片换人", type: "replacement" } });
    await openSignedIn("/projects/video-replacement?id=" + encodeURIComponent(project.id));
    const choose = page.getByRole("button", { name: "选择视频" });
    await expect.poll(() => choose.isEnabled(), { timeout: LIMIT }).toBe(true);

    const chooser = page.waitForEvent("filechooser", { timeout: LIMIT });
    await choose.click();
    const opened = await chooser;
    expect(opened.isMultiple()).toBe(false);
    await opened.setFiles(clipPath);
    await expect.poll(async () => (await stored(project.id)).draft?.clip.name ?? null, { timeout: LIMIT, interval: 500 }).toBe("海边 片段.mp4");
    await expect.poll(() => page.getByText("海边 片段.mp4 · 6.0 秒").count(), { timeout: LIMIT }).toBe(1);
    expect(named("import_replacement_video")).toHaveLength(1);
    await shot("clip-chosen");
  });

  it("adds the person picture chosen in the browser's file chooser", { timeout: 3 * LIMIT }, async () => {
    const project = await native<{ id: string }>("create_project", { body: { name: "选图换人", type: "replacement" } });
    // The clip comes in through the queue, as another tool would send it; the picture is chosen in the page.
    await answerDialog([clipPath]);
    const clip = await native<Draft["clip"]>("import_replacement_video", {});
    const ends = [...clip.cuts.slice(1), clip.frames];
    await native("save_replacement_project", {
      projectId: project.id,
      draft: { clip, shots: ends.map((end) => ({ end, marks: [] })), people: [], duration: 6 },
    });
    await openSignedIn("/projects/video-replacement?id=" + encodeURIComponent(project.id));
    const settings = page.getByRole("region", { name: "换人设置" });
    await settings.getByText("上传角色图，或从角色库选择。").waitFor({ timeout: LIMIT });

    const chooser = page.waitForEvent("filechooser", { timeout: LIMIT });
    await settings.getByRole("button", { name: "上传图片" }).click();
    const opened = await chooser;
    expect(opened.isMultiple()).toBe(true);
    await opened.setFiles(pictureFile);
    await expect.poll(() => settings.locator(".replacement-person").count(), { timeout: LIMIT }).toBe(1);
    expect(await settings.getByText("1/5 张").count()).toBe(1);
    const draft = (await stored(project.id)).draft!;
    expect(draft.people).toHaveLength(1);
    expect(draft.people[0]).toMatchObject({ name: "主角.jpg" });
    await shot("person-chosen");
  });
});

describe("questions", () => {
  it("asks the same-name question of a save in the page, and its button decides", { timeout: 3 * LIMIT }, async () => {
    for (const file of readdirSync(saveDir)) rmSync(path.join(saveDir, file), { force: true });
    const project = await native<{ id: string }>("create_project", { body: { name: "同名海报", type: "image" } });
    await native("save_image_project", { projectId: project.id, draft: { name: "同名海报", prompt: "港口的清晨", aspect_ratio: "1:1" } });
    await openSignedIn(`/projects/image-creation?id=${project.id}`);
    await page.waitForSelector(".image-creation-form", { timeout: LIMIT });
    await page.locator(".image-creation-form button[type=submit]").click();
    const exportButton = page.getByRole("button", { name: "导出图片" });
    await exportButton.waitFor({ timeout: LIMIT });
    await exportButton.click();
    await expect.poll(() => toast("图片已导出").count(), { timeout: LIMIT }).toBe(1);
    expect(readdirSync(saveDir)).toHaveLength(1);
    for (const close of await page.locator(".toast-close").all()) await close.click();

    for (const [button, files] of [
      ["取消", 1],
      ["保留两份", 2],
    ] as const) {
      await exportButton.click();
      const question = page.getByRole("dialog", { name: "文件名已存在" });
      await question.waitFor({ timeout: LIMIT });
      expect(await question.textContent()).toContain("保留两份会自动为新文件编号，替换会覆盖原文件。");
      expect(await question.getByRole("button").allTextContents()).toEqual(["保留两份", "替换", "取消"]);
      await shot("same-name-question");
      await question.getByRole("button", { name: button }).click();
      await question.waitFor({ state: "detached", timeout: LIMIT });
      await expect.poll(() => exportButton.isEnabled(), { timeout: LIMIT }).toBe(true);
      await expect.poll(() => readdirSync(saveDir).length, { timeout: LIMIT }).toBe(files);
    }
    await expect.poll(() => toast("图片已导出").count(), { timeout: LIMIT }).toBe(1);
  });

  it("ends a dialog whose page goes away, and its command fails instead of reading a cancel", { timeout: 3 * LIMIT }, async () => {
    await signIn();
    await page.goto(host.url);
    // The page has asked for dialogs once its event stream is open.
    await page.waitForFunction(() => document.readyState === "complete");
    await page.waitForTimeout(500);
    // The chooser is held open (no file is ever set): the dialog stays open in the page. Without a
    // click first, the browser may want one more click, which the page asks for in its own dialog.
    const chooser = page.waitForEvent("filechooser", { timeout: LIMIT });
    const imported = native("import_replacement_video", {}).then(
      () => "answered",
      (error: unknown) => error,
    );
    await Promise.race([chooser, page.getByRole("dialog", { name: "选择参考视频" }).waitFor({ timeout: LIMIT })]);
    await shot("page-going-away");
    await page.close();
    chooser.catch(() => undefined);
    const outcome = await imported;
    expect(outcome).toBeInstanceOf(NativeError);
    expect(outcome).toMatchObject({ code: "error", message: "无法打开文件选择器" });
  });
});
