// A batch run against a page core kept in memory, with the command client's invokeCmd and
// cloudFetch answered by a small cloud in this file and the clock faked: the 10-segment limit, retries
// queued during a run, leaving the page, failed segments, poll failures and their pauses, requests
// the cloud already knows, the shared depth preview and the assemblies.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { ApiError, cloudFetch, invokeCmd } from "../../../lib/api.ts";
import type { ProjectDraft, ReplacementBatch, ReplacementSegment } from "../../../lib/replace-types.ts";
import type { ReplacementPageCore } from "./page-contract.ts";
import { TASK_FAILED_TEXT } from "./replacement-batch-model.ts";
import { runReplacementBatch, type BatchEnv } from "./replacement-batch-run.ts";

vi.mock("../../../lib/api.ts", async (original) => ({
  ...(await original<typeof import("../../../lib/api.ts")>()),
  invokeCmd: vi.fn(),
  cloudFetch: vi.fn(),
  cloudToken: () => ({ token: "tok" }),
}));

const PROJECT = "p-1";
let ids = 0;
function uuid(): string {
  ids += 1;
  return "00000000-0000-4000-8000-" + String(ids).padStart(12, "0");
}

/** The cloud: requests by id, tasks by id, and scripted failures of the next queries of a path. */
interface Cloud {
  requests: Map<string, string>;
  tasks: Map<string, { status: string; error?: string }>;
  failures: Map<string, unknown[]>;
  submissions: { requestId: string; expectedPrice: number; taskId: string }[];
  cached: number[];
  assemblies: (string | null)[][];
  assembling: number;
  overlapped: boolean;
  /** A failure of the next submission of a request id. */
  refuse: Map<string, unknown>;
}

let cloud: Cloud;
let latest: ProjectDraft | null;
let saved: ProjectDraft[];
let mounted: boolean;
let active: number[][];
let enqueue: ((index: number) => void) | null;
let confirmed: Map<number, number>;
let confirms: { title: string; message: string }[];
let confirmAnswer: boolean;
let prices: Record<number, number>;
let depthCalls: number;
let mergeFailed: boolean[];

function core(): ReplacementPageCore {
  return {
    projectId: PROJECT,
    latest: () => latest,
    mounted: () => mounted,
    stale: () => !mounted,
    saveDraft: async (draft: ProjectDraft) => {
      latest = draft;
      saved.push(draft);
    },
  } as Partial<ReplacementPageCore> as ReplacementPageCore;
}

function env(): BatchEnv {
  return {
    core: core(),
    prepareDepth: async (draft) => {
      depthCalls += 1;
      await new Promise((resolve) => setTimeout(resolve, 1_000));
      const next = { ...latest!, depthVersion: "depth-" + depthCalls };
      void draft;
      latest = next;
      saved.push(next);
      return next;
    },
    priceFor: (seconds) => prices[seconds] ?? null,
    confirm: async (request) => {
      confirms.push({ title: request.title, message: request.message });
      return confirmAnswer;
    },
    newId: uuid,
    onActive: (indexes) => active.push(indexes),
    onEnqueue: (fn) => {
      enqueue = fn;
    },
    onMergeFailed: (failed) => mergeFailed.push(failed),
    takeConfirmedPrice: (index) => {
      const price = confirmed.get(index);
      confirmed.delete(index);
      return price;
    },
  };
}

function segments(count: number, fields: Partial<ReplacementSegment> = {}): ReplacementSegment[] {
  return Array.from({ length: count }, (_, i) => ({
    start: i * 360,
    end: (i + 1) * 360,
    request: { id: uuid(), duration: 15, price: 150 },
    ...fields,
  }));
}

function draftOf(batch: ReplacementBatch, extra: Partial<ProjectDraft> = {}): ProjectDraft {
  const frames = batch.segments.length ? batch.segments[batch.segments.length - 1].end : 0;
  return {
    clip: { id: "clip", name: "a.mp4", frames, width: 64, height: 36, cuts: [0] },
    shots: [{ end: frames, marks: [] }],
    people: [{ id: "p", name: "甲" }],
    duration: 15,
    depthVersion: "v0",
    batch,
    ...extra,
  };
}

function json404(): ApiError {
  return new ApiError(404, "not found");
}

