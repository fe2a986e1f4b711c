// The hook inside a small component, with a page core kept in memory and the command client mocked
// at its boundary: the segment list's rows, the retry's confirmation at its price, and the start of a
// batch only after the confirmation named its total.
import { act, useLayoutEffect } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { ApiError, cloudFetch, invokeCmd } from "../../../lib/api.ts";
import type { ProjectDraft, ReplacementBatch } from "../../../lib/replace-types.ts";
import { getSnapshot, resolveConfirm } from "../../../lib/toast.ts";
import type { ReplacementBatchRun, ReplacementPageCore, ReplacementSettings } from "./page-contract.ts";
import { useReplacementBatch } from "./replacement-batch.tsx";

vi.mock("../../../lib/api.ts", async (original) => ({
  ...(await original<typeof import("../../../lib/api.ts")>()),
  invokeCmd: vi.fn(),
  cloudFetch: vi.fn(),
  cloudToken: () => ({ token: "tok" }),
}));

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const T1 = "6f1c2a9e-0b3d-4e5f-8a7b-1c2d3e4f5a6b";
const box: [number, number, number, number] = [0.2, 0.2, 0.6, 0.8];

/** 800 frames in shots ending at 300 (no marks), 600 and 800: windows [0,300), [300,600), [600,800). */
function longDraft(batch?: ReplacementBatch): ProjectDraft {
  return {
    clip: { id: "clip", name: "a.mp4", frames: 800, width: 64, height: 36, cuts: [0] },
    shots: [
      { end: 300, marks: [] },
      { end: 600, marks: [{ frame: 320, person: 1, track: 1, box }] },
      { end: 800, marks: [{ frame: 700, person: 1, track: 1, box }] },
    ],
    people: [{ id: "p", name: "甲" }],
    duration: 15,
    depthVersion: "v",
    ...(batch ? { batch } : {}),
  };
}

let root: Root;
let container: HTMLElement;
let latest: ProjectDraft | null;
let saved: ProjectDraft[];
let actions: string[];
let unsaved: boolean;
const hookRef: { current: ReplacementBatchRun | null } = { current: null };

function core(): ReplacementPageCore {
  return {
    projectId: "p-1",
    draft: latest,
    latest: () => latest,
    sourceAvailable: true,
    action: "",
    unsaved,
    mounted: () => true,
    stale: () => false,
    setErrorText: () => undefined,
    saveDraft: async (draft: ProjectDraft) => {
      latest = draft;
      saved.push(draft);
    },
    runAction: async (name: string, work: () => Promise<unknown>) => {
      actions.push(name);
      await work().catch(() => undefined);
    },
  } as Partial<ReplacementPageCore> as ReplacementPageCore;
}

const settings = {
  prepareDepth: async (draft: ProjectDraft) => draft,
  priceFor: (seconds: number) => seconds * 10,
} as Partial<ReplacementSettings> as ReplacementSettings;

function Harness({ hookRef }: { hookRef: { current: ReplacementBatchRun | null } }) {
  const run = useReplacementBatch(core(), settings);
  useLayoutEffect(() => {
    hookRef.current = run;
  });
  return <div>{run.segmentList}</div>;
}

async function render(): Promise<void> {
  await act(async () => root.render(<Harness hookRef={hookRef} />));
}

async function settle(): Promise<void> {
  for (let i = 0; i < 10; i++) await act(async () => new Promise((resolve) => setTimeout(resolve, 0)));
}

const texts = (selector: string) => Array.from(container.querySelectorAll(selector)).map((node) => node.textContent);

beforeEach(() => {
  container = document.createElement("div");
  document.body.append(container);
  root = createRoot(container);
  saved = [];
  actions = [];
  unsaved = false;
  vi.mocked(cloudFetch).mockRejectedValue(new ApiError(404, "none"));
  vi.mocked(invokeCmd).mockRejectedValue(new ApiError(0, "余额不足"));
});

afterEach(async () => {
  resolveConfirm(false);
  await act(async () => root.unmount());
  container.remove();
  vi.clearAllMocks();
});

