// The replacement page in Debian's Chromium, against the headless host and its stand-in model worker:
// a new project offers the import, a closed file dialog changes nothing, an FFmpeg-made clip with
// colour cuts is imported into shots, its frames are real JPEGs shown by the browser, a box drawn
// with the mouse is stored in the project, shots are split and merged, and a save that the native
// core refuses leaves the change on screen with the unsaved line. Marks come back after a reload, a
// full shot takes no further mark, a box over a track's mark takes its place while one apart starts
// another track, another video replaces the marked one only once the user confirms, and the route
// without a project adopts the draft an older front end left in the browser.
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";

import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { answerDialog, dataDir, host, LIMIT, named, native, openSignedIn, page, signIn, sql, userId, useSignedInBrowser } from "./browser-harness.ts";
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
/** A second clip in 4:3: red for 3 s, then green for 2.5 s (132 frames). */
let secondClipPath: string;

/** Encodes colour blocks of `seconds` each, one after another, into an H.264 MP4 at 24 fps. */
function colourClip(file: string, size: string, blocks: { colour: string; seconds: number }[]): void {
  const inputs = blocks.flatMap(({ colour, seconds }) => ["-f", "lavfi", "-i", `color=c=${colour}:s=${size}:r=24:d=${seconds}`]);
  const joined = blocks.map((_, at) => `[${at}:v]`).join("") + `concat=n=${blocks.length}:v=1:a=0[v]`;
  execFileSync(
    "ffmpeg",
    ["-loglevel", "error", "-y", ...inputs, "-filter_complex", joined, "-map", "[v]", "-c:v", "libx264", "-pix_fmt", "yuv420p", file],
    { stdio: "ignore" },
  );
}

