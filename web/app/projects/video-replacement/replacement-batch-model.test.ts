// The pure rules of a batch: waiting and cached segments, a run's first queue, row statuses and
// texts, prices and the new batch of a plan, assembly keys, how poll failures are read, resumption.
import { describe, expect, it } from "vitest";

import { ApiError, VIDEO_GENERATION_FAILURE } from "../../../lib/api.ts";
import { planReplacementSegments } from "../../../lib/replace.ts";
import type { PlannedSegment, ProjectDraft, ReplacementBatch, ReplacementSegment } from "../../../lib/replace-types.ts";
import {
  SEGMENT_UNFINISHED_TEXT,
  assemblyKey,
  assemblyTasks,
  createBatch,
  isCachedSegment,
  isPartialResult,
  isTransientPollFailure,
  isWaitingSegment,
  offersRetry,
  planPrices,
  pollDelay,
  resumeMode,
  retryRequest,
  runQueue,
  sameTaskId,
  segmentFailureMessage,
  segmentFailureText,
  segmentSecondsText,
  segmentStatus,
  withSegment,
  without,
} from "./replacement-batch-model.ts";

const T1 = "6f1c2a9e-0b3d-4e5f-8a7b-1c2d3e4f5a6b";
const T2 = "7a2d3b0f-1c4e-4f60-9b8c-2d3e4f5a6b7c";
const REQUEST = { id: "3d0f9a2b-5c6e-4a7b-8c9d-0e1f2a3b4c5d", duration: 15, price: 150 };

function seg(fields: Partial<ReplacementSegment> = {}): ReplacementSegment {
  return { start: 0, end: 360, request: REQUEST, ...fields };
}

function draftWith(batch: ReplacementBatch | undefined, extra: Partial<ProjectDraft> = {}): ProjectDraft {
  return {
    clip: { id: "c", name: "a.mp4", frames: 800, width: 64, height: 36, cuts: [0] },
    shots: [{ end: 800, marks: [] }],
    people: [],
    duration: 15,
    ...(batch ? { batch } : {}),
    ...extra,
  };
}

describe("waiting and cached segments", () => {
  it.each<[string, ReplacementSegment, boolean, boolean]>([
    ["a new request", seg(), true, false],
    ["a submitted, running task", seg({ task: { id: T1, status: "queued" } }), true, false],
    ["no request (source footage)", seg({ request: null }), false, false],
    ["an error", seg({ error: "坏了" }), false, false],
    ["a failed task", seg({ task: { id: T1, status: "failed" } }), false, false],
    ["its task cached", seg({ task: { id: T1, status: "completed" }, cachedTask: T1 }), false, true],
    ["its task cached, other case", seg({ task: { id: T1.toUpperCase(), status: "completed" }, cachedTask: T1 }), false, true],
    ["an older part cached, a new task running", seg({ task: { id: T2, status: "queued" }, cachedTask: T1 }), true, false],
    ["a cached part without a task", seg({ cachedTask: T1 }), true, false],
  ])("%s", (_, segment, waiting, cached) => {
    expect(isWaitingSegment(segment)).toBe(waiting);
    expect(isCachedSegment(segment)).toBe(cached);
  });

  it("compares UUIDs in their normal form and other texts exactly", () => {
    expect(sameTaskId(T1, "{" + T1.toUpperCase() + "}")).toBe(true);
    expect(sameTaskId(T1, T2)).toBe(false);
    expect(sameTaskId("abc", "abc")).toBe(true);
    expect(sameTaskId("abc", "ABC")).toBe(false);
    expect(sameTaskId(null, null)).toBe(false);
  });
});

describe("the queue of a run", () => {
  const batch: ReplacementBatch = {
    id: "b",
    segments: [
      seg(),
      seg({ request: null }),
      seg({ error: "x" }),
      seg({ task: { id: T1, status: "queued" } }),
      seg({ task: { id: T1, status: "completed" }, cachedTask: T1 }),
      seg({ task: { id: T2, status: "failed" } }),
      seg(),
    ],
  };

  it.each<["waiting" | "none" | number, { index: number; retry: boolean }[]]>([
    [
      "waiting",
      [
        { index: 0, retry: false },
        { index: 3, retry: false },
        { index: 6, retry: false },
      ],
    ],
    ["none", []],
    [4, [{ index: 4, retry: true }]],
  ])("%s", (which, queue) => {
    expect(runQueue(batch, which)).toEqual(queue);
  });
});