beforeEach(() => {
  vi.useFakeTimers();
  ids = 0;
  cloud = {
    requests: new Map(),
    tasks: new Map(),
    failures: new Map(),
    submissions: [],
    cached: [],
    assemblies: [],
    assembling: 0,
    overlapped: false,
    refuse: new Map(),
  };
  latest = null;
  saved = [];
  mounted = true;
  active = [];
  enqueue = null;
  confirmed = new Map();
  confirms = [];
  confirmAnswer = true;
  prices = { 5: 50, 15: 150 };
  depthCalls = 0;
  mergeFailed = [];
  vi.mocked(cloudFetch).mockImplementation(async (path: string) => {
    const scripted = cloud.failures.get(path);
    if (scripted && scripted.length > 0) throw scripted.shift();
    const request = /^\/videos\/replacement\/request\/(.+)$/.exec(path);
    if (request) {
      const taskId = cloud.requests.get(decodeURIComponent(request[1]));
      if (!taskId) throw json404();
      return { id: taskId, ...cloud.tasks.get(taskId) };
    }
    const task = /^\/videos\/task\/(.+)$/.exec(path);
    const found = task && cloud.tasks.get(decodeURIComponent(task[1]));
    if (!task || !found) throw json404();
    return { id: decodeURIComponent(task[1]), ...found };
  });
  vi.mocked(invokeCmd).mockImplementation(async (name: string, args: Record<string, unknown> = {}) => {
    if (name === "submit_replacement_video") {
      const requestId = args.requestId as string;
      const refusal = cloud.refuse.get(requestId);
      if (refusal) {
        cloud.refuse.delete(requestId);
        throw refusal;
      }
      const taskId = uuid();
      cloud.requests.set(requestId, taskId);
      cloud.tasks.set(taskId, { status: "queued" });
      cloud.submissions.push({ requestId, expectedPrice: args.expectedPrice as number, taskId });
      return { id: taskId.toUpperCase(), status: "queued" };
    }
    if (name === "cache_replacement_segment") {
      expect(args).toMatchObject({ projectId: PROJECT, batchId: latest!.batch!.id, token: "tok" });
      cloud.cached.push(args.index as number);
      return null;
    }
    if (name === "assemble_replacement_video") {
      if (cloud.assembling > 0) cloud.overlapped = true;
      cloud.assembling += 1;
      await new Promise((resolve) => setTimeout(resolve, 50));
      cloud.assembling -= 1;
      const tasks = args.tasks as (string | null)[];
      cloud.assemblies.push(tasks);
      const batch = latest!.batch!;
      return batch.segments.reduce((frames, segment, i) => frames + (segment.request && tasks[i] === null ? 0 : segment.end - segment.start), 0);
    }
    throw new ApiError(0, "unexpected command " + name);
  });
});

afterEach(() => {
  vi.useRealTimers();
  vi.clearAllMocks();
});

/** Lets every pending promise run without moving the clock. */
async function flush(): Promise<void> {
  await vi.advanceTimersByTimeAsync(0);
  for (let i = 0; i < 20; i++) await Promise.resolve();
  await vi.advanceTimersByTimeAsync(0);
}

/** Moves the clock by `ms`, letting promises run on the way. */
async function wait(ms: number): Promise<void> {
  await vi.advanceTimersByTimeAsync(ms);
  await flush();
}

function finishAll(status = "completed", error?: string): void {
  for (const [id, task] of cloud.tasks) if (task.status === "queued") cloud.tasks.set(id, { status, ...(error ? { error } : {}) });
}

function finish(requestIdOfSegment: number, status: string, error?: string): void {
  const request = latest!.batch!.segments[requestIdOfSegment].request!;
  const taskId = cloud.requests.get(request.id)!;
  cloud.tasks.set(taskId, { status, ...(error ? { error } : {}) });
}

function start(batch: ReplacementBatch, which: "waiting" | "none" | number = "waiting", extra: Partial<ProjectDraft> = {}) {
  latest = draftOf(batch, extra);
  let settled = false;
  let failure: unknown = null;
  const run = runReplacementBatch(env(), latest, batch, which).then(
    () => {
      settled = true;
    },
    (caught) => {
      settled = true;
      failure = caught;
    },
  );
  return { run, settled: () => settled, failure: () => failure };
}

