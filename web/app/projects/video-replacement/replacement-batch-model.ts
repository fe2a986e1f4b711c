// The pure rules of a long video's batch: which segments wait, the queue a run starts with, the
// statuses and texts of the segment list, a new batch from the plan with its confirmed prices, the
// key of an assembly, and how a segment's failures are read.
import { ApiError, isCancelled, nonEmptyMessage, videoGenerationErrorMessage } from "../../../lib/api.ts";
import { UNREADABLE_TASK_MESSAGE, isUuidText, normalizeUuid, replacementSegmentDuration, VIDEO_FPS } from "../../../lib/replace.ts";
import type { PlannedSegment, ProjectDraft, ReplacementBatch, ReplacementSegment, SegmentRequest } from "../../../lib/replace-types.ts";

/** Segments of one run that are submitted or polled at the same time. */
export const MAX_SEGMENTS_IN_FLIGHT = 10;
/** The pause before a segment's task is asked again, multiplied by one more than the failures in a row. */
export const SEGMENT_POLL_MS = 5_000;
/** The failure in a row of a segment's poll that ends the segment. */
export const MAX_POLL_FAILURES = 3;

export const TASK_FAILED_TEXT = "生成失败，请重试。";
export const SEGMENT_UNFINISHED_TEXT = "生成暂未完成，请重试。";
export const PARTIAL_RESULT_TEXT = "当前成片包含可用片段。";
/** An answer of the cloud service about a task that names no task id or another one. */
export const POLL_UNREADABLE_TEXT = UNREADABLE_TASK_MESSAGE;
export const PRICES_UNKNOWN_TEXT = "暂时无法读取价格，请稍后重试。";

export type SegmentStatus = "沿用原片" | "生成中" | "失败" | "成功" | "待生成";

/** Two cloud task ids name the same task: UUIDs compare in their normal form, other texts as they are. */
export function sameTaskId(a: string | null | undefined, b: string | null | undefined): boolean {
  if (typeof a !== "string" || typeof b !== "string") return false;
  if (isUuidText(a) && isUuidText(b)) return normalizeUuid(a) === normalizeUuid(b);
  return a === b;
}

/** The segment's task is the one whose result the native core holds as this window's part. */
export function isCachedSegment(segment: ReplacementSegment): boolean {
  return !!segment.task && sameTaskId(segment.cachedTask, segment.task.id);
}

/** A segment that a run of every waiting segment takes up. */
export function isWaitingSegment(segment: ReplacementSegment): boolean {
  return !!segment.request && !isFailedSegment(segment) && !isCachedSegment(segment);
}

export interface QueuedSegment {
  index: number;
  retry: boolean;
}

/** The queue a run starts with: every waiting segment in order, one retried index, or nothing. */
export function runQueue(batch: ReplacementBatch, which: "waiting" | "none" | number): QueuedSegment[] {
  if (which === "none") return [];
  if (typeof which === "number") return [{ index: which, retry: true }];
  return batch.segments.flatMap((segment, index) => (isWaitingSegment(segment) ? [{ index, retry: false }] : []));
}

/** The segment's last attempt failed: it holds an error or a failed task. */
export function isFailedSegment(segment: ReplacementSegment): boolean {
  return !!segment.error || segment.task?.status === "failed";
}

/** The status a row of the segment list shows. */
export function segmentStatus(planned: PlannedSegment, segment: ReplacementSegment | undefined, active: boolean): SegmentStatus {
  if (!planned.generate) return "沿用原片";
  if (active) return "生成中";
  if (segment && isFailedSegment(segment)) return "失败";
  if (segment?.cachedTask) return "成功";
  return "待生成";
}

/** The text under a failed row. */
export function segmentFailureText(segment: ReplacementSegment): string {
  return videoGenerationErrorMessage(segment.error, segment.task?.error);
}

/** A window's length in seconds with one decimal. */
export function segmentSecondsText(planned: { start: number; end: number }): string {
  return ((planned.end - planned.start) / VIDEO_FPS).toFixed(1);
}

/** "重试" is offered for a segment with a request that is not running, once it failed, is cached or the batch rests. */
export function offersRetry(segment: ReplacementSegment | undefined, active: boolean, paused: boolean): boolean {
  if (!segment?.request || active) return false;
  return isFailedSegment(segment) || !!segment.cachedTask || paused;
}

export interface PlanPrices {
  /** The price of every plan entry that generates, null for the others. */
  prices: (number | null)[];
  /** The sum over the generating entries, or null when any of their prices is unknown. */
  total: number | null;
  /** How many entries generate. */
  generating: number;
}

