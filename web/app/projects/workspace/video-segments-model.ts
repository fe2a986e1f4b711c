// The pure rules of the video tabs: the stored model choice, the segment plan (the same grouping
// the native core uses), the state of a segment card, the jobs the segment tab follows and its
// progress panel, the act rewrite's state changes, and the merge tab's counts, confirmation and
// labels.
import { ApiError, isVideoModerationError, videoGenerationErrorMessage } from "../../../lib/api.ts";
import type { ConfirmInput } from "../../../lib/toast.ts";
import type { ActRewrite, Job, JobResult, ShotView } from "./workspace-types.ts";

// ---------------------------------------------------------------------------------------------
// Native answers.

/** list_video_segments. */
export interface VideoSegmentView {
  id: string;
  group_index: number;
  shot_ids?: string[];
  status: string;
  storage_key: string | null;
  error: string | null;
  created_at?: string;
  updated_at?: string;
}

/** list_video_clips and export_video. */
export interface VideoClipView {
  id: string;
  storage_key: string;
  duration: number;
  format?: string;
  created_at?: string;
}

/** get_job and list_active_jobs of video and rewrite jobs. */
export interface VideoJob extends Job {
  group_index?: number | null;
  target_shot_ids?: string[] | null;
}

/** The ticket of generate_videos, regenerate_video_segment and rewrite_video_act. */
export interface VideoJobTicket {
  id: string;
  total?: number;
}

/** Video jobs are polled every five seconds. */
export const VIDEO_JOB_POLL_MS = 5000;
/** Act-rewrite jobs are polled like split jobs. */
export const REWRITE_POLL_MS = 1500;

// ---------------------------------------------------------------------------------------------
// Model and resolution.

export type VideoModel = "mini" | "standard";

export const VIDEO_MODELS: readonly { value: VideoModel; label: string }[] = [
  { value: "mini", label: "标准版" },
  { value: "standard", label: "高级版" },
];

export const VIDEO_RESOLUTIONS: Readonly<Record<VideoModel, readonly string[]>> = {
  mini: ["480p", "720p"],
  standard: ["1080p", "4K"],
};

export const DEFAULT_VIDEO_RESOLUTION: Readonly<Record<VideoModel, string>> = { mini: "720p", standard: "1080p" };

export interface VideoParams {
  model: VideoModel;
  resolution: string;
}

export function videoParamsKey(projectId: string): string {
  return "vexa_video_params:" + projectId;
}

/** The choice stored under the project's key (`raw`: its value, null when missing). */
export function loadVideoParams(raw: string | null): VideoParams {
  let stored: unknown;
  try {
    stored = raw === null ? null : JSON.parse(raw);
  } catch {
    stored = null;
  }
  if (stored === null || typeof stored !== "object") return { model: "mini", resolution: DEFAULT_VIDEO_RESOLUTION.mini };
  const { model: storedModel, resolution: storedResolution } = stored as { model?: unknown; resolution?: unknown };
  const model: VideoModel = storedModel === "standard" || storedModel === "mini" ? storedModel : "mini";
  const resolution =
    typeof storedResolution === "string" && VIDEO_RESOLUTIONS[model].includes(storedResolution) ? storedResolution : DEFAULT_VIDEO_RESOLUTION[model];
  return { model, resolution };
}

// ---------------------------------------------------------------------------------------------
// The segment plan.

export const SEGMENT_SIZE = 5;

/** A leading act number of an act title: "第一幕：", "第 2 幕 - ", "第３幕". */
export const ACT_NUMBER_PREFIX = /^第\s*[0-9０-９一二两三四五六七八九十百千零]+\s*幕\s*[：:、·—-]?\s*/u;

export interface SegmentGroup {
  /** The group_index by which the native core knows the segment. */
  index: number;
  isAct: boolean;
  /** The act's ordinal in plan order, 0 for a group without act. */
  seq: number;
  title: string;
  shots: ShotView[];
  segment: VideoSegmentView | null;
}

function hasAct(shot: ShotView): boolean {
  return shot.act_index !== null && shot.act_index !== undefined;
}

function chunks(shots: readonly ShotView[]): ShotView[][] {
  const out: ShotView[][] = [];
  for (let i = 0; i < shots.length; i += SEGMENT_SIZE) out.push(shots.slice(i, i + SEGMENT_SIZE));
  return out;
}