const stored = () => latest!.batch!.segments;

describe("the scheduler", () => {
  it("runs 25 generating segments 10 at a time and assembles every part", async () => {
    const batch = { id: "b-1", segments: segments(25) };
    const run = start(batch);
    await flush();
    expect(cloud.submissions).toHaveLength(10);
    expect(active.at(-1)).toHaveLength(25);
    expect(active.at(-1)!.slice(0, 10)).toEqual([0, 1, 2, 3, 4, 5, 6, 7, 8, 9]);

    // Nothing finished: polls go on, no one else starts.
    await wait(5_000);
    expect(cloud.submissions).toHaveLength(10);

    finishAll();
    await wait(5_000);
    expect(cloud.cached.sort((a, b) => a - b)).toEqual([0, 1, 2, 3, 4, 5, 6, 7, 8, 9]);
    expect(cloud.submissions).toHaveLength(20);
    expect(active.at(-1)).toEqual([10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24]);

    finishAll();
    await wait(5_000);
    finishAll();
    await wait(5_000);
    await wait(1_000);
    expect(run.settled()).toBe(true);
    expect(run.failure()).toBeNull();
    expect(cloud.submissions).toHaveLength(25);
    expect(new Set(cloud.submissions.map((s) => s.requestId)).size).toBe(25);
    expect(cloud.overlapped).toBe(false);
    // The task ids are stored in their normal form and the cached part names the task.
    expect(stored().every((segment) => segment.cachedTask === segment.task!.id && segment.task!.id === segment.task!.id.toLowerCase())).toBe(true);
    expect(cloud.assemblies.at(-1)).toEqual(stored().map((segment) => segment.task!.id));
    expect(latest!.task).toMatchObject({ status: "completed", localResult: true, resultFrames: 25 * 360 });
    expect(latest!.batch!.paused).toBe(true);
    expect(active.at(-1)).toEqual([]);
    expect(enqueue).toBeNull();
  });

  it("queues a retry asked during the run behind the waiting segments and pays the confirmed price", async () => {
    const batch = { id: "b-2", segments: segments(12) };
    const run = start(batch);
    await flush();
    finish(0, "failed", "任务超时");
    await wait(5_000);
    expect(stored()[0]).toMatchObject({ error: "任务超时", task: { status: "failed" } });
    const oldRequest = stored()[0].request!.id;
    expect(enqueue).not.toBeNull();

    prices[15] = 120;
    confirmed.set(0, 120);
    enqueue!(0);
    enqueue!(0);
    await flush();
    // Ten in flight (1..9 and 10, 11 took the freed places), so the retry waits behind them.
    expect(active.at(-1)!.at(-1)).toBe(0);
    expect(cloud.submissions.filter((s) => s.requestId === oldRequest)).toHaveLength(1);

    finishAll();
    await wait(5_000);
    finishAll();
    await wait(5_000);
    await wait(1_000);
    expect(run.settled()).toBe(true);
    const retried = cloud.submissions.filter((s) => s.expectedPrice === 120);
    expect(retried).toHaveLength(1);
    expect(retried[0].requestId).not.toBe(oldRequest);
    expect(stored()[0]).toMatchObject({ request: { id: retried[0].requestId, price: 120 }, error: null });
    expect(stored()[0].cachedTask).toBe(stored()[0].task!.id);
    expect(confirms).toEqual([]);
  });

  it("stops when the page is left and keeps the batch unpaused for the next load", async () => {
    const batch = { id: "b-3", segments: segments(15) };
    const run = start(batch);
    await flush();
    expect(cloud.submissions).toHaveLength(10);
    mounted = false;
    finishAll();
    await wait(20_000);
    expect(run.settled()).toBe(true);
    expect(cloud.submissions).toHaveLength(10);
    expect(cloud.cached).toEqual([]);
    expect(cloud.assemblies).toEqual([]);
    expect(latest!.batch!.paused).toBeFalsy();
    expect(active.at(-1)).toEqual([]);
  });

  it("goes on after a failed segment, keeps its earlier part and assembles the others", async () => {
    const first = segments(3);
    first[1] = {
      ...first[1],
      task: { id: "00000000-0000-4000-8000-0000000000aa", status: "queued" },
      cachedTask: "00000000-0000-4000-8000-0000000000bb",
    };
    cloud.tasks.set("00000000-0000-4000-8000-0000000000aa", { status: "failed" });
    const run = start({ id: "b-4", segments: first });
    await flush();
    finishAll();
    await wait(5_000);
    await wait(1_000);
    expect(run.settled()).toBe(true);
    expect(stored()[1]).toMatchObject({ error: TASK_FAILED_TEXT, cachedTask: "00000000-0000-4000-8000-0000000000bb" });
    expect(stored()[0].cachedTask).toBeTruthy();
    expect(stored()[2].cachedTask).toBeTruthy();
    expect(cloud.assemblies.at(-1)).toEqual([stored()[0].cachedTask, "00000000-0000-4000-8000-0000000000bb", stored()[2].cachedTask]);
    expect(latest!.batch!.paused).toBe(true);
  });
});