describe("the segment list", () => {
  it("is not shown for a video that is submitted at once", async () => {
    latest = { ...longDraft(), clip: { ...longDraft().clip, frames: 360 }, shots: [{ end: 360, marks: [] }] };
    await render();
    expect(container.querySelector(".replacement-segments")).toBeNull();
  });

  it("shows every planned window with its length, status and failure", async () => {
    latest = longDraft({
      id: "b",
      paused: true,
      segments: [
        { start: 0, end: 300, request: null },
        { start: 300, end: 600, request: { id: "r1", duration: 13, price: 130 }, task: { id: T1, status: "completed" }, cachedTask: T1 },
        { start: 600, end: 800, request: { id: "r2", duration: 9, price: 90 }, error: "OutputVideoSensitiveContentDetected" },
      ],
    });
    await render();
    expect(texts(".replacement-segments-head span")).toEqual(["共 3 段"]);
    expect(texts(".replacement-segment-name")).toEqual(["第 1 段", "第 2 段", "第 3 段"]);
    expect(texts(".replacement-segment-length")).toEqual(["12.5 秒", "12.5 秒", "8.3 秒"]);
    expect(texts(".replacement-segment-status")).toEqual(["沿用原片", "成功", "失败"]);
    expect(texts(".replacement-segment-error")).toEqual(["当前内容不合规，请编辑内容后重新生成"]);
    const retries = Array.from(container.querySelectorAll("button")).map((button) => button.getAttribute("aria-label"));
    expect(retries).toEqual(["重试第 2 段", "重试第 3 段"]);
  });

  it("asks at the window's price before a retry and runs it only when confirmed", async () => {
    const batch: ReplacementBatch = {
      id: "b",
      paused: true,
      segments: [
        { start: 0, end: 300, request: null },
        { start: 300, end: 600, request: { id: "r1", duration: 13, price: 120 }, error: "x" },
        { start: 600, end: 800, request: { id: "r2", duration: 9, price: 90 }, error: "y" },
      ],
    };
    latest = longDraft(batch);
    await render();
    const retry = container.querySelector<HTMLButtonElement>('[aria-label="重试第 2 段"]')!;
    await act(async () => retry.click());
    expect(getSnapshot().confirm?.message).toContain("130 积分");
    await act(async () => resolveConfirm(false));
    expect(actions).toEqual([]);

    await act(async () => retry.click());
    await act(async () => resolveConfirm(true));
    await settle();
    expect(actions).toEqual(["batch"]);
    // The submission was refused: it was sent at the confirmed price under the same request id.
    expect(vi.mocked(invokeCmd).mock.calls[0]).toEqual([
      "submit_replacement_video",
      { projectId: "p-1", requestId: "r1", duration: 13, expectedPrice: 130, token: "tok" },
    ]);
    expect(latest!.batch!.segments[1]).toMatchObject({ error: "余额不足", request: { id: "r1", price: 130 } });
    expect(latest!.batch!.paused).toBe(true);
  });

  it("disables retries while the draft is unsaved", async () => {
    unsaved = true;
    latest = longDraft({
      id: "b",
      paused: true,
      segments: [
        { start: 0, end: 300, request: null },
        { start: 300, end: 600, request: { id: "r1", duration: 13, price: 130 }, error: "x" },
        { start: 600, end: 800, request: null },
      ],
    });
    await render();
    expect(container.querySelector<HTMLButtonElement>('[aria-label="重试第 2 段"]')!.disabled).toBe(true);
  });
});

describe("the start of a batch", () => {
  it("names the total and starts nothing when declined", async () => {
    latest = longDraft();
    await render();
    let started: Promise<void>;
    await act(async () => {
      started = hookRef.current!.startBatch(latest!);
    });
    expect(getSnapshot().confirm?.message).toBe("共 2 段需要生成，合计 220 积分。");
    await act(async () => resolveConfirm(false));
    await act(async () => started);
    expect(actions).toEqual([]);
    expect(saved).toEqual([]);
  });

  it("stores a batch with the confirmed prices before anything is sent", async () => {
    latest = { ...longDraft(), task: { id: T1, status: "completed", localResult: true, resultFrames: 600 } };
    await render();
    let started: Promise<void>;
    await act(async () => {
      started = hookRef.current!.startBatch(latest!);
    });
    await act(async () => resolveConfirm(true));
    await act(async () => started);
    await settle();
    const first = saved[0];
    expect("task" in first).toBe(false);
    expect(first.batch!.segments.map((segment) => [segment.start, segment.end, segment.request?.duration, segment.request?.price])).toEqual([
      [0, 300, undefined, undefined],
      [300, 600, 13, 130],
      [600, 800, 9, 90],
    ]);
    expect(first.batch!.paused).toBeUndefined();
    const requestIds = first.batch!.segments.flatMap((segment) => (segment.request ? [segment.request.id] : []));
    expect(new Set([first.batch!.id, ...requestIds]).size).toBe(3);
    expect(vi.mocked(invokeCmd).mock.calls.map(([name, args]) => [name, (args as { expectedPrice: number }).expectedPrice])).toEqual([
      ["submit_replacement_video", 130],
      ["submit_replacement_video", 90],
    ]);
  });
});
