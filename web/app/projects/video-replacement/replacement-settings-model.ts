// Pure rules of the "换人设置" card: people and their use, prices, when a submission may start, the
// edits of the people dialogs, the texts of the buttons, hints and status, and the polling pauses.
import { ApiError, VIDEO_GENERATION_FAILURE } from "../../../lib/api.ts";
import {
  assignReplacementRoles,
  markTrack,
  MAX_PERSON_IMAGES,
  MAX_REPLACEMENT_SEGMENT_FRAMES,
  normalizeUuid,
  planReplacementSegments,
  replacementSegmentDuration,
  VIDEO_FPS,
} from "../../../lib/replace.ts";
import type { CloudTask, Mark, PlannedSegment, ProjectDraft, ProjectTask, ReplacementPerson, ShotSelection } from "../../../lib/replace-types.ts";

// ---------------------------------------------------------------------------------------------
// Drafts without optional keys: the native core reads the draft strictly, so an absent value is
// a missing key, never undefined.

export function withoutKeys<T extends object, K extends keyof T>(value: T, ...keys: K[]): Omit<T, K> {
  const copy = { ...value };
  for (const key of keys) delete copy[key];
  return copy;
}

/** `draft` with depthVersion set, or without it when `version` is undefined. */
export function withDepthVersion(draft: ProjectDraft, version: string | undefined): ProjectDraft {
  const rest = withoutKeys(draft, "depthVersion");
  return version === undefined ? rest : { ...rest, depthVersion: version };
}

// ---------------------------------------------------------------------------------------------
// People.

/** The person number a mark refers to (absent reads as 1). */
export function markPerson(mark: Mark): number {
  return mark.person ?? 1;
}

/** How many shots have a mark of person `k` (1-based). */
export function personUsage(shots: readonly ShotSelection[], k: number): number {
  return shots.filter((shot) => shot.marks.some((mark) => markPerson(mark) === k)).length;
}

/** How many of the people are used by at least one shot. */
export function peopleInUse(draft: ProjectDraft | null): number {
  if (!draft) return 0;
  return draft.people.filter((_, index) => personUsage(draft.shots, index + 1) > 0).length;
}

export function freeSlots(draft: ProjectDraft | null): number {
  return Math.max(0, MAX_PERSON_IMAGES - (draft?.people.length ?? 0));
}

/** The usage line of a person row, shown once some shot is marked. */
export function usageText(usage: number): string {
  return usage > 0 ? "用于 " + usage + " 个镜头" : "暂未使用";
}

/** The stored image of a person: "<clip id>_person-<id>.jpg", or "<clip id>_person.jpg" for an older person. */
export function personImageName(clipId: string, person: ReplacementPerson): string {
  return person.id ? clipId + "_person-" + person.id + ".jpg" : clipId + "_person.jpg";
}

/** The draft after adding `added` people: roles handed out again, the plan of a batch dropped. */
export function draftWithPeople(draft: ProjectDraft, added: readonly ReplacementPerson[]): ProjectDraft {
  const people = [...draft.people, ...added];
  const shots = assignReplacementRoles(draft.shots, people.length, draft.people.length === 0);
  const rest = withoutKeys(draft, "batch");
  // The grey preview does not depend on who replaces a single person, only on how many there are.
  return withDepthVersion({ ...rest, people, shots }, people.length === 1 ? draft.depthVersion : undefined);
}

export interface PersonRemoval {
  /** The person number (1-based) of the removed person. */
  k: number;
  name: string;
  /** Shots that use the person and get another one; 0 asks no confirmation. */
  affected: number;
  draft: ProjectDraft;
}

/**
 * What removing the person with `id` does to `draft`, or null when there is none. Marks of the
 * removed person fall back to person 1 and become automatic; later people move up by one; the roles
 * are then handed out again.
 */
export function planPersonRemoval(draft: ProjectDraft, id: string | undefined): PersonRemoval | null {
  const position = draft.people.findIndex((person) => person.id === id);
  if (position < 0) return null;
  const k = position + 1;
  const people = draft.people.filter((person) => person.id !== id);
  const renumbered = draft.shots.map((shot) => ({
    ...shot,
    marks: shot.marks.map((mark) => {
      const person = markPerson(mark);
      const next: Mark = { ...mark, track: markTrack(mark), person: person > k ? person - 1 : person === k ? 1 : person };
      if (person === k) next.automatic = true;
      return next;
    }),
  }));
  const shots = assignReplacementRoles(renumbered, people.length);
  const affected = draft.people.length >= 2 ? personUsage(draft.shots, k) : 0;
  const rest = withoutKeys(draft, "batch");
  const next = withDepthVersion({ ...rest, people, shots }, draft.people.length <= 1 ? draft.depthVersion : undefined);
  return { k, name: draft.people[position].name, affected, draft: next };
}

export function removalConfirm(removal: PersonRemoval) {
  return {
    title: "移除「" + removal.name + "」",
    message: "保留 " + removal.affected + " 个镜头的标记框，并重新分配其中使用此角色的人物。",
    confirmText: "移除角色",
    cancelText: "取消",
    danger: true,
  };
}