export function actTitle(shots: readonly ShotView[]): string {
  const named = shots.find((shot) => (shot.act_title ?? "").trim() !== "");
  return named ? (named.act_title ?? "").trim().replace(ACT_NUMBER_PREFIX, "") : "";
}

/**
 * The segment groups of `shots` (in list_shots order), each with the first segment of `segments`
 * that carries its index.
 */
export function planSegmentGroups(shots: readonly ShotView[], segments: readonly VideoSegmentView[]): SegmentGroup[] {
  const planned: Omit<SegmentGroup, "index" | "segment">[] = [];
  if (!shots.some(hasAct)) {
    for (const chunk of chunks(shots)) planned.push({ isAct: false, seq: 0, title: "", shots: chunk });
  } else {
    const acts = new Map<number, ShotView[]>();
    for (const shot of shots) {
      if (!hasAct(shot)) continue;
      const key = shot.act_index as number;
      const list = acts.get(key);
      if (list) list.push(shot);
      else acts.set(key, [shot]);
    }
    const ordered = [...acts.values()]
      .map((list) => ({ list, first: Math.min(...list.map((shot) => shot.index)) }))
      .sort((a, b) => a.first - b.first);
    ordered.forEach(({ list }, position) => {
      const sorted = [...list].sort((a, b) => a.index - b.index);
      const title = actTitle(sorted);
      chunks(sorted).forEach((chunk, part) => {
        const shown = part === 0 ? title : title + "（续）";
        planned.push({ isAct: true, seq: position + 1, title: shown, shots: chunk });
      });
    });
    for (const chunk of chunks(shots.filter((shot) => !hasAct(shot)))) planned.push({ isAct: false, seq: 0, title: "", shots: chunk });
  }
  return planned.map((group, index) => ({
    ...group,
    index,
    segment: segments.find((segment) => segment.group_index === index) ?? null,
  }));
}

export function groupStatus(group: SegmentGroup): string {
  return group.segment?.status ?? "idle";
}

function shotRange(group: SegmentGroup): string {
  const first = group.shots[0].index + 1;
  const last = group.shots[group.shots.length - 1].index + 1;
  return last > first ? `${first}–${last}` : String(first);
}

/** A card's heading and the smaller line after it (empty for a group without act). */
export function groupHeading(group: SegmentGroup): { title: string; detail: string } {
  if (group.isAct) {
    return {
      title: `第 ${group.seq} 幕` + (group.title !== "" ? ` · ${group.title}` : ""),
      detail: `第 ${group.index + 1} 段 · 镜头 ${shotRange(group)}`,
    };
  }
  return { title: `第 ${group.index + 1} 段 · 分镜 ${shotRange(group)}`, detail: "" };
}

export function shotCountCaption(count: number): string {
  return `${count} 个镜头 · 15 秒 · 含音频`;
}

/** The words that name a group in the act rewrite's messages. */
export function rewriteLabel(group: SegmentGroup): string {
  return group.isAct ? `第 ${group.seq} 幕` : `第 ${group.index + 1} 段`;
}

export type CardIcon = "check" | "spinner" | "warning" | "film";

export interface CardState {
  chip: { text: string; icon: CardIcon | null } | null;
  /** The stored video to play, or null for the placeholder. */
  video: string | null;
  placeholder: { text: string; icon: CardIcon; caption: string | null; failed: boolean } | null;
  /** The download button is offered. */
  downloadable: boolean;
}

/** What a card shows for its status and stored file. */
export function cardState(group: SegmentGroup): CardState {
  const status = groupStatus(group);
  const key = group.segment?.storage_key ?? null;
  const caption = shotCountCaption(group.shots.length);
  const waiting = (text: string, icon: CardIcon = "film", shown: string | null = caption, failed = false) => ({
    text,
    icon,
    caption: shown,
    failed,
  });
  const base = { video: null, downloadable: false };
  switch (status) {
    case "done":
      if (key !== null && key !== "") {
        return { chip: { text: "已完成", icon: "check" }, video: key, placeholder: null, downloadable: key.trim() !== "" };
      }
      return { ...base, chip: { text: "已完成", icon: "check" }, placeholder: waiting("待生成") };
    case "processing":
      return { ...base, chip: { text: "云端生成中", icon: "spinner" }, placeholder: waiting("云端生成中…", "spinner", "请耐心等待") };
    case "queued":
      return { ...base, chip: { text: "排队等待生成", icon: null }, placeholder: waiting("排队等待生成", "film", null) };
    case "pending":
      return { ...base, chip: { text: "等待提交", icon: null }, placeholder: waiting("等待提交") };
    case "failed":
      return { ...base, chip: { text: "失败", icon: "warning" }, placeholder: waiting("生成失败", "warning", caption, true) };
    case "idle":
      return { ...base, chip: { text: "待生成", icon: null }, placeholder: waiting("待生成") };
    default:
      return { ...base, chip: null, placeholder: waiting("待生成") };
  }
}