describe("rows of the segment list", () => {
  const generating: PlannedSegment = { start: 360, end: 697, generate: true };
  const kept: PlannedSegment = { start: 0, end: 360, generate: false };

  it.each<[string, PlannedSegment, ReplacementSegment | undefined, boolean, string]>([
    ["a window without marks", kept, seg({ request: null }), false, "沿用原片"],
    ["a window without marks, even active", kept, undefined, true, "沿用原片"],
    ["in flight or queued", generating, seg({ error: "x" }), true, "生成中"],
    ["with an error", generating, seg({ error: "x", cachedTask: T1 }), false, "失败"],
    ["with a failed task", generating, seg({ task: { id: T1, status: "failed" } }), false, "失败"],
    ["cached", generating, seg({ task: { id: T1, status: "completed" }, cachedTask: T1 }), false, "成功"],
    ["submitted, not running now", generating, seg({ task: { id: T1, status: "queued" } }), false, "待生成"],
    ["before any batch", generating, undefined, false, "待生成"],
  ])("%s", (_, planned, segment, active, status) => {
    expect(segmentStatus(planned, segment, active)).toBe(status);
  });

  it("shows the length with one decimal", () => {
    expect(segmentSecondsText(generating)).toBe("14.0");
    expect(segmentSecondsText({ start: 0, end: 100 })).toBe("4.2");
  });

  it.each<[string, ReplacementSegment, string]>([
    ["the segment's error", seg({ error: "上传失败", task: { id: T1, status: "failed", error: "别的" } }), "上传失败"],
    ["the task's error", seg({ task: { id: T1, status: "failed", error: "任务超时" } }), "任务超时"],
    [
      "a content refusal in either text",
      seg({ error: "生成失败，请重试。", task: { id: T1, status: "failed", error: "OutputVideoSensitiveContentDetected" } }),
      VIDEO_GENERATION_FAILURE,
    ],
  ])("a failed row shows %s", (_, segment, text) => {
    expect(segmentFailureText(segment)).toBe(text);
  });

  it.each<[string, ReplacementSegment | undefined, boolean, boolean, boolean]>([
    ["failed", seg({ error: "x" }), false, false, true],
    ["failed task", seg({ task: { id: T1, status: "failed" } }), false, false, true],
    ["cached", seg({ cachedTask: T1 }), false, false, true],
    ["waiting in a paused batch", seg(), false, true, true],
    ["waiting in a running batch", seg(), false, false, false],
    ["active", seg({ error: "x" }), true, true, false],
    ["without request", seg({ request: null, error: "x" }), false, true, false],
    ["no segment", undefined, false, true, false],
  ])("retry offered when %s: %s", (_, segment, active, paused, offered) => {
    expect(offersRetry(segment, active, paused)).toBe(offered);
  });
});

describe("a new batch from the plan", () => {
  // Shots of 300, 300 (marked) and 200 frames: [0, 300) keeps the source, [300, 600) and [600, 800).
  const shots = [
    { end: 300, marks: [] },
    { end: 600, marks: [{ frame: 310, box: [0, 0, 0.5, 0.5] as [number, number, number, number] }] },
    { end: 800, marks: [{ frame: 700, box: [0, 0, 0.5, 0.5] as [number, number, number, number] }] },
  ];
  const plan = planReplacementSegments(shots);
  const table: Record<number, number> = { 5: 50, 9: 90, 13: 130 };

  it("prices the generating windows and sums them", () => {
    expect(plan.map((p) => [p.start, p.end, p.generate])).toEqual([
      [0, 300, false],
      [300, 600, true],
      [600, 800, true],
    ]);
    expect(planPrices(plan, (seconds) => table[seconds] ?? null)).toEqual({ prices: [null, 130, 90], total: 220, generating: 2 });
  });

  it("has no total while one price is unknown", () => {
    expect(planPrices(plan, (seconds) => (seconds === 9 ? null : 1)).total).toBeNull();
  });

  it("gives every generating window a request with its own id, duration and confirmed price", () => {
    let n = 0;
    const batch = createBatch(plan, [null, 130, 90], () => "id-" + n++);
    expect(batch).toEqual({
      id: "id-0",
      segments: [
        { start: 0, end: 300, request: null },
        { start: 300, end: 600, request: { id: "id-1", duration: 13, price: 130 } },
        { start: 600, end: 800, request: { id: "id-2", duration: 9, price: 90 } },
      ],
    });
  });

  it("refuses a generating window without a price", () => {
    expect(() => createBatch(plan, [null, 130, null], () => "x")).toThrow(ApiError);
  });

  it("a retry takes a new id and the given price, else the old one", () => {
    expect(retryRequest(REQUEST, 120, () => "new")).toEqual({ id: "new", duration: 15, price: 120 });
    expect(retryRequest(REQUEST, null, () => "new")).toEqual({ id: "new", duration: 15, price: 150 });
  });
});