/** The prices a batch of `plan` would be submitted at. */
export function planPrices(plan: readonly PlannedSegment[], priceFor: (seconds: number) => number | null): PlanPrices {
  let total: number | null = 0;
  let generating = 0;
  const prices = plan.map((planned) => {
    if (!planned.generate) return null;
    generating += 1;
    const price = priceFor(replacementSegmentDuration(planned.end - planned.start));
    total = price === null || total === null ? null : total + price;
    return price;
  });
  return { prices, total, generating };
}

/** A new batch for `plan`: a request with its own id for every window that generates, none for the others. */
export function createBatch(plan: readonly PlannedSegment[], prices: readonly (number | null)[], newId: () => string): ReplacementBatch {
  const id = newId();
  const segments = plan.map((planned, index): ReplacementSegment => {
    if (!planned.generate) return { start: planned.start, end: planned.end, request: null };
    const price = prices[index];
    if (price === null || price === undefined) throw new ApiError(0, PRICES_UNKNOWN_TEXT);
    return {
      start: planned.start,
      end: planned.end,
      request: { id: newId(), duration: replacementSegmentDuration(planned.end - planned.start), price },
    };
  });
  return { id, segments };
}

/** The request of a retry: a new id, at `price` when known, else at the old price. */
export function retryRequest(request: SegmentRequest, price: number | null, newId: () => string): SegmentRequest {
  return { id: newId(), duration: request.duration, price: price ?? request.price };
}

/** What the native core assembles: every segment's cached part, or null. */
export function assemblyTasks(batch: ReplacementBatch): (string | null)[] {
  return batch.segments.map((segment) => segment.cachedTask ?? null);
}

/** The key of an assembly; a run assembles again only when it changes. */
export function assemblyKey(tasks: readonly (string | null)[]): string {
  return tasks.map((task) => task ?? "").join(",");
}

/** `draft` with segment `index` of its batch changed by `fields`. */
export function withSegment(draft: ProjectDraft, index: number, fields: Partial<ReplacementSegment>): ProjectDraft {
  const batch = draft.batch;
  if (!batch || index < 0 || index >= batch.segments.length) return draft;
  const segments = batch.segments.map((segment, at) => (at === index ? { ...segment, ...fields } : segment));
  return { ...draft, batch: { ...batch, segments } };
}

/** `draft` without the optional key `name` (absent keys are left out, never sent as undefined). */
export function without<K extends "task" | "depthVersion" | "submission" | "batch">(draft: ProjectDraft, name: K): ProjectDraft {
  const copy = { ...draft };
  delete copy[name];
  return copy;
}

/** The pause before poll number n of a task, after `failures` failures in a row. */
export function pollDelay(failures: number): number {
  return SEGMENT_POLL_MS * (failures + 1);
}

/** A failed poll that is tried again: no answer at all, a time-out, too many requests or a server fault. */
export function isTransientPollFailure(failure: unknown): boolean {
  if (!(failure instanceof ApiError)) return true;
  return failure.status === 408 || failure.status === 429 || failure.status >= 500;
}

/** The text stored as a failed segment's error, or null when the failure only ends the segment's work. */
export function segmentFailureMessage(failure: unknown): string | null {
  if (isCancelled(failure)) return null;
  return nonEmptyMessage(failure) ?? SEGMENT_UNFINISHED_TEXT;
}

/** How a loaded draft resumes its batch: every waiting segment, only the assembly, or not at all. */
export function resumeMode(draft: ProjectDraft): "waiting" | "none" | null {
  const batch = draft.batch;
  if (!batch) return null;
  if (!batch.paused) return "waiting";
  if (!draft.task && batch.segments.some((segment) => !!segment.cachedTask)) return "none";
  return null;
}

/**
 * The assembled result leaves out windows that never finished: it is then shorter than the video. A
 * window whose retry failed after an earlier part of it was paid for keeps that part, so the result
 * stays whole.
 */
export function isPartialResult(draft: ProjectDraft | null): boolean {
  if (!draft?.batch || draft.task?.status !== "completed") return false;
  const resultFrames = draft.task.resultFrames ?? draft.clip.frames;
  return resultFrames !== draft.clip.frames;
}

/** The confirmation texts of paid submissions. */
export function startConfirmText(generating: number, total: number) {
  return {
    title: "开始生成成片",
    message: `共 ${generating} 段需要生成，合计 ${total} 积分。`,
    confirmText: "开始生成",
    cancelText: "取消",
  };
}

export function retryConfirmText(n: number, price: number, changed = false) {
  return {
    title: changed ? `第 ${n} 段价格已变化` : `重试第 ${n} 段`,
    message: changed ? `重新生成第 ${n} 段现在需要 ${price} 积分。` : `重新生成第 ${n} 段需要 ${price} 积分。`,
    confirmText: "重新生成",
    cancelText: "取消",
  };
}
