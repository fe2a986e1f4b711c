// The two video tabs and the act rewrite inside the real workspace page, router, sign-in state and
// command client, with the commands answered in the headless host's wire form: the stored model
// choice, starts and their guards, the job toasts, lost and unreadable jobs, saving a segment, the
// merge's decisions, and the rewrite's resumption and unreadable job.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { VIDEO_GENERATION_FALLBACK } from "../../../lib/api.ts";
import { getSnapshot, resolveConfirm } from "../../../lib/toast.ts";
import { LibraryHarness, Refusal, deferred } from "../../library-harness.tsx";
import {
  ALL_REUSED,
  BATCH_DONE,
  NOTHING_TO_MERGE,
  PROGRESS_UNREADABLE,
  REUSE_HINT,
  REWRITE_POLL_MS,
  REWRITE_UNREADABLE,
  VIDEO_JOB_POLL_MS,
  type VideoSegmentView,
} from "./video-segments-model.ts";
import { shotView } from "./workspace-fixtures.ts";
import type { ShotView } from "./workspace-types.ts";

const PROJECT = "p-1";

function shots(count: number): ShotView[] {
  return Array.from({ length: count }, (_, n) => shotView({ id: "s-" + n, index: n, content: "第" + (n + 1) + "镜" }));
}

function segment(group_index: number, status: string, storage_key: string | null = null, error: string | null = null): VideoSegmentView {
  return { id: "seg-" + group_index, group_index, status, storage_key, error, shot_ids: [] };
}

const page = new LibraryHarness();
let storyboard: ShotView[];
let segments: VideoSegmentView[];
let activeJobs: unknown[];
let jobAnswers: (() => unknown)[];
/** The rewrite's delayed polls, run by hand. */
let rewriteTicks: (() => void)[];

beforeEach(() => {
  page.setUp();
  page.calls = [];
  storyboard = shots(7);
  segments = [];
  activeJobs = [];
  jobAnswers = [];
  rewriteTicks = [];
  const realSetTimeout = globalThis.setTimeout;
  vi.spyOn(globalThis, "setTimeout").mockImplementation(((handler: () => void, delay?: number) => {
    if (delay !== REWRITE_POLL_MS) return realSetTimeout(handler, delay);
    rewriteTicks.push(handler);
    return realSetTimeout(() => undefined, 3_600_000);
  }) as typeof setTimeout);
  page.handlers = {
    get_project: () => ({ id: PROJECT, name: "雨夜", script: "", type: "video", aspect_ratio: "16:9", style_id: "st" }),
    list_shots: () => storyboard,
    list_characters: () => [],
    list_styles: () => [],
    list_active_jobs: () => activeJobs,
    list_video_segments: () => segments,
    list_video_clips: () => [],
    get_job: () => {
      const next = jobAnswers.shift();
      if (!next) throw new Refusal("no answer scripted");
      return next();
    },
  };
});

afterEach(async () => {
  vi.restoreAllMocks();
  await page.tearDown();
});

const q = <T extends Element>(selector: string) => page.container.querySelector<T>(selector);
const all = (selector: string) => Array.from(page.container.querySelectorAll<HTMLElement>(selector));
const batchButton = () => q<HTMLButtonElement>(".video-segments-head button")!;
const regenerate = (n: number) => page.button(`重新生成第 ${n} 段视频`);
const mergeButton = () => q<HTMLButtonElement>(".video-merge-actions .btn-primary")!;

async function openPage(): Promise<void> {
  vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
  await page.open("/projects/workspace?id=" + PROJECT);
  await page.until(() => page.named("list_styles").length === 1);
  await page.settle();
}

async function openTab(label: "视频分段" | "合并导出"): Promise<void> {
  await openPage();
  page.calls = [];
  await page.click(page.button(label));
  await page.settle();
}

/** Lets the video jobs' interval fire once. */
async function tick(): Promise<void> {
  await act(async () => vi.advanceTimersByTime(VIDEO_JOB_POLL_MS));
  await page.settle();
}

