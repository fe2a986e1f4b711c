// The batch of a long replacement video in Debian's Chromium, against the headless host and the
// cloud stand-in: a 30 s clip made by FFmpeg, imported and prepared through native commands, cut into
// three windows (the first without marks keeps the source footage); the batch starts after the
// confirmation names its total, goes on after the page was left and opened again without paying a
// request twice, a window whose cloud task failed shows its error and a partial result, and its
// retry (confirmed at its own price, under a new request id) completes the assembled result; the
// retry of a finished window whose new task fails shows the failure and keeps the paid part.
import { execFileSync } from "node:child_process";
import { mkdtempSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";

import { afterAll, beforeAll, describe, expect, it } from "vitest";

import type { ImportedClip as Clip } from "../lib/replace-types.ts";

import { answerDialog, cloud, dataDir, host, LIMIT, native, page, signIn, useSignedInBrowser } from "./browser-harness.ts";
import { SCREENSHOT_DIR } from "./headless-host.ts";

interface Segment {
  start: number;
  end: number;
  request?: { id: string; duration: number; price: number } | null;
  task?: { id: string; status: string; error?: string } | null;
  cachedTask?: string | null;
  error?: string | null;
}

interface Draft {
  clip: Clip;
  shots: { end: number; marks: unknown[] }[];
  people: { id?: string; name: string }[];
  depthVersion?: string;
  duration: number;
  task?: { id: string; status: string; localResult?: boolean; resultFrames?: number };
  batch?: { id: string; segments: Segment[]; paused?: boolean };
}

interface Submission {
  client_request_id: string;
  duration: number;
  expected_price: number;
  task_id: string;
}

const FAILURE = "人物遮挡过多，换人失败";
/** A completion delay longer than any test: the stand-in's tasks stay queued until it is lowered. */
const HELD_MS = 3_600_000;
const PRICES = {
  table: [
    { seconds: 5, price: 50 },
    { seconds: 10, price: 100 },
    { seconds: 15, price: 150 },
  ],
  per_second: 10,
};

let media: string;

useSignedInBrowser({ viewport: { width: 1400, height: 1100 } });

beforeAll(() => {
  media = mkdtempSync(path.join(tmpdir(), "drawlark-e2e-batch-"));
  // Three 10 s parts of different patterns, small so the import and the preview stay quick.
  execFileSync("ffmpeg", [
    "-v",
    "error",
    "-filter_complex",
    "testsrc2=size=320x180:rate=24:duration=10[a];mandelbrot=size=320x180:rate=24,trim=duration=10,setpts=PTS-STARTPTS[b];" +
      "smptebars=size=320x180:rate=24:duration=10[c];[a][b][c]concat=n=3:v=1[v]",
    "-f",
    "lavfi",
    "-i",
    "sine=frequency=330:duration=30",
    "-map",
    "[v]",
    "-map",
    "0:a",
    "-c:v",
    "libx264",
    "-pix_fmt",
    "yuv420p",
    "-c:a",
    "aac",
    path.join(media, "long.mp4"),
  ]);
  execFileSync("ffmpeg", ["-v", "error", "-f", "lavfi", "-i", "testsrc2=size=400x400", "-frames:v", "1", path.join(media, "person.jpg")]);
}, LIMIT);

afterAll(() => {
  if (media) rmSync(media, { recursive: true, force: true });
});

const mark = (frame: number) => ({ frame, person: 1, track: 1, automatic: true, box: [0.3, 0.2, 0.7, 0.9] });

/**
 * A replacement project with the clip imported, one person, shots ending at 300, 600 and the clip's
 * end with the last two marked, and the grey preview made for them.
 */
async function longProject(): Promise<{ id: string; draft: Draft }> {
  const project = await native<{ id: string }>("create_project", { body: { name: "长视频换人", type: "replacement" } });
  await answerDialog([path.join(media, "long.mp4")]);
  const clip = await native<Clip>("import_replacement_video", {});
  expect(clip.frames).toBeGreaterThan(600);
  expect(clip.frames).toBeLessThanOrEqual(960);
  const shots = [
    { end: 300, marks: [] },
    { end: 600, marks: [mark(320)] },
    { end: clip.frames, marks: [mark(610)] },
  ];
  let draft: Draft = { clip, shots, people: [], duration: 15 };
  await native("save_replacement_project", { projectId: project.id, draft });
  await answerDialog([path.join(media, "person.jpg")]);
  const people = await native<Draft["people"]>("select_replacement_people", { projectId: project.id, characterIds: null });
  expect(people).toHaveLength(1);
  const operationId = crypto.randomUUID();
  await native("prepare_replacement_video", { draftId: clip.id, shots, personCount: 1, operationId });
  draft = { ...draft, people, depthVersion: operationId };
  await native("save_replacement_project", { projectId: project.id, draft });
  return { id: project.id, draft };
}

async function stored(projectId: string): Promise<Draft> {
  return (await native<{ draft: Draft }>("get_replacement_project", { projectId })).draft;
}

async function submissions(): Promise<Submission[]> {
  return (await cloud.control<{ submissions: Submission[] }>("GET", "/__control/replacement")).submissions;
}

async function openPage(projectId: string): Promise<void> {
  await signIn();
  await page.goto(`${host.origin}/projects/video-replacement?id=${encodeURIComponent(projectId)}`);
  await page.locator(".replacement-segments").waitFor({ timeout: LIMIT });
}

const rows = () => page.locator(".replacement-segment");
const statuses = () => page.locator(".replacement-segment-status").allTextContents();

/** Starts the batch of the open page after its confirmation named `total`; answers the dialog's locator. */
async function startAll(total: number) {
  await page.getByRole("button", { name: /生成成片/ }).click();
  const confirm = page.getByRole("alertdialog");
  await confirm.waitFor({ timeout: LIMIT });
  expect(await confirm.locator(".confirm-message").textContent()).toContain(String(total));
  await confirm.getByRole("button", { name: "开始生成" }).click();
  return confirm;
}

/** The file of the assembled result `resultId` in the host's data folder. */
function resultFile(resultId: string): string {
  const name = `result-${resultId}.mp4`;
  const found = readdirSync(dataDir, { recursive: true, encoding: "utf8" }).filter((entry) => path.basename(entry) === name);
  expect(found).toHaveLength(1);
  return path.join(dataDir, found[0]);
}

/** The frames of the video stream of `file`, counted by FFprobe. */
function countedFrames(file: string): number {
  const out = execFileSync(
    "ffprobe",
    [
      "-v",
      "error",
      "-count_frames",
      "-select_streams",
      "v:0",
      "-show_entries",
      "stream=nb_read_frames",
      "-of",
      "default=nokey=1:noprint_wrappers=1",
      file,
    ],
    { encoding: "utf8" },
  );
  return Number(out.trim());
}

describe("a long video's batch", () => {
  it("runs, resumes after reopening, shows a failed window and completes after its retry", { timeout: 6 * LIMIT }, async () => {
    // The table prices 5, 10 and 15 s; a window of 13 s is priced by the 10 a second beyond it.
    // The tasks stay queued until the test lets them finish, after the page was left and opened
    // again: however slow the machine, the windows are still running when the page looks.
    await cloud.control("POST", "/__control/replacement", { complete_after_ms: HELD_MS, prices: PRICES });
    const { id, draft } = await longProject();
    const lastSeconds = Math.max(5, Math.ceil((draft.clip.frames - 600) / 24));
    // The last window's task fails: scripted by its length before anything is sent, whichever of
    // the two windows the cloud receives first.
    expect(lastSeconds).not.toBe(13);
    await cloud.control("POST", "/__control/replacement", { fail: { error: FAILURE, duration: lastSeconds } });

    await openPage(id);
    expect(await page.locator(".replacement-segments-head").textContent()).toContain("共 3 段");
    expect(await rows().locator(".replacement-segment-name").allTextContents()).toEqual(["第 1 段", "第 2 段", "第 3 段"]);
    expect(await rows().locator(".replacement-segment-length").allTextContents()).toEqual([
      "12.5 秒",
      "12.5 秒",
      ((draft.clip.frames - 600) / 24).toFixed(1) + " 秒",
    ]);
    expect(await statuses()).toEqual(["沿用原片", "待生成", "待生成"]);

    // The start names the total of the two generating windows (13 s and the last one, 10 a second).
    const confirm = await startAll(10 * 13 + 10 * lastSeconds);

    await expect.poll(async () => (await submissions()).length, { timeout: LIMIT, interval: 250 }).toBe(2);
    const first = await submissions();
    const last = first.find((s) => s.duration === lastSeconds)!;
    expect(first.map((s) => s.expected_price).sort((a, b) => a - b)).toEqual([10 * lastSeconds, 130].sort((a, b) => a - b));
    await expect.poll(statuses, { timeout: LIMIT }).toEqual(["沿用原片", "生成中", "生成中"]);

    // Leaving the page keeps the batch unpaused; opening it again goes on with the same requests.
    await page.goto(`${host.origin}/projects?tab=replacement`);
    const left = await stored(id);
    expect(left.batch?.paused).toBeFalsy();
    expect(
      left
        .batch!.segments.filter((s) => s.request)
        .map((s) => s.request!.id)
        .sort(),
    ).toEqual(first.map((s) => s.client_request_id).sort());

    await openPage(id);
    await expect.poll(statuses, { timeout: LIMIT }).toEqual(["沿用原片", "生成中", "生成中"]);
    await cloud.control("POST", "/__control/replacement", { complete_after_ms: 0 });
    await expect.poll(statuses, { timeout: LIMIT, interval: 500 }).toEqual(["沿用原片", "成功", "失败"]);
    expect(await rows().nth(2).locator(".replacement-segment-error").textContent()).toBe(FAILURE);
    expect(await submissions()).toHaveLength(2);
    await expect.poll(async () => (await stored(id)).batch?.paused, { timeout: LIMIT }).toBe(true);
    const partial = await stored(id);
    expect(partial.task).toMatchObject({ status: "completed", localResult: true, resultFrames: 600 });
    expect(partial.batch!.segments[1].cachedTask).toBe(partial.batch!.segments[1].task!.id);
    await expect.poll(() => page.getByText("当前成片包含可用片段。").count(), { timeout: LIMIT }).toBe(1);
    await expectResultPlays(draft.clip.id, partial.task!.id);

    // The retry of the failed window asks at its own price and is sent under a new request id.
    await page.getByRole("button", { name: "重试第 3 段" }).click();
    await confirm.waitFor({ timeout: LIMIT });
    expect(await confirm.locator(".confirm-message").textContent()).toContain(String(10 * lastSeconds));
    await confirm.getByRole("button", { name: "重新生成" }).click();
    await expect.poll(async () => (await submissions()).length, { timeout: LIMIT, interval: 250 }).toBe(3);
    const retried = (await submissions())[2];
    expect(retried.client_request_id).not.toBe(last.client_request_id);
    expect(retried).toMatchObject({ duration: lastSeconds, expected_price: 10 * lastSeconds });

    await expect.poll(statuses, { timeout: LIMIT, interval: 500 }).toEqual(["沿用原片", "成功", "成功"]);
    await expect.poll(async () => (await stored(id)).task?.resultFrames, { timeout: LIMIT }).toBe(draft.clip.frames);
    // The run pauses the batch after its last assembly has been saved.
    await expect.poll(async () => (await stored(id)).batch?.paused, { timeout: LIMIT }).toBe(true);
    const done = await stored(id);
    expect(done.batch!.segments[2]).toMatchObject({ request: { id: retried.client_request_id }, error: null });
    await expect.poll(() => page.getByText("当前成片包含可用片段。").count(), { timeout: LIMIT }).toBe(0);
    await expectResultPlays(draft.clip.id, done.task!.id);
  });

  it("keeps a finished window's part in the result when its retry fails", { timeout: 6 * LIMIT }, async () => {
    await cloud.control("POST", "/__control/replacement", { complete_after_ms: 1_000, prices: PRICES });
    const { id, draft } = await longProject();
    const lastSeconds = Math.max(5, Math.ceil((draft.clip.frames - 600) / 24));
    // The stand-in keeps the submissions of the file's earlier tests.
    const before = (await submissions()).length;

    await openPage(id);
    const confirm = await startAll(10 * 13 + 10 * lastSeconds);
    await expect.poll(statuses, { timeout: LIMIT, interval: 500 }).toEqual(["沿用原片", "成功", "成功"]);
    await expect.poll(async () => (await stored(id)).task?.resultFrames, { timeout: LIMIT }).toBe(draft.clip.frames);
    await expect.poll(async () => (await stored(id)).batch?.paused, { timeout: LIMIT }).toBe(true);
    const done = await stored(id);
    const paid = done.batch!.segments[1].cachedTask!;
    expect(paid).toBe(done.batch!.segments[1].task!.id);
    expect(await submissions()).toHaveLength(before + 2);
    expect(await page.getByText("当前成片包含可用片段。").count()).toBe(0);

    // The retry of the finished second window asks at its own price and its new cloud task fails.
    await cloud.control("POST", "/__control/replacement", { fail: { error: FAILURE } });
    await page.getByRole("button", { name: "重试第 2 段" }).click();
    await confirm.waitFor({ timeout: LIMIT });
    expect(await confirm.locator(".confirm-message").textContent()).toContain("130");
    await confirm.getByRole("button", { name: "重新生成" }).click();
    await expect.poll(async () => (await submissions()).length, { timeout: LIMIT, interval: 250 }).toBe(before + 3);
    const retried = (await submissions())[before + 2];
    expect(retried).toMatchObject({ duration: 13, expected_price: 130 });
    expect(retried.client_request_id).not.toBe(done.batch!.segments[1].request!.id);

    await expect.poll(statuses, { timeout: LIMIT, interval: 500 }).toEqual(["沿用原片", "失败", "成功"]);
    expect(await rows().nth(1).locator(".replacement-segment-error").textContent()).toBe(FAILURE);
    await expect.poll(async () => (await stored(id)).batch?.paused, { timeout: LIMIT }).toBe(true);
    const failed = await stored(id);
    expect(failed.batch!.segments[1]).toMatchObject({
      request: { id: retried.client_request_id },
      task: { id: retried.task_id, status: "failed" },
      cachedTask: paid,
      error: FAILURE,
    });
    expect(failed.batch!.segments[2].cachedTask).toBe(done.batch!.segments[2].cachedTask);
    // The paid part stays in the assembled result: it is as long as the clip.
    expect(failed.task).toMatchObject({ status: "completed", localResult: true, resultFrames: draft.clip.frames });
    expect(countedFrames(resultFile(failed.task!.id))).toBe(draft.clip.frames);
    // Whole, the result is no partial one, though the window shows its failure.
    await expect
      .poll(
        () =>
          rows()
            .getByRole("button", { name: /^重试第/ })
            .count(),
        { timeout: LIMIT },
      )
      .toBe(2);
    expect(await page.getByText("当前成片包含可用片段。").count()).toBe(0);
    await page.locator(".replacement-segments").scrollIntoViewIfNeeded();
    await page.screenshot({ path: path.join(SCREENSHOT_DIR, "replacement-batch--list.png"), fullPage: true });
    await expectResultPlays(draft.clip.id, failed.task!.id);
  });
});

/** The page's result view plays the assembled result `resultId` of the clip. */
async function expectResultPlays(clipId: string, resultId: string): Promise<void> {
  const view = page.getByRole("button", { name: "成片预览" });
  await expect.poll(() => view.isEnabled(), { timeout: LIMIT }).toBe(true);
  await view.click();
  const video = page.locator('video[aria-label="换人成片"]');
  await expect.poll(() => video.getAttribute("src"), { timeout: LIMIT }).toContain(encodeURIComponent(`${clipId}_result-${resultId}.mp4`));
  await video.evaluate(
    (element: HTMLVideoElement) =>
      new Promise<void>((resolve, reject) => {
        if (element.readyState >= 1) resolve();
        element.addEventListener("loadedmetadata", () => resolve(), { once: true });
        element.addEventListener("error", () => reject(new Error("the result could not be read: " + element.error?.code)), { once: true });
      }),
  );
  expect(await video.evaluate((element: HTMLVideoElement) => element.duration)).toBeGreaterThan(0);
}
