// The rules of the comic image and export tabs: the job card's texts and bar, the batch errors of
// the cards, the job poller, the preview's pictures, the upload size check and the export calls.
import { describe, expect, it } from "vitest";

import {
  EXPORT_TEMPLATES,
  MAX_UPLOAD_BYTES,
  clampPreview,
  exportCall,
  jobBarWidth,
  jobCardState,
  jobCardSubtitle,
  jobCardTitle,
  jobFailedSuffix,
  jobPercent,
  pollJob,
  previewEntries,
  runningBatch,
  shotBatchError,
  snapshotOf,
  startingSnapshot,
  statusPill,
  uploadTooLarge,
  withReportedImage,
  withSelected,
  withoutResult,
  type BatchSnapshot,
} from "./comic-images-model.ts";
import type { Job, ShotImageView, ShotView } from "./workspace-types.ts";

function snap(status: string, total: number, done: number, failed: number): BatchSnapshot {
  return { id: "job-1", status, total, done, failed };
}

describe("the job card", () => {
  it.each([
    // status, total, done, failed, title, suffix, subtitle, percent, bar width, colour state
    ["running", 0, 0, 0, "生成中 0/0", null, "进行中，请稍候", 0, 0, "running"],
    ["pending", 4, 0, 0, "生成中 0/4", null, "进行中，请稍候", 0, 0, "running"],
    ["running", 3, 1, 0, "生成中 1/3", null, "进行中，请稍候", 33, 100 / 3, "running"],
    ["running", 3, 2, 1, "生成中 2/3", "· 失败 1", "进行中，请稍候", 67, 200 / 3, "running"],
    ["done", 5, 3, 2, "已完成 3/5", "· 失败 2", "部分失败，具体原因见下方分镜", 60, 60, "done"],
    ["done", 0, 0, 0, "已完成 0/0", null, "已全部完成", 0, 0, "done"],
    ["done", 8, 8, 0, "已完成 8/8", null, "已全部完成", 100, 100, "done"],
    ["failed", 5, 0, 5, "失败 5", null, "部分失败，具体原因见下方分镜", 0, 0, "failed"],
    ["failed", 2, 0, 0, "失败 0", null, "已全部完成", 0, 0, "failed"],
  ] as const)("%s with %i shots, %i done and %i failed reads %s", (status, total, done, failed, title, suffix, subtitle, percent, width, state) => {
    const snapshot = snap(status, total, done, failed);
    expect(jobCardTitle(snapshot)).toBe(title);
    expect(jobFailedSuffix(snapshot)).toBe(suffix);
    expect(jobCardSubtitle(snapshot)).toBe(subtitle);
    expect(jobPercent(snapshot)).toBe(percent);
    expect(jobBarWidth(snapshot)).toBeCloseTo(width, 10);
    expect(jobCardState(snapshot)).toBe(state);
  });

  it("starts at 生成中 0/0 before the first answer", () => {
    const snapshot = startingSnapshot("job-9");
    expect(snapshot).toEqual({ id: "job-9", status: "running", total: 0, done: 0, failed: 0 });
    expect(jobCardTitle(snapshot)).toBe("生成中 0/0");
    expect(jobPercent(snapshot)).toBe(0);
  });

  it("keeps the counts and results of an answer, missing counts read as 0", () => {
    const job = { id: "j", type: "batch_generate", status: "running", results: { s1: { status: "error", error: "x" } } };
    expect(snapshotOf(job as unknown as Job)).toEqual({
      id: "j",
      status: "running",
      total: 0,
      done: 0,
      failed: 0,
      results: { s1: { status: "error", error: "x" } },
    });
  });
});