/** The error text of a card: the last one a job reported for it, else the stored segment's. */
export function cardErrorText(group: SegmentGroup, errors: Readonly<Record<number, string>>): string | null {
  const reported = errors[group.index];
  if (reported !== undefined) return reported;
  const status = groupStatus(group);
  return status === "failed" || status === "done" ? (group.segment?.error ?? null) : null;
}

/** The error block of a card: its text, and whether the earlier video was kept; null when none. */
export function cardErrorBlock(group: SegmentGroup, errorText: string | null): { text: string; kept: boolean } | null {
  const status = groupStatus(group);
  if (status === "failed") return { text: videoGenerationErrorMessage(errorText), kept: false };
  if (status === "done" && errorText !== null && errorText !== "") return { text: videoGenerationErrorMessage(errorText), kept: true };
  return null;
}

export function offersRewrite(group: SegmentGroup, errorText: string | null): boolean {
  const status = groupStatus(group);
  return (status === "failed" || status === "done") && isVideoModerationError(errorText);
}

export function everyGroupDone(groups: readonly SegmentGroup[]): boolean {
  return groups.length > 0 && groups.every((group) => groupStatus(group) === "done");
}

// ---------------------------------------------------------------------------------------------
// Jobs of the segment tab.

export interface TrackedJob {
  id: string;
  status: string;
  total: number;
  done: number;
  failed: number;
  /** null for a batch job. */
  group_index: number | null;
  results: Record<string, JobResult> | null;
  error: string | null;
}

export function isActiveJob(job: { status: string }): boolean {
  return job.status === "pending" || job.status === "running";
}

export function isEndedJob(job: { status: string }): boolean {
  return job.status === "done" || job.status === "failed";
}

/** A job of list_active_jobs as the tab tracks it. */
export function trackedFrom(job: VideoJob): TrackedJob {
  return {
    id: job.id,
    status: job.status,
    total: job.total ?? 0,
    done: job.done ?? 0,
    failed: job.failed ?? 0,
    group_index: job.group_index ?? null,
    results: job.results ?? null,
    error: job.error ?? null,
  };
}

/**
 * The tracked jobs once `job` is followed: with an active job among them, those that are active or
 * of another group stay; with none active, all are dropped.
 */
export function trackJob(tracked: readonly TrackedJob[], job: TrackedJob): TrackedJob[] {
  const kept = tracked.some(isActiveJob) ? tracked.filter((entry) => isActiveJob(entry) || entry.group_index !== job.group_index) : [];
  return [...kept.filter((entry) => entry.id !== job.id), job];
}

/** A get_job snapshot over the tracked record; a snapshot without group_index keeps the record's. */
export function mergeJobSnapshot(record: TrackedJob, snapshot: VideoJob): TrackedJob {
  return {
    ...record,
    status: snapshot.status,
    total: snapshot.total ?? record.total,
    done: snapshot.done ?? record.done,
    failed: snapshot.failed ?? record.failed,
    results: snapshot.results ?? record.results,
    error: snapshot.error ?? null,
    group_index: snapshot.group_index ?? record.group_index ?? null,
  };
}

export function replaceJob(tracked: readonly TrackedJob[], job: TrackedJob): TrackedJob[] {
  return tracked.some((entry) => entry.id === job.id) ? tracked.map((entry) => (entry.id === job.id ? job : entry)) : [...tracked];
}

/** The error map after a snapshot's results: an error is recorded, an "ok" clears its group. */
export function errorsAfterResults(
  errors: Readonly<Record<number, string>>,
  results: Record<string, JobResult> | null | undefined,
): Record<number, string> {
  const next: Record<number, string> = { ...errors };
  for (const [key, result] of Object.entries(results ?? {})) {
    const index = Number(key);
    if (!Number.isInteger(index)) continue;
    if (result.error !== null && result.error !== undefined && result.error !== "") next[index] = result.error;
    else if (result.status === "ok") delete next[index];
  }
  return next;
}

function resultErrors(job: TrackedJob): (string | null | undefined)[] {
  return Object.values(job.results ?? {}).map((result) => result.error);
}