beforeAll(() => {
  workDir = mkdtempSync(path.join(tmpdir(), "drawlark-e2e-replacement-"));
  clipPath = path.join(workDir, "三色.mp4");
  colourClip(clipPath, "320x180", [
    { colour: "white", seconds: 2 },
    { colour: "0x102080", seconds: 2 },
    { colour: "0xf0e060", seconds: 2 },
  ]);
  secondClipPath = path.join(workDir, "双色.mp4");
  colourClip(secondClipPath, "320x240", [
    { colour: "0xc03030", seconds: 3 },
    { colour: "0x30c040", seconds: 2.5 },
  ]);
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

/**
 * Drags the mouse over the picture between two points given as fractions of its size; `whileHeld`
 * runs before the button is released.
 */
async function drawBox(x0: number, y0: number, x1: number, y1: number, whileHeld?: () => Promise<void>): Promise<void> {
  const area = (await picture().boundingBox())!;
  await page.mouse.move(area.x + area.width * x0, area.y + area.height * y0);
  await page.mouse.down();
  await page.mouse.move(area.x + area.width * x1, area.y + area.height * y1, { steps: 6 });
  await whileHeld?.();
  await page.mouse.up();
}

/** Moves the frame slider to `frame` with the arrow keys from where it is, as a user does. */
async function goToFrame(frame: number): Promise<void> {
  const slider = page.getByRole("slider", { name: "选择视频画面" });
  await slider.focus();
  const from = Number(await slider.inputValue());
  for (let step = 0; step < Math.abs(frame - from); step += 1) await slider.press(frame > from ? "ArrowRight" : "ArrowLeft");
  expect(await slider.inputValue()).toBe(String(frame));
}

async function importClip(projectId: string): Promise<Draft> {
  await answerDialog([clipPath]);
  await page.getByRole("button", { name: "选择视频" }).click();
  await expect.poll(async () => (await stored(projectId)).draft !== null, { timeout: LIMIT, interval: 500 }).toBe(true);
  return (await stored(projectId)).draft!;
}

const editorRoute = (projectId: string) => "/projects/video-replacement?id=" + encodeURIComponent(projectId);

/** Imports `file` through the host's file dialog straight from the native core, into no project yet. */
async function importedClip(file: string): Promise<Draft["clip"]> {
  await answerDialog([file]);
  return native<Draft["clip"]>("import_replacement_video", {});
}

/** The shots of `clip` as an import makes them: one ending at each cut after the first, then one at its end. */
const shotsOf = (clip: Draft["clip"]): Draft["shots"] => [...clip.cuts.slice(1), clip.frames].map((end) => ({ end, marks: [] }));

/** A mark of the first person as the page draws it, on `frame` and `track`. */
const drawnMark = (frame: number, track: number, box: Mark["box"]): Mark => ({ frame, person: 1, track, automatic: true, box });

/** A new project storing `clip` (imported from clipPath) with `marks` in its first shot. */
async function seededProject(name: string, marks: Mark[] = []): Promise<{ id: string; clip: Draft["clip"] }> {
  const id = await replacementProject(name);
  const clip = await importedClip(clipPath);
  const shots = shotsOf(clip);
  shots[0].marks = marks;
  await native("save_replacement_project", { projectId: id, draft: { clip, shots, people: [], duration: 6 } });
  return { id, clip };
}

/** The folder of an imported clip in the host's data folder. */
const clipFolder = (clipId: string) => path.join(dataDir, "accounts", userId, "video-replacement", clipId);

const chips = () => page.getByRole("group", { name: "参考视频镜头" }).getByRole("button");
const dragged = () => page.locator(".shot-editor-box-drag");
const labels = () => page.locator(".shot-editor-box-label").allTextContents();

/** The boxes on the picture (not the one being dragged): their track and where their style places them, in fractions. */
function shownBoxes(): Promise<{ track: number; box: number[] }[]> {
  return page.locator(".shot-editor-box:not(.shot-editor-box-drag)").evaluateAll((boxes: HTMLElement[]) =>
    boxes.map((element) => {
      const [left, top, width, height] = [element.style.left, element.style.top, element.style.width, element.style.height].map(
        (value) => Number.parseFloat(value) / 100,
      );
      return { track: Number(element.dataset.track), box: [left, top, left + width, top + height] };
    }),
  );
}

/** Expects the boxes on the picture to be the stored `marks`, track for track and place for place. */
async function expectShown(marks: Mark[]): Promise<void> {
  const shown = await shownBoxes();
  expect(shown.map((item) => item.track)).toEqual(marks.map((mark) => mark.track));
  shown.forEach((item, at) => item.box.forEach((value, side) => expect(value).toBeCloseTo(marks[at].box[side], 6)));
}

/** Expects `box` to be the one given in fractions, to within a pixel of the picture. */
function expectNear(box: number[], expected: number[]): void {
  expected.forEach((value, side) => expect(box[side]).toBeCloseTo(value, 2));
}

/** Resolves once the browser has painted twice, so that the page has drawn what the last input changed. */
const painted = () => page.evaluate(() => new Promise<void>((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => resolve()))));

/** The stored marks of shot `index`, once the stored draft answers `ready` for them. */
async function storedMarks(projectId: string, index: number, ready: (marks: Mark[]) => boolean): Promise<Mark[]> {
  await expect.poll(async () => ready((await stored(projectId)).draft!.shots[index].marks), { timeout: LIMIT, interval: 250 }).toBe(true);
  return (await stored(projectId)).draft!.shots[index].marks;
}

describe("the replacement page", () => {
  it("offers the import to a new project, and a closed dialog changes nothing", async () => {
    const id = await replacementProject("空白换人");
    await openSignedIn("/projects/video-replacement?id=" + encodeURIComponent(id));
    await expect.poll(() => page.getByText("选择至少 5 秒的 MP4 或 MOV 视频").count(), { timeout: LIMIT }).toBe(1);
    expect(await page.locator("h1").textContent()).toBe("空白换人");
    await page.screenshot({ path: path.join(SCREENSHOT_DIR, "replacement-page--no-video.png"), fullPage: true });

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
    await expect.poll(() => chips().count(), { timeout: LIMIT }).toBe(ends.length);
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
    expect(await chips().nth(1).getAttribute("aria-pressed")).toBe("true");

    await page.getByRole("button", { name: "与上一镜合并" }).click();
    await expect.poll(async () => (await stored(id)).draft!.shots.length, { timeout: LIMIT }).toBe(ends.length);
    const merged = (await stored(id)).draft!;
    expect(merged.shots.map((shot) => shot.end)).toEqual(ends);
    expect(merged.shots[0].marks).toEqual([mark]);

    // The chip of the first shot goes back to its marked frame.
    await chips().nth(0).click();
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

describe("marking on the replacement page", () => {
  it("keeps the marks over a reload: each box comes back on its frame and the marked count stays", { timeout: 3 * LIMIT }, async () => {
    const { id, clip } = await seededProject("重开换人");
    await openSignedIn(editorRoute(id));
    await frameShown(clip);

    // Two boxes in the first shot (frames 0 and 30), one in the last shot.
    await drawBox(0.2, 0.25, 0.6, 0.9);
    await storedMarks(id, 0, (marks) => marks.length === 1);
    await goToFrame(30);
    await frameShown(clip);
    await drawBox(0.3, 0.1, 0.7, 0.7);
    await storedMarks(id, 0, (marks) => marks.length === 2);
    await chips().nth(2).click();
    await frameShown(clip);
    await drawBox(0.5, 0.2, 0.9, 0.95);
    await storedMarks(id, 2, (marks) => marks.length === 1);
    await expect.poll(() => page.getByText("已标记 2/3 镜").count(), { timeout: LIMIT }).toBe(1);
    const before = (await stored(id)).draft!;
    expect(before.shots[0].marks.map((mark) => [mark.frame, mark.track])).toEqual([
      [0, 1],
      [30, 1],
    ]);
    expectNear(before.shots[0].marks[1].box, [0.3, 0.1, 0.7, 0.7]);
    expectNear(before.shots[2].marks[0].box, [0.5, 0.2, 0.9, 0.95]);
    const saves = named("save_replacement_project").length;

    await openSignedIn(editorRoute(id));
    await frameShown(clip);
    await expect.poll(() => page.getByText("已标记 2/3 镜").count(), { timeout: LIMIT }).toBe(1);
    expect(await frameImage().getAttribute("alt")).toBe("第 1 个镜头，0.0 秒");
    await expectShown([before.shots[0].marks[0]]);
    expect(await page.locator(".shot-editor-frame").allTextContents()).toEqual(["0.0 秒", "1.3 秒"]);
    // Frame 1 has no box; the marked frame 30 has its own.
    await goToFrame(1);
    await frameShown(clip);
    expect(await shownBoxes()).toEqual([]);
    await page.locator(".shot-editor-frame", { hasText: "1.3 秒" }).click();
    await frameShown(clip);
    expect(await frameImage().getAttribute("alt")).toBe("第 1 个镜头，1.3 秒");
    await expectShown([before.shots[0].marks[1]]);
    await chips().nth(2).click();
    await frameShown(clip);
    expect(await frameImage().getAttribute("alt")).toBe(`第 3 个镜头，${(before.shots[1].end / 24).toFixed(1)} 秒`);
    await expectShown(before.shots[2].marks);
    // Opening the project stored nothing.
    expect(named("save_replacement_project")).toHaveLength(saves);
    expect((await stored(id)).draft).toEqual(before);
  });

  it(
    "takes at most 12 marks in a shot: a 13th box is refused, a box over a mark of the frame still replaces it",
    { timeout: 3 * LIMIT },
    async () => {
      // Eleven marks of one track on frames 0..10 of the first shot, stored before the page opens.
      const seeded = Array.from({ length: 11 }, (_, frame) => drawnMark(frame, 1, [0.2 + frame / 100, 0.2, 0.5 + frame / 100, 0.8]));
      const { id, clip } = await seededProject("满镜换人", seeded);
      await openSignedIn(editorRoute(id));
      await frameShown(clip);
      await expectShown([seeded[0]]);
      expect(await page.getByText("已标记 1/3 镜").count()).toBe(1);

      // The twelfth mark, drawn with the mouse on frame 11, fills the shot.
      await goToFrame(11);
      await frameShown(clip);
      await drawBox(0.3, 0.2, 0.6, 0.8);
      const full = await storedMarks(id, 0, (marks) => marks.length === 12);
      expect(full.slice(0, 11)).toEqual(seeded);
      expect(full[11]).toMatchObject({ frame: 11, track: 1 });
      const saves = named("save_replacement_project").length;

      // On a frame without a mark of the full shot no box can be started at all.
      await goToFrame(20);
      await frameShown(clip);
      await drawBox(0.1, 0.1, 0.5, 0.5, async () => {
        await painted();
        expect(await dragged().count()).toBe(0);
      });
      await painted();
      expect(await shownBoxes()).toEqual([]);

      // On frame 11 a box apart from its mark would start a second track: it is dragged, then dropped.
      await goToFrame(11);
      await frameShown(clip);
      await drawBox(0.7, 0.1, 0.95, 0.6, async () => {
        await expect.poll(() => dragged().count(), { timeout: LIMIT }).toBe(1);
      });
      await expect.poll(() => dragged().count(), { timeout: LIMIT }).toBe(0);
      await expectShown([full[11]]);

      // A box over the frame's mark takes its place even in a full shot. Its save is the next one
      // sent, so the refused boxes sent none.
      await drawBox(0.32, 0.22, 0.62, 0.78);
      const replaced = await storedMarks(id, 0, (marks) => marks[11].box[0] > 0.31);
      expect(replaced).toHaveLength(12);
      expect(replaced.slice(0, 11)).toEqual(seeded);
      expect(replaced[11]).toMatchObject({ frame: 11, track: 1, person: 1 });
      expectNear(replaced[11].box, [0.32, 0.22, 0.62, 0.78]);
      expect(named("save_replacement_project")).toHaveLength(saves + 1);
      await expectShown([replaced[11]]);

      // The limit is the shot's: the next shot still takes a box.
      await chips().nth(1).click();
      await frameShown(clip);
      await drawBox(0.2, 0.2, 0.5, 0.9);
      await storedMarks(id, 1, (marks) => marks.length === 1);
      await expect.poll(() => page.getByText("已标记 2/3 镜").count(), { timeout: LIMIT }).toBe(1);
      expect((await stored(id)).draft!.shots[0].marks).toEqual(replaced);
    },
  );

  it("replaces a track's mark with a box drawn over it, and starts a second track with a box apart", { timeout: 3 * LIMIT }, async () => {
    const { id, clip } = await seededProject("双轨换人");
    await openSignedIn(editorRoute(id));
    await frameShown(clip);

    // Table of boxes drawn one after another: where, on which frame, and the first shot's marks after
    // it as [frame, track, left edge].
    type Step = { frame: number; box: Mark["box"]; marks: [number, number, number][]; labels: string[] };
    const steps: Step[] = [
      { frame: 0, box: [0.1, 0.2, 0.4, 0.9], marks: [[0, 1, 0.1]], labels: ["已框选"] },
      // Over the first box (IoU about 0.83): the same track's mark is replaced.
      { frame: 0, box: [0.12, 0.22, 0.42, 0.88], marks: [[0, 1, 0.12]], labels: ["已框选"] },
      // Apart from it: a second track.
      {
        frame: 0,
        box: [0.6, 0.1, 0.9, 0.8],
        marks: [
          [0, 1, 0.12],
          [0, 2, 0.6],
        ],
        labels: ["人物 1", "人物 2"],
      },
      // Over the second track's box: that mark is replaced, the first track's stays.
      {
        frame: 0,
        box: [0.58, 0.12, 0.88, 0.82],
        marks: [
          [0, 1, 0.12],
          [0, 2, 0.58],
        ],
        labels: ["人物 1", "人物 2"],
      },
      // On frame 12, near the second track's box: the second track continues there.
      {
        frame: 12,
        box: [0.55, 0.12, 0.85, 0.8],
        marks: [
          [0, 1, 0.12],
          [0, 2, 0.58],
          [12, 2, 0.55],
        ],
        labels: ["人物 2"],
      },
      // On frame 12, near the first track's box: the first track continues there.
      {
        frame: 12,
        box: [0.14, 0.2, 0.44, 0.9],
        marks: [
          [0, 1, 0.12],
          [0, 2, 0.58],
          [12, 1, 0.14],
          [12, 2, 0.55],
        ],
        labels: ["人物 1", "人物 2"],
      },
    ];
    let frame = 0;
    for (const step of steps) {
      if (step.frame !== frame) {
        await goToFrame(step.frame);
        await frameShown(clip);
        frame = step.frame;
      }
      await drawBox(...step.box);
      const marks = await storedMarks(id, 0, (stored) => {
        const found = stored.map((mark) => [mark.frame, mark.track, Math.round(mark.box[0] * 100) / 100]);
        return JSON.stringify(found) === JSON.stringify(step.marks);
      });
      expect(marks.every((mark) => mark.person === 1 && mark.automatic === true)).toBe(true);
      const drawn = marks.find((mark) => mark.frame === step.frame && Math.abs(mark.box[0] - step.box[0]) < 0.005)!;
      expectNear(drawn.box, step.box);
      await expect.poll(() => labels(), { timeout: LIMIT }).toEqual(step.labels);
      await expectShown(marks.filter((mark) => mark.frame === frame));
    }

    // Back on frame 0, boxes of both tracks are on screen.
    await page.locator(".shot-editor-frame", { hasText: "0.0 秒" }).click();
    await frameShown(clip);
    const marks = (await stored(id)).draft!.shots[0].marks;
    await expectShown(marks.filter((mark) => mark.frame === 0));
    expect(await labels()).toEqual(["人物 1", "人物 2"]);
    await page.screenshot({ path: path.join(SCREENSHOT_DIR, "replacement-page--two-tracks.png"), fullPage: true });
  });
});

describe("the clip of a replacement project", () => {
  it(
    "asks before another video replaces a marked one: 取消 keeps the draft, 更换视频 imports the new clip without marks",
    { timeout: 3 * LIMIT },
    async () => {
      const id = await replacementProject("换片换人");
      await openSignedIn(editorRoute(id));
      await expect.poll(() => page.getByRole("button", { name: "选择视频" }).isEnabled(), { timeout: LIMIT }).toBe(true);
      const first = await importClip(id);
      await frameShown(first.clip);
      await drawBox(0.2, 0.25, 0.6, 0.9);
      await storedMarks(id, 0, (marks) => marks.length === 1);
      const before = await stored(id);
      const imports = named("import_replacement_video").length;
      expect(existsSync(path.join(clipFolder(first.clip.id), "source.mp4"))).toBe(true);

      const question = page.getByRole("alertdialog");
      const replaceButton = page.locator(".replacement-source").getByRole("button", { name: "更换视频" });
      await replaceButton.click();
      await expect.poll(() => question.count(), { timeout: LIMIT }).toBe(1);
      expect(await question.getByRole("heading").textContent()).toBe("更换视频");
      expect(await question.getByText("更换后当前视频的标记、角色和成片将被清除，确定更换？").count()).toBe(1);
      expect(await question.getByRole("button").allTextContents()).toEqual(["取消", "更换视频"]);

      // 取消: the question closes, no file dialog opens, nothing is stored.
      await question.getByRole("button", { name: "取消" }).click();
      await expect.poll(() => question.count(), { timeout: LIMIT }).toBe(0);
      await expect.poll(() => replaceButton.isEnabled(), { timeout: LIMIT }).toBe(true);
      expect(named("import_replacement_video")).toHaveLength(imports);
      expect(await stored(id)).toEqual(before);
      expect(await shownBoxes()).toHaveLength(1);
      expect(await page.getByText("三色.mp4 · 6.0 秒").count()).toBe(1);

      // 更换视频: the file dialog opens and the second clip takes the old one's place, without marks.
      await answerDialog([secondClipPath]);
      await replaceButton.click();
      await expect.poll(() => question.count(), { timeout: LIMIT }).toBe(1);
      await question.getByRole("button", { name: "更换视频" }).click();
      await expect.poll(async () => (await stored(id)).draft!.clip.name, { timeout: LIMIT, interval: 500 }).toBe("双色.mp4");
      expect(named("import_replacement_video")).toHaveLength(imports + 1);
      const after = (await stored(id)).draft!;
      expect(after.clip.id).not.toBe(first.clip.id);
      expect(after.clip).toMatchObject({ frames: 132 });
      expect(after.clip.width * 3).toBe(after.clip.height * 4);
      expect(after.clip.cuts.slice(1).map((cut) => Math.round(cut / 24))).toEqual([3]);
      expect(after.shots).toEqual(shotsOf(after.clip));
      expect(after).toMatchObject({ people: [], duration: 6 });
      await expect.poll(() => page.getByText("双色.mp4 · 5.5 秒").count(), { timeout: LIMIT }).toBe(1);
      expect(await page.getByText(`已标记 0/${after.shots.length} 镜`).count()).toBe(1);
      await frameShown(after.clip);
      expect(await shownBoxes()).toEqual([]);
      // The old clip's folder goes with it.
      await expect.poll(() => existsSync(clipFolder(first.clip.id)), { timeout: LIMIT }).toBe(false);

      // Without marks nothing is lost, so the file dialog opens without a question.
      await answerDialog(null);
      const answered = page.waitForResponse((response) => new URL(response.url()).pathname === "/invoke/import_replacement_video");
      await replaceButton.click();
      expect(await (await answered).json()).toBe(null);
      expect(await question.count()).toBe(0);
      await expect.poll(() => replaceButton.isEnabled(), { timeout: LIMIT }).toBe(true);
      expect((await stored(id)).draft).toEqual(after);
    },
  );

  it("adopts the draft an older front end left in the browser when the route has no project, once", { timeout: 3 * LIMIT }, async () => {
    // The older front end kept its one draft in local storage, marks numbered by person only and
    // the person as a name whose picture is person.jpg beside the clip, which it imported into the
    // data folder as today.
    const clip = await importedClip(clipPath);
    execFileSync(
      "ffmpeg",
      ["-loglevel", "error", "-y", "-f", "lavfi", "-i", "color=c=0xe08040:s=256x256", "-frames:v", "1", path.join(clipFolder(clip.id), "person.jpg")],
      { stdio: "ignore" },
    );
    const shots = shotsOf(clip);
    const legacyBox: Mark["box"] = [0.25, 0.15, 0.55, 0.85];
    shots[0].marks = [{ frame: 12, person: 1, box: legacyBox }];
    const legacy = JSON.stringify({ clip, shots, person: "小王", duration: 6 });
    const key = "vexa_video_replacement_" + userId;
    const leave = () => page.evaluate(([name, text]) => localStorage.setItem(name, text), [key, legacy]);
    const left = () => page.evaluate((name) => localStorage.getItem(name), key);
    const replacementProjects = async () =>
      (await native<{ id: string; type: string }[]>("list_projects", {})).filter((project) => project.type === "replacement");
    const earlier = await replacementProjects();

    await signIn();
    await leave();
    await page.goto(host.origin + "/projects/video-replacement");
    await expect.poll(() => new URL(page.url()).searchParams.get("id"), { timeout: LIMIT }).not.toBeNull();
    const id = new URL(page.url()).searchParams.get("id")!;
    expect(new URL(page.url()).pathname).toBe("/projects/video-replacement");
    expect(named("adopt_replacement_draft")).toHaveLength(1);
    expect(await left()).toBeNull();

    // The project is named after the clip and holds the draft, its person moved into the people.
    const project = await stored(id);
    expect(project.name).toBe("三色");
    expect(project.sourceAvailable).toBe(true);
    expect(project.draft!.clip).toEqual(clip);
    expect(project.draft!.shots.map((shot) => shot.end)).toEqual(shots.map((shot) => shot.end));
    expect(project.draft!.shots[0].marks).toHaveLength(1);
    expect(project.draft!.shots[0].marks[0]).toMatchObject({ frame: 12, person: 1, box: legacyBox });
    expect(project.draft!.shots.slice(1).every((shot) => shot.marks.length === 0)).toBe(true);
    expect(project.draft!.people).toEqual([expect.objectContaining({ name: "小王" })]);
    expect((await replacementProjects()).map((item) => item.id).sort()).toEqual([...earlier.map((item) => item.id), id].sort());

    // The page shows the adopted project with its clip and its box.
    await expect.poll(() => page.locator("h1").textContent(), { timeout: LIMIT }).toBe("三色");
    await expect.poll(() => page.getByText("三色.mp4 · 6.0 秒").count(), { timeout: LIMIT }).toBe(1);
    expect(await page.getByText(`已标记 1/${shots.length} 镜`).count()).toBe(1);
    await chips().nth(0).click();
    await frameShown(clip);
    expect(await frameImage().getAttribute("alt")).toBe("第 1 个镜头，0.5 秒");
    await expectShown([{ ...project.draft!.shots[0].marks[0], track: 1 }]);
    expect(await labels()).toEqual(["小王"]);

    // The same draft left once more leads to the same project rather than a second one.
    await leave();
    await page.goto(host.origin + "/projects/video-replacement");
    await expect.poll(() => new URL(page.url()).searchParams.get("id"), { timeout: LIMIT }).toBe(id);
    expect(await left()).toBeNull();
    expect(await replacementProjects()).toHaveLength(earlier.length + 1);

    // With nothing left behind, the route leads to the replacement projects.
    await page.goto(host.origin + "/projects/video-replacement");
    await expect.poll(() => new URL(page.url()).pathname + new URL(page.url()).search, { timeout: LIMIT }).toBe("/projects?tab=replacement");
    expect(named("adopt_replacement_draft")).toHaveLength(2);
  });
});