describe("the batch errors of the cards", () => {
  const snapshot: BatchSnapshot = {
    ...snap("done", 4, 2, 2),
    results: {
      ok: { status: "ok" },
      failed: { status: "error", error: "  内容违规  " },
      silent: { status: "error", error: null },
      other: { status: "ok", error: "" },
    },
  };

  it.each([
    ["ok", null],
    ["failed", "内容违规"],
    ["silent", ""],
    ["other", null],
    ["missing", null],
  ])("shot %s shows %j", (shotId, expected) => {
    expect(shotBatchError(snapshot, shotId)).toBe(expected);
  });

  it("shows nothing without a snapshot or results", () => {
    expect(shotBatchError(null, "failed")).toBeNull();
    expect(shotBatchError(snap("running", 0, 0, 0), "failed")).toBeNull();
  });

  it("drops one shot's result and keeps the rest and the counts", () => {
    const next = withoutResult(snapshot, "failed")!;
    expect(Object.keys(next.results!)).toEqual(["ok", "silent", "other"]);
    expect(jobCardTitle(next)).toBe("已完成 2/4");
    expect(jobFailedSuffix(next)).toBe("· 失败 2");
    // Nothing to drop: the very same snapshot, so nothing re-renders.
    expect(withoutResult(snapshot, "missing")).toBe(snapshot);
    expect(withoutResult(null, "failed")).toBeNull();
  });

  it.each([
    [
      [
        { id: "a", type: "split" },
        { id: "b", type: "batch_generate" },
      ],
      "b",
    ],
    [[{ id: "a", type: "split" }], null],
    [[], null],
    [null, null],
    ["nonsense", null],
  ])("finds the batch among the active jobs %j", (jobs, id) => {
    expect(runningBatch(jobs)?.id ?? null).toBe(id);
  });
});

/** A poller driven by hand: `tick()` fires the interval, `answer` settles the call under way. */
function manualPoll() {
  const calls: { resolve(job: Job): void; reject(failure: unknown): void }[] = [];
  const events: string[] = [];
  let tick: () => void = () => {};
  let cancelled = 0;
  const stop = pollJob({
    fetchJob: () =>
      new Promise<Job>((resolve, reject) => {
        calls.push({ resolve, reject });
      }),
    onSnapshot: (job) => events.push("snapshot " + job.status + " " + job.done),
    onEnd: (job) => events.push("end " + job.status),
    onFailure: (failure) => events.push("failure " + String(failure)),
    every: (fire) => {
      tick = fire;
      return () => {
        cancelled += 1;
      };
    },
  });
  const job = (status: string, done: number): Job => ({ id: "j", type: "batch_generate", status, total: 5, done, failed: 0 });
  const flush = () => new Promise((resolve) => setTimeout(resolve, 0));
  return { calls, events, tick: () => tick(), stop, job, flush, cancelled: () => cancelled };
}

describe("polling a job", () => {
  it("skips a tick while the previous call is under way, so the end is reported once", async () => {
    const poll = manualPoll();
    poll.tick();
    poll.tick();
    poll.tick();
    expect(poll.calls).toHaveLength(1);
    poll.calls[0].resolve(poll.job("running", 2));
    await poll.flush();
    poll.tick();
    poll.tick();
    expect(poll.calls).toHaveLength(2);
    poll.calls[1].resolve(poll.job("done", 5));
    await poll.flush();
    poll.tick();
    expect(poll.calls).toHaveLength(2);
    expect(poll.events).toEqual(["snapshot running 2", "snapshot done 5", "end done"]);
    expect(poll.cancelled()).toBe(1);
  });

  it.each(["done", "failed"])("stops at %s", async (status) => {
    const poll = manualPoll();
    poll.tick();
    poll.calls[0].resolve(poll.job(status, 1));
    await poll.flush();
    expect(poll.events).toEqual([`snapshot ${status} 1`, `end ${status}`]);
    expect(poll.cancelled()).toBe(1);
  });

  it("stops and reports a failed call", async () => {
    const poll = manualPoll();
    poll.tick();
    poll.calls[0].reject("断网");
    await poll.flush();
    poll.tick();
    expect(poll.calls).toHaveLength(1);
    expect(poll.events).toEqual(["failure 断网"]);
  });

  it("reports nothing once stopped, not even the answer already under way", async () => {
    const poll = manualPoll();
    poll.tick();
    poll.stop();
    poll.stop();
    poll.calls[0].resolve(poll.job("done", 5));
    await poll.flush();
    poll.tick();
    expect(poll.calls).toHaveLength(1);
    expect(poll.events).toEqual([]);
    expect(poll.cancelled()).toBe(1);
  });
});

