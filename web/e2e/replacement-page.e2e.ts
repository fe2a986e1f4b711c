// The replacement page in Debian's Chromium, against the headless host and its stand-in model worker:
// a new project offers the import, a closed file dialog changes nothing, an FFmpeg-made clip with
// colour cuts is imported into shots, its frames are real JPEGs shown by the browser, a box drawn
// with the mouse is stored in the project, shots are split and merged, and a save that the native
// core refuses leaves the change on screen with the unsaved line.
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";

import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { answerDialog, LIMIT, named, native, openSignedIn, page, sql, useSignedInBrowser } from "./browser-harness.ts";
import { SCREENSHOT_DIR } from "./headless-host.ts";

interface Mark {
  frame: number;
  person?: number;
  track?: number;
  automatic?: boolean;
  box: [number, number, number, number];
}

interface Draft {
  clip: { id: string; name: string; frames: number; width: number; height: number; cuts: number[] };
  shots: { end: number; marks: Mark[] }[];
  people: unknown[];
  duration: number;
  depthVersion?: string;
  batch?: unknown;
}

interface Project {
  name: string;
  draft: Draft | null;
  sourceAvailable: boolean;
}

useSignedInBrowser({ viewport: { width: 1400, height: 1000 } });

let workDir: string;
/** Three colour blocks (white, dark blue, light yellow) of 48 frames each at 24 fps: cuts where the colour changes, 6 s in all. */
let clipPath: string;

beforeAll(() => {
  workDir = mkdtempSync(path.join(tmpdir(), "drawlark-e2e-replacement-"));
  clipPath = path.join(workDir, "三色.mp4");
  const block = (colour: string) => ["-f", "lavfi", "-i", `color=c=${colour}:s=320x180:r=24:d=2`];
  execFileSync(
    "ffmpeg",
    [
      "-loglevel",
      "error",
      "-y",
      ...block("white"),
      ...block("0x102080"),
      ...block("0xf0e060"),
      "-filter_complex",
      "[0:v][1:v][2:v]concat=n=3:v=1:a=0[v]",
      "-map",
      "[v]",
      "-c:v",
      "libx264",
      "-pix_fmt",
      "yuv420p",
      clipPath,
    ],
    { stdio: "ignore" },
  );
});

afterAll(() => {
  if (workDir) rmSync(workDir, { recursive: true, force: true });
});

async function replacementProject(name: string): Promise<string> {
  const project = await native<{ id: string }>("create_project", { body: { name, type: "replacement" } });
  return project.id;
}

const stored = (projectId: string) => native<Project>("get_replacement_project", { projectId });

const picture = () => page.locator(".shot-editor-picture");
const frameImage = () => page.locator(".shot-editor-picture img");

/** Waits until the picture shows a frame the browser decoded, in the clip's aspect ratio. */
async function frameShown(clip: { width: number; height: number }): Promise<void> {
  await expect.poll(() => frameImage().count(), { timeout: LIMIT }).toBe(1);
  await frameImage().evaluate(
    (image: HTMLImageElement) =>
      new Promise<void>((resolve, reject) => {
        if (image.complete && image.naturalWidth > 0) resolve();
        image.addEventListener("load", () => resolve(), { once: true });
        image.addEventListener("error", () => reject(new Error("the frame could not be decoded")), { once: true });
      }),
  );
  const [width, height] = await frameImage().evaluate((image: HTMLImageElement) => [image.naturalWidth, image.naturalHeight]);
  expect(width).toBeGreaterThan(0);
  expect(width / height).toBeCloseTo(clip.width / clip.height, 2);
}

/** Drags the mouse over the picture between two points given as fractions of its size. */
async function drawBox(x0: number, y0: number, x1: number, y1: number): Promise<void> {
  const area = (await picture().boundingBox())!;
  await page.mouse.move(area.x + area.width * x0, area.y + area.height * y0);
  await page.mouse.down();
  await page.mouse.move(area.x + area.width * x1, area.y + area.height * y1, { steps: 6 });
  await page.mouse.up();
}

/** Moves the frame slider to `frame` with the keyboard, as a user does. */
async function goToFrame(frame: number): Promise<void> {
  const slider = page.getByRole("slider", { name: "选择视频画面" });
  await slider.focus();
  await slider.press("Home");
  for (let step = 0; step < frame; step += 1) await slider.press("ArrowRight");
  expect(await slider.inputValue()).toBe(String(frame));
}

async function importClip(projectId: string): Promise<Draft> {
  await answerDialog([clipPath]);
  await page.getByRole("button", { name: "选择视频" }).click();
  await expect.poll(async () => (await stored(projectId)).draft !== null, { timeout: LIMIT, interval: 500 }).toBe(true);
  return (await stored(projectId)).draft!;
}