describe("the model choice", () => {
  it.each([
    ['{"model":"standard","resolution":"720p"}', "高级版 1080p"],
    ["{}", "标准版 720p"],
    ['{"model":"mini","resolution":"480p"}', "标准版 480p"],
  ])("a stored %s opens as %s and is kept until a start", async (stored, shown) => {
    localStorage.setItem("vexa_video_params:" + PROJECT, stored);
    await openTab("视频分段");
    expect(all(".video-pill[aria-pressed=true]").map((pill) => pill.getAttribute("aria-label"))).toEqual([shown]);
    await page.click(page.button(shown.startsWith("高级版") ? "标准版" : "高级版"));
    expect(localStorage.getItem("vexa_video_params:" + PROJECT)).toBe(stored);
  });

  it("writes the choice when a generation starts", async () => {
    page.handlers.generate_videos = () => ({ id: "job-1", type: "video_generate", status: "pending", total: 2 });
    await openTab("视频分段");
    await page.click(page.button("高级版"));
    await page.click(batchButton());
    expect(localStorage.getItem("vexa_video_params:" + PROJECT)).toBe('{"model":"standard","resolution":"1080p"}');
    expect(page.named("generate_videos")[0].args).toMatchObject({ projectId: PROJECT, model: "standard", resolution: "1080p" });
  });
});

describe("starting and following", () => {
  it("runs single groups side by side, refuses the batch meanwhile, and never starts one group twice", async () => {
    const held = deferred<unknown>();
    page.handlers.regenerate_video_segment = (args) =>
      args.groupIndex === 0 ? held.promise : { id: "job-" + String(args.groupIndex), status: "pending", total: 1, group_index: args.groupIndex };
    await openTab("视频分段");
    await page.click(regenerate(1));
    expect(regenerate(1).disabled).toBe(true);
    expect(regenerate(1).textContent).toBe("生成中…");
    expect(batchButton().disabled).toBe(true);
    await page.click(regenerate(2));
    expect(page.named("regenerate_video_segment").map((call) => [call.args.groupIndex, call.args.shotIds])).toEqual([
      [0, ["s-0", "s-1", "s-2", "s-3", "s-4"]],
      [1, ["s-5", "s-6"]],
    ]);
    // A click that reaches a busy card's button (for instance through the keyboard) starts nothing.
    await act(async () => regenerate(1).dispatchEvent(new MouseEvent("click", { bubbles: true })));
    expect(page.named("regenerate_video_segment")).toHaveLength(2);
    held.resolve({ id: "job-0", status: "pending", total: 1, group_index: 0 });
    await page.settle();
    expect(q(".video-progress-title")?.textContent).toBe("分段生成中 0/2");
  });

  it("hints at reuse when every group is done, and tells a batch that reused everything", async () => {
    segments = [segment(0, "done", "a.mp4"), segment(1, "done", "b.mp4")];
    page.handlers.generate_videos = () => ({ id: "job-1", status: "pending", total: 2 });
    await openTab("视频分段");
    await page.click(batchButton());
    expect(page.toasts()).toEqual([REUSE_HINT]);
    jobAnswers.push(() => ({ id: "job-1", type: "video_generate", status: "done", total: 2, done: 2, failed: 0, results: {} }));
    await tick();
    expect(page.toasts()).toEqual([REUSE_HINT, ALL_REUSED]);
    expect(q(".video-progress-title")?.textContent).toBe("分段完成 2/2");
  });

  it.each([
    ["a batch", null, { "0": { status: "ok" } }, "success", BATCH_DONE],
    ["one group", 1, { "1": { status: "ok" } }, "success", "第 2 段视频生成完成。"],
  ])("ends %s with its toast", async (_case, group, results, type, message) => {
    activeJobs = [{ id: "job-9", type: "video_generate", status: "running", total: 1, done: 0, failed: 0, group_index: group }];
    await openTab("视频分段");
    expect(page.named("list_active_jobs")).toHaveLength(1);
    jobAnswers.push(() => ({ ...(activeJobs[0] as object), status: "done", done: 1, results }));
    await tick();
    expect(page.toasts(type as "success")).toEqual([message]);
  });

  it("ends a job the native core no longer knows as failed, without blaming the content", async () => {
    activeJobs = [{ id: "job-9", type: "video_generate", status: "running", total: 3, done: 1, failed: 0 }];
    await openTab("视频分段");
    expect(batchButton().textContent).toBe("生成中…");
    jobAnswers.push(() => {
      throw new Refusal("任务不存在", "not_found");
    });
    await tick();
    expect(page.toasts("error")).toEqual([VIDEO_GENERATION_FALLBACK]);
    expect(batchButton().textContent).toBe("批量生成");
    await tick();
    expect(page.named("get_job")).toHaveLength(1);
  });

  it("tells unreadable progress once per run of failures", async () => {
    activeJobs = [{ id: "job-9", type: "video_generate", status: "running", total: 3, done: 0, failed: 0 }];
    await openTab("视频分段");
    const failing = () => {
      throw new Refusal("数据库忙", "error");
    };
    const running = () => ({ id: "job-9", type: "video_generate", status: "running", total: 3, done: 1, failed: 0 });
    jobAnswers.push(failing, failing, running, failing);
    for (let n = 0; n < 4; n++) await tick();
    expect(page.toasts()).toEqual([PROGRESS_UNREADABLE, PROGRESS_UNREADABLE]);
    expect(page.named("list_video_segments").length).toBeGreaterThanOrEqual(5);
  });
});