describe("one segment", () => {
  it.each<[string, unknown[], boolean]>([
    ["two server faults in a row, then an answer", [new ApiError(503, "busy"), new TypeError("Failed to fetch")], true],
    [
      "three time-outs in a row",
      [new ApiError(408, "查询生成进度超时，请稍后重试。"), new ApiError(408, "t"), new ApiError(408, "查询生成进度超时，请稍后重试。")],
      false,
    ],
    ["a refusal", [new ApiError(403, "无权查看")], false],
  ])("polling: %s", async (_, failures, succeeds) => {
    const run = start({ id: "b-5", segments: segments(1) });
    await flush();
    const taskId = cloud.submissions[0].taskId;
    cloud.failures.set("/videos/task/" + taskId, [...failures]);
    finishAll();
    // The pauses grow: 5 s, then 10 s after one failure, 15 s after two.
    await wait(5_000);
    if (failures.length > 1) {
      await wait(9_000);
      expect(vi.mocked(cloudFetch).mock.calls.filter(([path]) => path.startsWith("/videos/task/"))).toHaveLength(1);
      await wait(1_000);
      await wait(15_000);
    }
    await wait(5_000);
    await wait(1_000);
    expect(run.settled()).toBe(true);
    if (succeeds) {
      expect(stored()[0].cachedTask).toBe(taskId);
    } else {
      expect(stored()[0].cachedTask).toBeUndefined();
      expect(stored()[0].error).toBe((failures.at(-1) as ApiError).message);
    }
  });

  it("takes the task of a request the cloud already knows instead of paying again", async () => {
    const batch = { id: "b-6", segments: segments(1) };
    cloud.requests.set(batch.segments[0].request!.id, "00000000-0000-4000-8000-0000000000cc");
    cloud.tasks.set("00000000-0000-4000-8000-0000000000cc", { status: "completed" });
    const run = start(batch);
    await wait(6_000);
    expect(run.settled()).toBe(true);
    expect(cloud.submissions).toEqual([]);
    expect(stored()[0]).toMatchObject({ task: { id: "00000000-0000-4000-8000-0000000000cc" }, cachedTask: "00000000-0000-4000-8000-0000000000cc" });
  });

  it("fails a segment whose request lookup fails other than 404", async () => {
    const batch = { id: "b-7", segments: segments(1) };
    cloud.failures.set("/videos/replacement/request/" + batch.segments[0].request!.id, [new ApiError(500, "云端出错")]);
    const run = start(batch);
    await wait(1_000);
    expect(run.settled()).toBe(true);
    expect(cloud.submissions).toEqual([]);
    expect(stored()[0].error).toBe("云端出错");
  });

  it("makes the depth preview once for the segments that need it, and again after it went out of date", async () => {
    const batch = { id: "b-8", segments: segments(3) };
    cloud.refuse.set(batch.segments[2].request!.id, new ApiError(0, "灰度参考视频已过期", "replacement_preview_outdated"));
    const run = start(batch, "waiting", { depthVersion: undefined });
    await flush();
    expect(depthCalls).toBe(1);
    expect(cloud.submissions).toEqual([]);
    await wait(1_000);
    expect(cloud.submissions).toHaveLength(2);
    expect(stored()[2].error).toBe("灰度参考视频已过期");
    expect(latest!.depthVersion).toBeUndefined();
    expect(saved.some((draft) => draft.depthVersion === undefined && draft.batch?.segments[2].error === null)).toBe(false);
    finishAll();
    await wait(6_000);
    expect(run.settled()).toBe(true);
    expect(depthCalls).toBe(1);

    // The retry makes the preview again before it submits.
    confirmed.set(2, 150);
    const retry = start(latest!.batch!, 2, { depthVersion: undefined });
    await wait(1_000);
    expect(depthCalls).toBe(2);
    finishAll();
    await wait(6_000);
    expect(retry.settled()).toBe(true);
    expect(stored()[2].cachedTask).toBeTruthy();
  });

  it("retries a finished segment under a new request and asks again when the price changed", async () => {
    const batch = { id: "b-9", segments: segments(2) };
    let run = start(batch);
    await flush();
    finishAll();
    await wait(6_000);
    expect(run.settled()).toBe(true);
    const firstTask = stored()[1].cachedTask;
    const firstRequest = stored()[1].request!.id;

    confirmed.set(1, 150);
    prices[15] = 180;
    run = start({ ...latest!.batch!, paused: true }, 1);
    await flush();
    expect(confirms).toEqual([{ title: "第 2 段价格已变化", message: expect.stringContaining("180") }]);
    expect(cloud.submissions.at(-1)).toMatchObject({ expectedPrice: 180 });
    expect(cloud.submissions.at(-1)!.requestId).not.toBe(firstRequest);
    // The new task fails: the paid part of the first one stays in the result.
    finishAll("failed", "OutputVideoSensitiveContentDetected");
    await wait(6_000);
    expect(run.settled()).toBe(true);
    expect(stored()[1]).toMatchObject({ error: "OutputVideoSensitiveContentDetected", cachedTask: firstTask });
    expect(latest!.batch!.paused).toBe(true);
  });

  it("leaves a retry whose changed price was declined waiting, unpaid", async () => {
    const batch = { id: "b-10", segments: segments(1, { error: "x" }) };
    confirmed.set(0, 150);
    prices[15] = 200;
    confirmAnswer = false;
    const run = start({ ...batch, paused: true }, 0);
    await wait(1_000);
    expect(run.settled()).toBe(true);
    expect(cloud.submissions).toEqual([]);
    expect(stored()[0]).toMatchObject({ error: null, request: { price: 150 } });
  });
});