// ---------------------------------------------------------------------------------------------
// The assignment dialog.

export interface TrackChoice {
  track: number;
  /** The person shown: that of the track's last mark (absent reads as 1). */
  person: number;
}

/** The tracks of a shot in the order of their first mark, each with the person of its last mark. */
export function shotTrackChoices(shot: ShotSelection): TrackChoice[] {
  const order: number[] = [];
  const persons = new Map<number, number>();
  for (const mark of shot.marks) {
    const track = markTrack(mark);
    if (!persons.has(track)) order.push(track);
    persons.set(track, markPerson(mark));
  }
  return order.map((track) => ({ track, person: persons.get(track) ?? 1 }));
}

/** The label of a track's choice: "人物 {track}" in a shot of several tracks, else "替换为". */
export function trackChoiceLabel(trackCount: number, track: number): string {
  return trackCount >= 2 ? "人物 " + track : "替换为";
}

/** Every mark of `track` in shot `shotIndex` set to person `person`, chosen by the user. */
export function setTrackPerson(shots: readonly ShotSelection[], shotIndex: number, track: number, person: number): ShotSelection[] {
  return shots.map((shot, index) =>
    index !== shotIndex
      ? shot
      : {
          ...shot,
          marks: shot.marks.map((mark) => (markTrack(mark) === track ? { ...mark, track, person, automatic: false } : mark)),
        },
  );
}

/** Every mark made automatic again, so that the people are handed out by rotation. */
export function reassignInOrder(shots: readonly ShotSelection[]): ShotSelection[] {
  return shots.map((shot) => ({
    ...shot,
    marks: shot.marks.map((mark) => ({ ...mark, track: markTrack(mark), automatic: true })),
  }));
}

// ---------------------------------------------------------------------------------------------
// The character library.

export interface LibraryCharacter {
  id: string;
  name: string;
  kind?: string | null;
  status?: string | null;
  primary_image?: { storage_key?: string | null } | null;
}

/** The saved people of the library: kind "person", status "active", with a primary image. */
export function libraryCandidates(characters: readonly LibraryCharacter[]): LibraryCharacter[] {
  return characters.filter((item) => item.kind === "person" && item.status === "active" && !!item.primary_image?.storage_key);
}

export interface LibraryItemState {
  selected: boolean;
  added: boolean;
  disabled: boolean;
}

export function libraryItemState(
  id: string,
  selection: readonly string[],
  people: readonly ReplacementPerson[],
  slots: number,
  peopleLocked: boolean,
): LibraryItemState {
  const selected = selection.includes(id);
  const added = people.some((person) => person.characterId === id);
  const disabled = peopleLocked || added || (!selected && selection.length >= slots);
  return { selected, added, disabled };
}

export function toggleSelection(selection: readonly string[], id: string): string[] {
  return selection.includes(id) ? selection.filter((item) => item !== id) : [...selection, id];
}

// ---------------------------------------------------------------------------------------------
// Durations and prices.

export function roundedSeconds(draft: ProjectDraft): number {
  return Math.round(draft.clip.frames / VIDEO_FPS);
}

export function isLongVideo(draft: ProjectDraft): boolean {
  return draft.clip.frames > MAX_REPLACEMENT_SEGMENT_FRAMES;
}

export function replacementPlan(draft: ProjectDraft | null): PlannedSegment[] {
  return draft && isLongVideo(draft) ? planReplacementSegments(draft.shots) : [];
}

/**
 * The price of generating `draft`: that of a pending submission; for a long video the sum over
 * the segments that generate (unknown when one of them is); else the price of its whole seconds.
 */
export function draftPrice(draft: ProjectDraft | null, priceFor: (seconds: number) => number | null): number | null {
  if (!draft) return null;
  if (draft.submission) return draft.submission.price;
  if (!isLongVideo(draft)) return priceFor(roundedSeconds(draft));
  let sum = 0;
  for (const segment of replacementPlan(draft)) {
    if (!segment.generate) continue;
    const price = priceFor(replacementSegmentDuration(segment.end - segment.start));
    if (price === null) return null;
    sum += price;
  }
  return sum;
}

export function priceText(price: number): string {
  return price + " 积分";
}

/** The question before a paid submission, naming its price. */
export function priceConfirm(price: number) {
  return {
    title: "生成成片",
    message: "本次生成将消耗 " + priceText(price) + "，确认提交？",
    confirmText: "确认生成",
    cancelText: "取消",
    danger: false,
  };
}

export const PRICES_UNAVAILABLE = "暂时无法读取价格";

export interface GenerateState {
  draft: ProjectDraft | null;
  actionRunning: boolean;
  taskRunning: boolean;
  unsaved: boolean;
  busy: boolean;
  price: number | null;
  hasMarks: boolean;
  depthReady: boolean;
}

/** Whether "生成成片" may start: a pending submission may always be retried once nothing else runs. */
export function canGenerate(state: GenerateState): boolean {
  const { draft } = state;
  if (!draft || state.actionRunning || state.taskRunning || state.unsaved) return false;
  if (draft.submission) return true;
  return !state.busy && state.price !== null && state.price !== 0 && draft.people.length > 0 && (state.depthReady || state.hasMarks);
}