export const REUSE_HINT = "批量生成会复用脚本未变的已完成分段，修改过的分段将重新生成。";
export const ALL_REUSED = "全部分段复用已有结果，未重新生成；如需重制，请在对应分段点击「重新生成」。";
export const BATCH_DONE = "本次视频分段生成完成，可前往「合并导出」。";
export const PROGRESS_UNREADABLE = "暂时无法读取视频进度，正在重试；生成任务仍在后台继续。";

/** The one toast of a job that ended. */
export function jobEndToast(job: TrackedJob): { type: "error" | "info" | "success"; message: string } {
  if (job.status === "failed" || job.failed > 0) {
    return { type: "error", message: videoGenerationErrorMessage(job.error, ...resultErrors(job)) };
  }
  if (Object.keys(job.results ?? {}).length === 0) return { type: "info", message: ALL_REUSED };
  if (job.group_index !== null) return { type: "success", message: `第 ${job.group_index + 1} 段视频生成完成。` };
  return { type: "success", message: BATCH_DONE };
}

/**
 * Whether a start of `target` (a group index or the batch) is refused: `keys` are the starts in
 * flight, `polled` the group indexes of the polled jobs (null for a batch job).
 */
export function startRefused(target: number | "batch", keys: ReadonlySet<number | "batch">, polled: readonly (number | null)[]): boolean {
  if (keys.has("batch") || polled.includes(null)) return true;
  if (target === "batch") return keys.size > 0 || polled.length > 0;
  return keys.has(target) || polled.includes(target);
}

export interface Progress {
  /** The panel is shown. */
  visible: boolean;
  status: "running" | "done" | "failed";
  total: number;
  done: number;
  failed: number;
  percent: number;
  batchRunning: boolean;
  busyGroups: ReadonlySet<number>;
  running: boolean;
  /** The errors of the counted jobs and of all their results. */
  errors: (string | null | undefined)[];
}

export function progressOf(tracked: readonly TrackedJob[], startingGroups: readonly number[], batchStarting: boolean): Progress {
  const pendingStarts = startingGroups.length + (batchStarting ? 1 : 0);
  const anyActive = tracked.some(isActiveJob);
  const counted = anyActive || pendingStarts === 0 ? tracked : [];
  const total = counted.reduce((sum, job) => sum + job.total, 0) + pendingStarts;
  const done = counted.reduce((sum, job) => sum + job.done, 0);
  const failed = counted.reduce((sum, job) => sum + job.failed, 0);
  const batchRunning = batchStarting || tracked.some((job) => isActiveJob(job) && job.group_index === null);
  const busyGroups = new Set<number>(startingGroups);
  for (const job of tracked) if (isActiveJob(job) && job.group_index !== null) busyGroups.add(job.group_index);
  const running = batchRunning || busyGroups.size > 0;
  const status = running ? "running" : counted.some((job) => job.status === "failed") && done === 0 ? "failed" : "done";
  const percent = total > 0 ? Math.min(100, Math.round(((done + failed) / total) * 100)) : 0;
  const errors = counted.flatMap((job) => [job.error, ...resultErrors(job)]);
  return { visible: counted.length > 0 || pendingStarts > 0, status, total, done, failed, percent, batchRunning, busyGroups, running, errors };
}

export function progressTitle(progress: Progress): string {
  if (progress.status === "failed") return "任务失败";
  const head = progress.status === "running" ? `分段生成中 ${progress.done}/${progress.total}` : `分段完成 ${progress.done}/${progress.total}`;
  return progress.failed > 0 ? `${head} · 失败 ${progress.failed}` : head;
}

export function progressText(progress: Progress): string {
  if (progress.status === "running") return "视频生成中，请勿退出App";
  if (progress.status === "done") return "本次生成已结束，已完成分段可前往「合并导出」";
  return videoGenerationErrorMessage(...progress.errors);
}

/** The message of a failure, for the text helpers that take one. */
export function failureMessage(failure: unknown): string | undefined {
  return failure instanceof Error ? failure.message : typeof failure === "string" ? failure : undefined;
}

// ---------------------------------------------------------------------------------------------
// The act rewrite.

export interface RewriteRequest {
  groupIndex: number;
  shotIds: string[];
  label: string;
}

export const REWRITE_NOT_STARTED = "脚本改写未能启动，请返回视频分段重试";
export const REWRITE_UNREADABLE = "暂时无法读取改写状态，请重新进入工作区查看结果";
/** Consecutive failed reads after which a rewrite counts as failed. */
export const REWRITE_READ_ATTEMPTS = 3;