describe("the assembly", () => {
  it("removes an assembled result when no part is cached any more", async () => {
    const batch = { id: "b-11", segments: segments(1, { error: "x" }) };
    const run = start({ ...batch, paused: true }, "none", {
      task: { id: "00000000-0000-4000-8000-0000000000dd", status: "completed", localResult: true, resultFrames: 360 },
    });
    await wait(1_000);
    expect(run.settled()).toBe(true);
    expect(cloud.assemblies).toEqual([]);
    expect("task" in latest!).toBe(false);
    expect(latest!.batch!.paused).toBe(true);
    expect(mergeFailed).toEqual([false]);
  });

  it("reports a failed assembly, offers it again and still pauses the batch", async () => {
    const cachedId = "00000000-0000-4000-8000-0000000000ee";
    const batch = { id: "b-12", paused: true, segments: segments(2, { task: { id: cachedId, status: "completed" }, cachedTask: cachedId }) };
    const real = vi.mocked(invokeCmd).getMockImplementation()!;
    vi.mocked(invokeCmd).mockImplementation(async (name, args) => {
      if (name === "assemble_replacement_video") throw new ApiError(0, "合并失败");
      return real(name, args);
    });
    const run = start(batch, "none");
    await wait(1_000);
    expect(run.settled()).toBe(true);
    expect(run.failure()).toBeInstanceOf(ApiError);
    expect(mergeFailed).toEqual([false, true]);
    expect(latest!.batch!.paused).toBe(true);
    expect(latest!.task).toBeUndefined();
  });

  it("ends the work of an old run silently when the draft holds another batch", async () => {
    const batch = { id: "b-13", segments: segments(2) };
    const run = start(batch);
    await flush();
    latest = { ...latest!, batch: { id: "other", segments: [] } };
    finishAll();
    await wait(6_000);
    expect(run.settled()).toBe(true);
    expect(run.failure()).toMatchObject({ code: "cancelled" });
    expect(cloud.cached).toEqual([]);
    expect(latest!.batch).toEqual({ id: "other", segments: [] });
  });
});
