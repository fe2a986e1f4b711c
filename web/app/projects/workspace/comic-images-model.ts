// The rules of the comic image tab and the comic export tab that do not need React: the batch job
// card's texts and bar, the job poller, the images a shot's preview shows, the upload size check,
// the list updates a card reports, and the export templates.
import type { ComicExport } from "../../../lib/commands.ts";
import { poll, type Schedule } from "../../../lib/polling.ts";
import type { Job, JobResult, ShotImageView, ShotView } from "./workspace-types.ts";

/** An upload larger than this is refused by the page before the file is read. */
export const MAX_UPLOAD_BYTES = 10 * 1024 * 1024;
export const UPLOAD_TOO_LARGE = "请选择单张不超过 10 MB 的 JPG、PNG 或 WebP 图片";
export const UPLOAD_ACCEPT = "image/png,image/jpeg,image/webp";

/** True for a file the page refuses without reading it. */
export function uploadTooLarge(size: number): boolean {
  return size > MAX_UPLOAD_BYTES;
}

// ---------------------------------------------------------------------------------------------
// The batch job card.

/** What the tab keeps of a batch job: the get_job answer, or its stand-in before the first one. */
export interface BatchSnapshot {
  id: string;
  status: string;
  total: number;
  done: number;
  failed: number;
  results?: Record<string, JobResult> | null;
}

/** The snapshot of a batch just started or found running, before the first get_job answer. */
export function startingSnapshot(id: string): BatchSnapshot {
  return { id, status: "running", total: 0, done: 0, failed: 0 };
}

/** The snapshot kept from a get_job answer. */
export function snapshotOf(job: Job): BatchSnapshot {
  return {
    id: job.id,
    status: job.status,
    total: count(job.total),
    done: count(job.done),
    failed: count(job.failed),
    results: job.results ?? null,
  };
}

function count(value: unknown): number {
  return typeof value === "number" && Number.isFinite(value) && value > 0 ? value : 0;
}

/** Pending and running both count as a job still under way. */
export function jobActive(status: string): boolean {
  return status === "running" || status === "pending";
}

/** The colour state of the card and its bar. */
export type JobCardState = "running" | "done" | "failed";

export function jobCardState(snapshot: BatchSnapshot): JobCardState {
  if (jobActive(snapshot.status)) return "running";
  return snapshot.status === "done" ? "done" : "failed";
}

export function jobCardTitle(snapshot: BatchSnapshot): string {
  switch (jobCardState(snapshot)) {
    case "running":
      return `生成中 ${snapshot.done}/${snapshot.total}`;
    case "done":
      return `已完成 ${snapshot.done}/${snapshot.total}`;
    default:
      return `失败 ${snapshot.failed}`;
  }
}

/** The failed count after the title ("· 失败 n"), or none. */
export function jobFailedSuffix(snapshot: BatchSnapshot): string | null {
  return snapshot.failed > 0 && snapshot.status !== "failed" ? `· 失败 ${snapshot.failed}` : null;
}

export const JOB_CARD_NAME = "批量生图任务";

export function jobCardSubtitle(snapshot: BatchSnapshot): string {
  if (jobCardState(snapshot) === "running") return "进行中，请稍候";
  return snapshot.failed > 0 ? "部分失败，具体原因见下方分镜" : "已全部完成";
}

/** done ÷ total as a percentage, unrounded (0 while total is 0): the bar's width. */
export function jobBarWidth(snapshot: BatchSnapshot): number {
  if (snapshot.total <= 0) return 0;
  return Math.min(100, (snapshot.done / snapshot.total) * 100);
}

/** The percentage shown: the bar's width rounded to a whole number. */
export function jobPercent(snapshot: BatchSnapshot): number {
  return Math.round(jobBarWidth(snapshot));
}

/** The batch error of one shot in the snapshot, or none. */
export function shotBatchError(snapshot: BatchSnapshot | null, shotId: string): string | null {
  const result = snapshot?.results?.[shotId];
  if (!result) return null;
  const error = typeof result.error === "string" ? result.error.trim() : "";
  if (error !== "") return error;
  return result.status === "error" || result.status === "failed" ? "" : null;
}

/** The snapshot without the result of `shotId` (its error goes once the shot has a new image). */
export function withoutResult(snapshot: BatchSnapshot | null, shotId: string): BatchSnapshot | null {
  if (!snapshot?.results || !(shotId in snapshot.results)) return snapshot;
  const { [shotId]: _dropped, ...rest } = snapshot.results;
  return { ...snapshot, results: rest };
}

/** The batch job among list_active_jobs' answer, or none. */
export function runningBatch(jobs: unknown): Job | null {
  if (!Array.isArray(jobs)) return null;
  return (jobs as Job[]).find((job) => job?.type === "batch_generate" && typeof job.id === "string") ?? null;
}