describe("assembly", () => {
  it("takes every segment's cached part in order, null for the others", () => {
    const batch: ReplacementBatch = { id: "b", segments: [seg({ request: null }), seg({ cachedTask: T1 }), seg({ error: "x" })] };
    const tasks = assemblyTasks(batch);
    expect(tasks).toEqual([null, T1, null]);
    expect(assemblyKey(tasks)).toBe("," + T1 + ",");
    expect(assemblyKey([T1, null])).not.toBe(assemblyKey([null, T1]));
  });
});

describe("draft changes", () => {
  it("changes one segment of the batch and nothing else", () => {
    const draft = draftWith({ id: "b", segments: [seg(), seg({ start: 360, end: 800 })] }, { depthVersion: "v" });
    const next = withSegment(draft, 1, { error: "x" });
    expect(next.batch!.segments[1]).toEqual({ ...draft.batch!.segments[1], error: "x" });
    expect(next.batch!.segments[0]).toBe(draft.batch!.segments[0]);
    expect(next.depthVersion).toBe("v");
    expect(draft.batch!.segments[1].error).toBeUndefined();
    expect(withSegment(draft, 5, { error: "x" })).toBe(draft);
  });

  it("leaves a removed key out", () => {
    const draft = draftWith(undefined, { task: { id: T1, status: "completed" } });
    expect("task" in without(draft, "task")).toBe(false);
    expect(draft.task).toBeDefined();
  });
});

describe("polling failures", () => {
  it.each<[string, unknown, boolean]>([
    ["no connection", new TypeError("Failed to fetch"), true],
    ["a time-out", new ApiError(408, "查询生成进度超时，请稍后重试。"), true],
    ["too many requests", new ApiError(429, "slow down"), true],
    ["a server fault", new ApiError(502, "bad gateway"), true],
    ["not found", new ApiError(404, "no task"), false],
    ["refused", new ApiError(403, "forbidden"), false],
  ])("%s is tried again: %s", (_, failure, transient) => {
    expect(isTransientPollFailure(failure)).toBe(transient);
  });

  it("waits 5 s more for every failure in a row", () => {
    expect([0, 1, 2].map(pollDelay)).toEqual([5_000, 10_000, 15_000]);
  });

  it.each<[string, unknown, string | null]>([
    ["a dropped answer", new ApiError(0, "", "cancelled"), null],
    ["an error with a message", new ApiError(0, "预览已过期", "replacement_preview_outdated"), "预览已过期"],
    ["an error without a message", new ApiError(500, ""), SEGMENT_UNFINISHED_TEXT],
    ["something else", new TypeError("Failed to fetch"), SEGMENT_UNFINISHED_TEXT],
  ])("%s is stored as %s", (_, failure, message) => {
    expect(segmentFailureMessage(failure)).toBe(message);
  });
});

describe("resumption and the partial result", () => {
  it.each<[string, ProjectDraft, "waiting" | "none" | null]>([
    ["no batch", draftWith(undefined), null],
    ["a batch under way", draftWith({ id: "b", segments: [seg()] }), "waiting"],
    ["a paused batch with a cached part and no result", draftWith({ id: "b", paused: true, segments: [seg({ cachedTask: T1 })] }), "none"],
    [
      "a paused batch with its result",
      draftWith({ id: "b", paused: true, segments: [seg({ cachedTask: T1 })] }, { task: { id: T2, status: "completed" } }),
      null,
    ],
    ["a paused batch with nothing cached", draftWith({ id: "b", paused: true, segments: [seg({ error: "x" })] }), null],
  ])("%s", (_, draft, mode) => {
    expect(resumeMode(draft)).toBe(mode);
  });

  it.each<[string, ProjectDraft, boolean]>([
    ["shorter than the video", draftWith({ id: "b", segments: [] }, { task: { id: T1, status: "completed", resultFrames: 440 } }), true],
    ["as long as the video", draftWith({ id: "b", segments: [] }, { task: { id: T1, status: "completed", resultFrames: 800 } }), false],
    [
      "as long as the video, a window's retry failed after its part was cached",
      draftWith(
        { id: "b", paused: true, segments: [seg({ task: { id: T2, status: "failed" }, cachedTask: T1, error: "人物遮挡过多" })] },
        { task: { id: T1, status: "completed", resultFrames: 800 } },
      ),
      false,
    ],
    [
      "as long as the video, its windows cached",
      draftWith(
        { id: "b", paused: true, segments: [seg({ task: { id: T1, status: "completed" }, cachedTask: T1 })] },
        { task: { id: T2, status: "completed", resultFrames: 800 } },
      ),
      false,
    ],
    ["without a batch", draftWith(undefined, { task: { id: T1, status: "completed", resultFrames: 440 } }), false],
    ["not completed", draftWith({ id: "b", segments: [] }, { task: { id: T1, status: "queued", resultFrames: 440 } }), false],
  ])("a result %s", (_, draft, partial) => {
    expect(isPartialResult(draft)).toBe(partial);
  });
});