export function rewriteStartError(failure: unknown): string {
  return failure instanceof ApiError && failure.message !== "" ? failure.message : REWRITE_NOT_STARTED;
}

export function rewriteReadError(failure: unknown): string {
  return failure instanceof ApiError ? failure.message : REWRITE_UNREADABLE;
}

/** The state of a rewrite found running in list_active_jobs. */
export function resumedRewrite(projectId: string, job: VideoJob): ActRewrite {
  return {
    projectId,
    requestId: job.id,
    jobId: job.id,
    status: "running",
    groupIndex: job.group_index ?? 0,
    shotIds: job.target_shot_ids ?? [],
    label: "本幕",
  };
}

/** The state after a get_job answer of its job. */
export function rewriteAfterJob(state: ActRewrite, job: VideoJob): ActRewrite {
  const shotIds = job.target_shot_ids ?? state.shotIds;
  if (job.status === "done" || job.status === "failed") {
    const next: ActRewrite = { ...state, status: job.status, shotIds };
    if (job.error !== null && job.error !== undefined) next.error = job.error;
    else delete next.error;
    return next;
  }
  return job.target_shot_ids ? { ...state, shotIds } : state;
}

export function rewriteNoticeText(label: string): string {
  return `${label}脚本已改写并替换。请对照新脚本重新选择该幕的角色，再到「视频分段」重新生成视频。`;
}

// ---------------------------------------------------------------------------------------------
// Merge and export.

export function isMergeableSegment(segment: VideoSegmentView): boolean {
  return segment.status === "done" && (segment.storage_key ?? "").trim() !== "";
}

export interface MergeCounts {
  finished: number;
  count: number;
  allReady: boolean;
}

export function mergeCounts(segments: readonly VideoSegmentView[] | null): MergeCounts {
  const list = segments ?? [];
  const finished = list.filter(isMergeableSegment).length;
  return { finished, count: list.length, allReady: list.length > 0 && finished === list.length };
}

export function mergeFigure(counts: MergeCounts): string {
  return counts.count === 0 ? "尚未生成分段" : `${counts.finished} / ${counts.count} 段已完成`;
}

export function mergeHint(counts: MergeCounts): string {
  if (counts.allReady) return "全部分段就绪，可合并为一个成片视频。";
  if (counts.finished > 0) return "可合并已完成的视频；失败或未完成的分段将在确认后跳过。";
  return "请到「视频分段」生成视频，至少一段成功后即可合并导出。";
}

export const NOTHING_TO_MERGE = "还没有可合并的视频分段，请先生成成功至少一个分段。";

/** The confirmation before a merge that leaves segments out, or null when every one is finished. */
export function mergeConfirmation(segments: readonly VideoSegmentView[], hasClip: boolean): ConfirmInput | null {
  const unfinished = segments.filter((segment) => !isMergeableSegment(segment));
  if (unfinished.length === 0) return null;
  const numbers = unfinished
    .map((segment) => segment.group_index + 1)
    .sort((a, b) => a - b)
    .join("、");
  const finished = segments.length - unfinished.length;
  return {
    title: "部分分段未完成，仍要合并？",
    message:
      `当前共 ${segments.length} 段视频，第 ${numbers} 段生成失败或尚未完成。继续后将跳过这 ${unfinished.length} 段，` +
      `按原顺序合并已完成的 ${finished} 段视频，成片内容将不完整。` +
      (hasClip ? "重新合并会替换当前成片。" : ""),
    confirmText: "仅合并已完成分段",
    cancelText: "取消",
    danger: false,
  };
}

export function mergeButtonLabel(merging: boolean, hasClip: boolean): string {
  if (merging) return "合并中…";
  return hasClip ? "重新合并导出" : "合并导出";
}

/** "约 1 分 15 秒", "约 45 秒": the estimated length of the finished video. */
export function durationLabel(seconds: number): string {
  const minutes = Math.floor(seconds / 60);
  const rest = Math.round(seconds - minutes * 60);
  return minutes > 0 ? `约 ${minutes} 分 ${rest} 秒` : `约 ${rest} 秒`;
}

/** The toast of a failed merge or export: nothing for a dropped answer. */
export function exportFailureText(failure: unknown): string {
  if (failure instanceof ApiError) return failure.code === "cancelled" ? "" : failure.message;
  return "操作失败";
}