function image(id: string, selected = false): ShotImageView {
  return { id, shot_id: "s", storage_key: id.padEnd(32, "0") + ".png", is_selected: selected, created_at: "" };
}

describe("the preview", () => {
  const history = [image("a", true), image("b"), image("c")];

  it.each([
    ["the open history, in its order", history, "sel.png", history.map((entry) => entry.storage_key)],
    ["the chosen image when the history is closed", null, "sel.png", ["sel.png"]],
    ["the chosen image when the history is empty", [], "sel.png", ["sel.png"]],
    ["nothing without either", null, null, []],
    ["nothing for an empty history and no image", [], null, []],
  ] as const)("shows %s", (_label, open, selected, keys) => {
    const entries = previewEntries(open, selected);
    expect(entries.map((entry) => entry.key)).toEqual(keys);
    expect(entries.every((entry) => (open && open.length > 0 ? entry.image !== null : entry.image === null))).toBe(true);
  });

  it.each([
    [null, 3, null],
    [0, 3, 0],
    [2, 3, 2],
    [5, 3, 2],
    [1, 1, 0],
    [0, 0, null],
  ])("holds the position %j among %i images at %j", (position, count, expected) => {
    expect(clampPreview(position, count)).toBe(expected);
  });

  it("marks only the chosen image as selected", () => {
    const next = withSelected(history, "c");
    expect(next.map((entry) => entry.is_selected)).toEqual([false, false, true]);
    // An image whose mark stays is the same object.
    expect(next[1]).toBe(history[1]);
  });
});

describe("uploads", () => {
  it.each([
    [0, false],
    [1, false],
    [10 * 1024 * 1024 - 1, false],
    [10_485_760, false],
    [10_485_761, true],
    [11 * 1024 * 1024, true],
  ])("a file of %i bytes is refused: %s", (size, refused) => {
    expect(MAX_UPLOAD_BYTES).toBe(10_485_760);
    expect(uploadTooLarge(size)).toBe(refused);
  });
});

describe("a card's new image", () => {
  const shot = (id: string, key: string | null, count: number): ShotView =>
    ({ id, index: 0, content: "", status: "pending", selected_image_storage_key: key, image_count: count }) as ShotView;

  it("changes only its shot, which then reads 已出图", () => {
    const shots = [shot("a", null, 0), shot("b", null, 0)];
    const next = withReportedImage(shots, "b", "k.png", 1);
    expect(next[0]).toBe(shots[0]);
    expect(next[1]).toMatchObject({ selected_image_storage_key: "k.png", image_count: 1, status: "generated" });
    expect(statusPill(next[1])).toBe("已出图");
    expect(statusPill(next[0])).toBe("待生成");
  });

  it("reads 已出图 for any shot with a chosen image, an upload stored as replaced included", () => {
    const uploaded: ShotView = { ...shot("a", "u.png", 1), status: "replaced" };
    const unchosen: ShotView = { ...shot("a", null, 2), status: "generated" };
    expect(statusPill(uploaded)).toBe("已出图");
    expect(statusPill(unchosen)).toBe("待生成");
  });
});

describe("export", () => {
  it("offers the three templates in order", () => {
    expect(EXPORT_TEMPLATES.map((entry) => [entry.key, entry.name, entry.description])).toEqual([
      ["zip", "ZIP 打包", "按分镜序号自动重命名（01、02…），逐张原图"],
      ["strip", "单列条漫", "所有分镜纵向拼接成一张长图"],
      ["staircase", "双列阶梯", "所有分镜分两列，右列下移半张形成错位阶梯"],
    ]);
  });

  it.each([
    ["zip", "export_zip", { projectId: "p" }],
    ["strip", "export_comic_strip", { projectId: "p", mode: "strip" }],
    ["staircase", "export_comic_strip", { projectId: "p", mode: "staircase" }],
  ] as const)("%s calls %s", (key, name, args) => {
    expect(exportCall(key, "p")).toEqual({ name, args });
  });
});
