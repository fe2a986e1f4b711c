// The batches of a long video on the replacement page: the start of a batch (after the user
// confirmed its total price), the runs (replacement-batch-run.ts), their resumption after a load, and
// the "分段进度" section of the "换人设置" card with a row per planned window and its retry.
import { memo, useCallback, useLayoutEffect, useRef, useState, type ReactNode } from "react";

import { planReplacementSegments } from "../../../lib/replace.ts";
import type { ProjectDraft, ReplacementBatch, ReplacementSegment } from "../../../lib/replace-types.ts";
import { useConfirm } from "../../../lib/toast.ts";
import type { ReplacementBatchRun, ReplacementPageCore, ReplacementSettings } from "./page-contract.ts";
import {
  PARTIAL_RESULT_TEXT,
  PRICES_UNKNOWN_TEXT,
  createBatch,
  isPartialResult,
  offersRetry,
  planPrices,
  resumeMode,
  retryConfirmText,
  segmentFailureText,
  segmentSecondsText,
  segmentStatus,
  startConfirmText,
  without,
} from "./replacement-batch-model.ts";
import { runReplacementBatch, type BatchEnv } from "./replacement-batch-run.ts";
import "./replacement-batch.css";

const LONG_VIDEO_FRAMES = 360;

function newId(): string {
  return crypto.randomUUID();
}

export function useReplacementBatch(core: ReplacementPageCore, settings: ReplacementSettings): ReplacementBatchRun {
  const confirm = useConfirm();
  const [activeSegments, setActiveSegments] = useState<readonly number[]>([]);
  const [mergeFailed, setMergeFailed] = useState(false);
  // The retry queue of the run under way, or null; read by clicks, so kept outside the render.
  const enqueueRef = useRef<((index: number) => void) | null>(null);
  const confirmedPrices = useRef(new Map<number, number>());
  // Prices load with the page: a run reads the newest ones, not those of the render it started in.
  const settingsRef = useRef(settings);
  useLayoutEffect(() => {
    settingsRef.current = settings;
  });

  const env: BatchEnv = {
    core,
    prepareDepth: settings.prepareDepth,
    priceFor: (seconds) => settingsRef.current.priceFor(seconds),
    confirm,
    newId,
    onActive: (indexes) => setActiveSegments(indexes),
    onEnqueue: (enqueue) => {
      enqueueRef.current = enqueue;
    },
    onMergeFailed: (failed) => setMergeFailed(failed),
    takeConfirmedPrice: (index) => {
      const price = confirmedPrices.current.get(index);
      confirmedPrices.current.delete(index);
      return price;
    },
  };

  const runBatch = (draft: ProjectDraft, batch: ReplacementBatch, which: "waiting" | "none" | number) =>
    runReplacementBatch(env, draft, batch, which);

  const startBatch = async (draft: ProjectDraft) => {
    const plan = planReplacementSegments(draft.shots);
    const { prices, total, generating } = planPrices(plan, settings.priceFor);
    if (total === null) {
      core.setErrorText(PRICES_UNKNOWN_TEXT);
      return;
    }
    const yes = await confirm(startConfirmText(generating, total));
    if (!yes || !core.mounted()) return;
    await core.runAction("batch", async () => {
      const prepared = draft.depthVersion ? draft : await settings.prepareDepth(draft);
      if (!core.mounted()) return;
      const batch = createBatch(plan, prices, newId);
      const started: ProjectDraft = { ...without(prepared, "task"), batch };
      await core.saveDraft(started);
      await runBatch(started, batch, "waiting");
    });
  };

  const resume = (draft: ProjectDraft) => {
    const mode = resumeMode(draft);
    const batch = draft.batch;
    if (mode === null || !batch) return;
    void core.runAction("batch", () => runBatch(draft, batch, mode));
  };

  const retrySegment = async (index: number) => {
    const asked = core.latest();
    const request = asked?.batch?.segments[index]?.request;
    if (!request || core.unsaved) return;
    const price = settings.priceFor(request.duration) ?? request.price;
    if (!(await confirm(retryConfirmText(index + 1, price)))) return;
    const latest = core.latest();
    const batch = latest?.batch;
    if (!latest || !batch?.segments[index]?.request || batch.id !== asked?.batch?.id || !core.mounted()) return;
    confirmedPrices.current.set(index, price);
    if (enqueueRef.current) enqueueRef.current(index);
    else if (batch.paused) void core.runAction("batch", () => runBatch(latest, batch, index));
    else confirmedPrices.current.delete(index);
  };

  const retryMerge = () => {
    const latest = core.latest();
    const batch = latest?.batch;
    if (!latest || !batch) return;
    void core.runAction("batch", () => runBatch(latest, batch, "none"));
  };

  // The rows take one retry handler for every render; it runs the retry of the newest render.
  const retryLatest = useRef(retrySegment);
  useLayoutEffect(() => {
    retryLatest.current = retrySegment;
  });
  const retryRef = useCallback((index: number) => void retryLatest.current(index), []);

  const draft = core.draft;
  let segmentList: ReactNode = null;
  if (draft && draft.clip.frames > LONG_VIDEO_FRAMES) {
    const plan = planReplacementSegments(draft.shots);
    const batch = draft.batch;
    const paused = !!batch?.paused;
    const retryDisabled = core.unsaved || !core.sourceAvailable || (core.action !== "" && core.action !== "batch");
    segmentList = (
      <section className="replacement-segments" aria-label="分段进度">
        <div className="replacement-segments-head">
          <h3>分段进度</h3>
          <span>共 {plan.length} 段</span>
        </div>
        <ol className="replacement-segment-rows">
          {plan.map((planned, index) => {
            const segment = batch?.segments[index];
            const active = activeSegments.includes(index);
            return (
              <SegmentRow
                key={index}
                index={index}
                start={planned.start}
                end={planned.end}
                generate={planned.generate}
                segment={segment}
                active={active}
                paused={paused}
                retryDisabled={retryDisabled}
                onRetry={retryRef}
              />
            );
          })}
        </ol>
        {isPartialResult(draft) && <p className="replacement-segments-note">{PARTIAL_RESULT_TEXT}</p>}
        {batch && mergeFailed && (
          <button type="button" className="btn btn-outline" disabled={core.action !== "" || core.unsaved} onClick={retryMerge}>
            重试合并
          </button>
        )}
      </section>
    );
  }

  return { startBatch, runBatch, resume, segmentList };
}