describe("the replacement page", () => {
  it("offers the import to a new project, and a closed dialog changes nothing", async () => {
    const id = await replacementProject("空白换人");
    await openSignedIn("/projects/video-replacement?id=" + encodeURIComponent(id));
    await expect.poll(() => page.getByText("选择至少 5 秒的 MP4 或 MOV 视频").count(), { timeout: LIMIT }).toBe(1);
    expect(await page.locator("h1").textContent()).toBe("空白换人");

    await answerDialog(null);
    const answered = page.waitForResponse((response) => new URL(response.url()).pathname === "/invoke/import_replacement_video");
    await page.getByRole("button", { name: "选择视频" }).click();
    expect(await (await answered).json()).toBe(null);
    await expect.poll(() => page.getByRole("button", { name: "选择视频" }).isEnabled(), { timeout: LIMIT }).toBe(true);
    expect(named("save_replacement_project")).toEqual([]);
    expect(await page.getByText("选择至少 5 秒的 MP4 或 MOV 视频").count()).toBe(1);
    expect(await page.locator(".replacement-alert").count()).toBe(0);
    expect((await stored(id)).draft).toBeNull();
  });

  it("imports a clip into shots, shows its frames and stores a drawn box, a split and a merge", { timeout: 4 * LIMIT }, async () => {
    const id = await replacementProject("三色换人");
    await openSignedIn("/projects/video-replacement?id=" + encodeURIComponent(id));
    await expect.poll(() => page.getByRole("button", { name: "选择视频" }).isEnabled(), { timeout: LIMIT }).toBe(true);
    const draft = await importClip(id);

    // The worker found the two colour changes; the shots end at the cuts after the first, then at the end.
    expect(draft.clip).toMatchObject({ name: "三色.mp4", frames: 144 });
    expect(draft.clip.width * 9).toBe(draft.clip.height * 16);
    // The list starts with the first shot's start.
    expect(draft.clip.cuts[0]).toBe(0);
    expect(draft.clip.cuts.slice(1).map((cut) => Math.round(cut / 48))).toEqual([1, 2]);
    const ends = [...draft.clip.cuts.slice(1), 144];
    expect(ends).toHaveLength(3);
    expect(draft.shots).toEqual(ends.map((end) => ({ end, marks: [] })));
    expect(draft).toMatchObject({ people: [], duration: 6 });
    const chips = page.getByRole("group", { name: "参考视频镜头" }).getByRole("button");
    await expect.poll(() => chips.count(), { timeout: LIMIT }).toBe(ends.length);
    expect(await page.getByText(`已标记 0/${ends.length} 镜`).count()).toBe(1);
    expect(await page.getByText("三色.mp4 · 6.0 秒").count()).toBe(1);

    // The first frame is a real JPEG of the clip's size.
    await frameShown(draft.clip);
    expect(await frameImage().getAttribute("alt")).toBe("第 1 个镜头，0.0 秒");
    expect(named("replacement_frame")[0].args).toMatchObject({ draftId: draft.clip.id, frame: 0 });

    // A box drawn with the mouse is stored in fractions of the picture, with the first track.
    await drawBox(0.2, 0.25, 0.6, 0.9);
    await expect.poll(async () => (await stored(id)).draft!.shots[0].marks.length, { timeout: LIMIT }).toBe(1);
    const [mark] = (await stored(id)).draft!.shots[0].marks;
    expect(mark).toMatchObject({ frame: 0, track: 1, person: 1, automatic: true });
    [0.2, 0.25, 0.6, 0.9].forEach((value, at) => expect(mark.box[at]).toBeCloseTo(value, 1));
    await expect.poll(() => page.getByText(`已标记 1/${ends.length} 镜`).count(), { timeout: LIMIT }).toBe(1);
    expect(await page.locator(".shot-editor-box-label").textContent()).toBe("已框选");
    // A click without a drag draws nothing.
    await drawBox(0.8, 0.1, 0.8, 0.1);
    await page.waitForTimeout(300);
    expect((await stored(id)).draft!.shots[0].marks).toHaveLength(1);

    // Split the first shot at frame 12: the mark on frame 0 stays in the first half.
    await goToFrame(12);
    await frameShown(draft.clip);
    expect(await frameImage().getAttribute("alt")).toBe("第 1 个镜头，0.5 秒");
    await page.getByRole("button", { name: "从此帧分镜" }).click();
    await expect.poll(async () => (await stored(id)).draft!.shots.length, { timeout: LIMIT }).toBe(ends.length + 1);
    const split = (await stored(id)).draft!;
    expect(split.shots.map((shot) => shot.end)).toEqual([12, ...ends]);
    expect(split.shots[0].marks).toHaveLength(1);
    expect(split.shots[1].marks).toEqual([]);
    // Frame 12 now opens the second shot, where a split is not possible.
    expect(await page.getByRole("button", { name: "从此帧分镜" }).isDisabled()).toBe(true);
    expect(await chips.nth(1).getAttribute("aria-pressed")).toBe("true");

    await page.getByRole("button", { name: "与上一镜合并" }).click();
    await expect.poll(async () => (await stored(id)).draft!.shots.length, { timeout: LIMIT }).toBe(ends.length);
    const merged = (await stored(id)).draft!;
    expect(merged.shots.map((shot) => shot.end)).toEqual(ends);
    expect(merged.shots[0].marks).toEqual([mark]);

    // The chip of the first shot goes back to its marked frame.
    await chips.nth(0).click();
    await frameShown(draft.clip);
    expect(await page.locator(".shot-editor-box").count()).toBe(1);
    await page.screenshot({ path: path.join(SCREENSHOT_DIR, "replacement-page--marked.png"), fullPage: true });

    // The project vanishes behind the page's back: the next box cannot be stored.
    sql(`DELETE FROM projects WHERE id = '${id}';`);
    await drawBox(0.65, 0.1, 0.95, 0.6);
    await expect.poll(() => page.getByText("项目有改动尚未保存。").count(), { timeout: LIMIT }).toBe(1);
    // The change stays on screen; the import waits for the draft to be saved.
    expect(await page.locator(".shot-editor-box").count()).toBe(2);
    expect(await page.getByRole("button", { name: "重试保存" }).isEnabled()).toBe(true);
    expect(await page.getByRole("button", { name: "更换视频" }).isDisabled()).toBe(true);
    await page.getByRole("button", { name: "重试保存" }).click();
    await expect.poll(() => page.locator(".replacement-alert").count(), { timeout: LIMIT }).toBe(1);
    expect(await page.getByText("项目有改动尚未保存。").count()).toBe(1);
  });
});