// ---------------------------------------------------------------------------------------------
// Polling.

export interface JobPollOptions {
  /** One get_job call. */
  fetchJob(): Promise<Job>;
  /** Every answer while the poll is current. */
  onSnapshot(job: Job): void;
  /** The job ended ("done" or "failed"); the poll has stopped. */
  onEnd(job: Job): void;
  /** get_job failed; the poll has stopped. */
  onFailure(failure: unknown): void;
  /** Calls `tick` at the poll's interval until the returned function is called. */
  every: Schedule;
}

/**
 * Polls a job at a fixed interval. A tick is skipped while the previous call is still under way, so
 * a job's end is reported once; after `stop` (a replaced poll or a closed tab) nothing is reported.
 * Returns `stop`.
 */
export function pollJob(options: JobPollOptions): () => void {
  const stop = poll({
    ask: options.fetchJob,
    onAnswer: (job) => {
      options.onSnapshot(job);
      if (jobActive(job.status)) return;
      stop();
      options.onEnd(job);
    },
    onFailure: (failure) => {
      stop();
      options.onFailure(failure);
    },
    every: options.every,
  });
  return stop;
}

// ---------------------------------------------------------------------------------------------
// Shot cards.

export type CardAction = "generate" | "regenerate" | "upload" | "history" | "select";

export function statusPill(shot: Pick<ShotView, "selected_image_storage_key">): string {
  return shot.selected_image_storage_key ? "已出图" : "待生成";
}

/** The text of the veil over a card's picture, or none. */
export function veilText(action: CardAction | null): string | null {
  if (action === "generate") return "生成中";
  if (action === "regenerate") return "重绘中";
  return null;
}

export function generateLabel(action: CardAction | null): string {
  return action === "generate" ? "生成中…" : "生成";
}

export function regenerateLabel(action: CardAction | null): string {
  return action === "regenerate" ? "重绘中…" : "重绘";
}

export function historyButtonLabel(imageCount: number): string {
  return `历史（${imageCount}）`;
}

export function batchButtonLabel(busy: boolean): string {
  return busy ? "批量生成中…" : "批量生图";
}

export function shotListHeading(count: number): string {
  return `分镜出图（${count}）`;
}

/** The list with one shot showing a new chosen image and image count. */
export function withReportedImage(shots: readonly ShotView[], shotId: string, storageKey: string, imageCount: number): ShotView[] {
  return shots.map((shot) =>
    shot.id === shotId ? { ...shot, selected_image_storage_key: storageKey, image_count: imageCount, status: "generated" } : shot,
  );
}

/** The history with only `imageId` selected. */
export function withSelected(history: readonly ShotImageView[], imageId: string): ShotImageView[] {
  return history.map((image) => (image.is_selected === (image.id === imageId) ? image : { ...image, is_selected: image.id === imageId }));
}

export interface PreviewEntry {
  /** The storage key of the picture. */
  key: string;
  /** The history image, when the preview shows the history. */
  image: ShotImageView | null;
}

/**
 * What the preview shows: the open, non-empty history (every image in its order), else the selected
 * image alone, else nothing.
 */
export function previewEntries(history: readonly ShotImageView[] | null, selectedKey: string | null): PreviewEntry[] {
  if (history && history.length > 0) return history.map((image) => ({ key: image.storage_key, image }));
  return selectedKey ? [{ key: selectedKey, image: null }] : [];
}

/** A preview position held inside the list: clamped to the last entry; none for an empty list. */
export function clampPreview(index: number | null, count: number): number | null {
  if (index === null || count <= 0) return null;
  return Math.max(0, Math.min(index, count - 1));
}

// ---------------------------------------------------------------------------------------------
// Export.

export type ExportTemplateKey = "zip" | "strip" | "staircase";

export interface ExportTemplate {
  key: ExportTemplateKey;
  name: string;
  description: string;
}

export const EXPORT_TEMPLATES: readonly ExportTemplate[] = [
  { key: "zip", name: "ZIP 打包", description: "按分镜序号自动重命名（01、02…），逐张原图" },
  { key: "strip", name: "单列条漫", description: "所有分镜纵向拼接成一张长图" },
  { key: "staircase", name: "双列阶梯", description: "所有分镜分两列，右列下移半张形成错位阶梯" },
];

/** The native command that builds the export of `key`, with its arguments. */
export function exportCall(key: ExportTemplateKey, projectId: string): ComicExport {
  if (key === "zip") return { name: "export_zip", args: { projectId } };
  return { name: "export_comic_strip", args: { projectId, mode: key } };
}

export const EXPORT_FAILED = "导出失败，请确认分镜已出图后重试。";
export const SAVE_FAILED = "写入文件失败，请稍后重试。";

export function exportedMessage(path: string): string {
  return `已导出到：${path}`;
}