describe("saving a segment", () => {
  it.each([
    ["a chosen folder", "/tmp/out/雨夜-第01段.mp4", ["视频分段已保存到：/tmp/out/雨夜-第01段.mp4"]],
    ["a cancelled folder choice", null, []],
  ])("after %s", async (_case, answer, toasts) => {
    segments = [segment(0, "done", "a.mp4")];
    page.handlers.export_video_segment = () => answer;
    await openTab("视频分段");
    await page.click(page.button("下载第 1 段视频"));
    expect(page.named("export_video_segment").map((call) => call.args)).toEqual([{ projectId: PROJECT, segmentId: "seg-0" }]);
    expect(page.toasts()).toEqual(toasts);
  });
});

describe("merging", () => {
  it("merges five finished segments without asking", async () => {
    segments = [0, 1, 2, 3, 4].map((n) => segment(n, "done", `k${n}.mp4`));
    page.handlers.export_video = () => ({ id: "c", storage_key: "c.mp4", duration: 75, format: "mp4", created_at: "" });
    await openTab("合并导出");
    expect(q(".video-merge-figure")?.textContent).toBe("5 / 5 段已完成");
    await page.click(mergeButton());
    expect(page.named("export_video").map((call) => call.args)).toEqual([{ projectId: PROJECT, allowPartial: false }]);
    expect(q(".video-merge-duration")?.textContent).toBe("约 1 分 15 秒");
    expect(mergeButton().textContent).toBe("重新合并导出");
  });

  it("calls nothing further when the confirmation is declined", async () => {
    segments = [segment(0, "done", "a.mp4"), segment(1, "failed")];
    await openTab("合并导出");
    await page.click(mergeButton());
    expect(getSnapshot().confirm).toMatchObject({ title: "部分分段未完成，仍要合并？", confirmText: "仅合并已完成分段" });
    await act(async () => resolveConfirm(false));
    await page.settle();
    expect(page.named("export_video")).toEqual([]);
  });

  it("refuses when nothing is mergeable after the reload", async () => {
    segments = [segment(0, "done", "a.mp4")];
    await openTab("合并导出");
    segments = [segment(0, "done", " ")];
    await page.click(mergeButton());
    expect(page.toasts("error")).toEqual([NOTHING_TO_MERGE]);
    expect(page.named("export_video")).toEqual([]);
  });
});

describe("the act rewrite", () => {
  it("picks a running rewrite up as 本幕 and fails it after three unreadable reads", async () => {
    activeJobs = [{ id: "rw-1", type: "video_rewrite", status: "running", total: 1, done: 0, failed: 0, group_index: 1, target_shot_ids: ["s-5"] }];
    page.handlers.get_job = () => {
      throw new Refusal("读取任务失败: database is locked");
    };
    await openPage();
    await page.until(() => q(".rewrite-banner-title") !== null);
    expect(q(".rewrite-banner-title")?.textContent).toBe("正在自动改写本幕脚本…");
    for (const run of rewriteTicks.splice(0)) await act(async () => run());
    await page.settle();
    for (const run of rewriteTicks.splice(0)) await act(async () => run());
    await page.settle();
    expect(page.named("get_job")).toHaveLength(3);
    // The third failure ends the rewrite with the native message (a failure without one reads
    // as REWRITE_UNREADABLE, see the model's table).
    expect(q(".rewrite-banner-title")?.textContent).toBe("本幕脚本改写未完成");
    expect(q(".rewrite-banner-text")?.textContent).toBe("读取任务失败: database is locked");
    expect(REWRITE_UNREADABLE).not.toBe("读取任务失败: database is locked");
  });
});