interface SegmentRowProps {
  index: number;
  start: number;
  end: number;
  generate: boolean;
  segment: ReplacementSegment | undefined;
  active: boolean;
  paused: boolean;
  retryDisabled: boolean;
  onRetry(index: number): void;
}

/**
 * One row of the "分段进度" list. A long clip has hundreds: a row renders again only when its window,
 * its stored segment or the run's state changes, not at every save of another window or of the marks.
 */
const SegmentRow = memo(function SegmentRow({ index, start, end, generate, segment, active, paused, retryDisabled, onRetry }: SegmentRowProps) {
  const planned = { start, end, generate };
  const status = segmentStatus(planned, segment, active);
  const n = index + 1;
  return (
    <li className="replacement-segment" data-status={status}>
      <div className="replacement-segment-line">
        <span className="replacement-segment-name">第 {n} 段</span>
        <span className="replacement-segment-length">{segmentSecondsText(planned)} 秒</span>
        <span className="replacement-segment-status">
          {status === "生成中" && <span className="spinner" aria-hidden="true" />}
          {status}
        </span>
        {offersRetry(segment, active, paused) && (
          <button
            type="button"
            className="btn btn-outline replacement-segment-retry"
            aria-label={`重试第 ${n} 段`}
            disabled={retryDisabled}
            onClick={() => onRetry(index)}
          >
            重试
          </button>
        )}
      </div>
      {status === "失败" && segment && <p className="replacement-segment-error">{segmentFailureText(segment)}</p>}
    </li>
  );
});