/** The length of the result: that of an assembled result, else of the clip. */
export function resultSecondsText(draft: ProjectDraft | null): string {
  if (!draft) return "—";
  const frames = draft.task?.resultFrames ?? draft.clip.frames;
  return (frames / VIDEO_FPS).toFixed(1) + " 秒";
}

// ---------------------------------------------------------------------------------------------
// Texts.

export interface DepthProgress {
  stage: string;
  frames: number;
  total: number;
}

const STAGE_TEXTS: Readonly<Record<string, string>> = {
  loading: "正在加载本地模型",
  tracking: "正在追踪所选人物",
  depth: "正在生成人物灰度深度",
  encoding: "正在合成参考视频",
};

export function stageText(stage: string): string {
  return Object.hasOwn(STAGE_TEXTS, stage) ? STAGE_TEXTS[stage] : "正在处理";
}

export function progressText(progress: DepthProgress): string {
  return stageText(progress.stage) + " · " + progress.frames + "/" + progress.total + " 帧";
}

/** A progress event's payload as the page shows it, or null when it is not one. */
export function readProgress(payload: unknown): DepthProgress | null {
  if (payload === null || typeof payload !== "object") return null;
  const { stage, frames, total } = payload as Record<string, unknown>;
  if (typeof stage !== "string" || typeof frames !== "number" || typeof total !== "number") return null;
  return { stage, frames, total };
}

export interface MainButtonState {
  action: string;
  progressShown: boolean;
  taskRunning: boolean;
  submissionPending: boolean;
}

export function mainButtonText(state: MainButtonState): string {
  if (state.action === "submit") return state.progressShown ? "正在生成灰度预览" : "正在提交";
  if (state.action === "batch" || state.taskRunning) return "成片生成中";
  if (state.submissionPending) return "重试提交";
  return "生成成片";
}

export function mainButtonSpins(state: MainButtonState): boolean {
  return state.action === "submit" || state.action === "batch" || state.taskRunning;
}

export interface HintState {
  draft: ProjectDraft | null;
  sourceAvailable: boolean;
  busy: boolean;
  actionRunning: boolean;
  hasMarks: boolean;
  depthReady: boolean;
}

/** The hint under the main button, or null. */
export function hintText(state: HintState): string | null {
  if (!state.draft || !state.sourceAvailable || state.busy || state.actionRunning) return null;
  if (!state.hasMarks && !state.depthReady) return "先在视频画面上框住要换的人。";
  if (state.draft.people.length === 0) return "上传角色图后即可生成。";
  return state.depthReady ? null : "生成成片前会自动更新灰度预览。";
}

export function isFailedShown(draft: ProjectDraft | null, errorText: string): boolean {
  return draft?.task?.status === "failed" || errorText === VIDEO_GENERATION_FAILURE;
}

export interface StatusLine {
  text: string;
  done: boolean;
  failed: boolean;
}

/** The status line of the cloud task, or null when there is nothing to say. */
export function statusLine(task: ProjectTask | undefined, failedShown: boolean): StatusLine | null {
  if (failedShown) return { text: "成片生成失败", done: false, failed: true };
  if (!task) return null;
  if (task.status === "queued") return { text: "正在排队", done: false, failed: false };
  if (task.status === "completed") return { text: "成片已生成", done: true, failed: false };
  return { text: "正在生成成片", done: false, failed: false };
}

// ---------------------------------------------------------------------------------------------
// The cloud task.

export const POLL_NOT_FOUND = "云端任务暂时无法读取，请重试查询。";
export const POLL_UNREADABLE = "暂时无法查询云端进度，系统会自动重试。";

/** The pause before the next poll: 5 s, or 4 s per failure in a row up to 30 s. */
export function pollDelay(failures: number): number {
  return failures === 0 ? 5_000 : Math.min(30_000, 4_000 * failures);
}

export function pollErrorText(failure: unknown): string {
  return failure instanceof ApiError && failure.status === 404 ? POLL_NOT_FOUND : POLL_UNREADABLE;
}

/** True when two task ids name the same task (UUIDs compared in any of their written forms). */
export function sameTaskId(a: string, b: string): boolean {
  const left = normalizeUuid(a);
  return left !== null ? left === normalizeUuid(b) : a === b;
}

/** The stored task of a cloud answer, keeping the flag of the submission it came from. */
export function storedTask(task: CloudTask, matchSourceDuration: boolean | undefined): ProjectTask {
  const stored: ProjectTask = { id: task.id, status: task.status };
  if (typeof task.error === "string") stored.error = task.error;
  if (matchSourceDuration !== undefined) stored.matchSourceDuration = matchSourceDuration;
  return stored;
}

// ---------------------------------------------------------------------------------------------
// Stored media.

export function depthFileName(clipId: string): string {
  return clipId + "_depth.mp4";
}

export function resultFileName(clipId: string, taskId: string, resultFrames: number | undefined): string {
  return resultFrames !== undefined ? clipId + "_result-" + taskId + ".mp4" : clipId + "_result.mp4";
}
