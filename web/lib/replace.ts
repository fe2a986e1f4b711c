// The Replace module: what the projects page and the replacement page share about replacement
// projects. The constants of replacement videos, the hand-out of replacement people to the tracked
// people of a video, the plan that cuts a long video into segments, the queue that stores a
// project's draft one save after the other, the registry through which a new page instance waits
// for the work of an earlier one, the adoption of a draft an older front end left in local storage,
// the result download shared between its callers, and the cloud queries of the page (task status
// with a time limit, prices). No page state lives here; the registries last as long as the loaded
// front end.
import { ApiError, cloudFetch, cloudToken, getAuthSessionId } from "./api.ts";
import { sameLogin } from "./current.ts";
import { adoptReplacementDraftCommand, downloadReplacementVideo, saveReplacementProject } from "./commands.ts";
import type { CloudTask, Mark, PlannedSegment, ReplacementPrices, ShotSelection } from "./replace-types.ts";
import { readKey, writeKey } from "./storage.ts";

export { Replace } from "./replace-icon.tsx";

/** Most replacement people of a project, and most tracks of a shot. */
export const MAX_PERSON_IMAGES = 5;
/** Most frames of a video submitted at once (15 s); longer videos are cut into segments. */
export const MAX_REPLACEMENT_SEGMENT_FRAMES = 360;
/** Frames per second of every imported video. */
export const VIDEO_FPS = 24;

/** How long one cloud query of a task may take before the page gives up on it. */
export const TASK_QUERY_TIMEOUT_MS = 20_000;
export const TASK_QUERY_TIMEOUT_MESSAGE = "查询生成进度超时，请稍后重试。";
export const UNREADABLE_TASK_MESSAGE = "暂时无法查询云端进度，系统会自动重试。";
export const UNREADABLE_PRICES_MESSAGE = "暂时无法读取价格";

export const LEGACY_DRAFT_PREFIX = "vexa_video_replacement_";

function cancelled(): ApiError {
  return new ApiError(0, "", "cancelled");
}

// ---------------------------------------------------------------------------------------------
// People and tracks.

/** The track of a mark: its track, else its person, else 1. */
export function markTrack(mark: Pick<Mark, "track" | "person">): number {
  return mark.track ?? mark.person ?? 1;
}

/**
 * Hands the replacement people to the tracks of every shot. The people go round in the order of the
 * tracks, shot by shot and track by track; a track the user assigned (automatic exactly false) keeps
 * its person but still takes its turn, so the automatic tracks after it continue the rotation.
 * `count` people (at least one); marks without an automatic flag count as `defaultAutomatic`.
 */
export function assignReplacementRoles(shots: ShotSelection[], count: number, defaultAutomatic = false): ShotSelection[] {
  const people = Math.max(1, count);
  let turn = 0;
  return shots.map((shot) => {
    // One representative per track: the first mark, unless it is automatic and a later mark of the
    // same track was assigned by the user.
    const representatives = new Map<number, Mark>();
    for (const mark of shot.marks) {
      const track = markTrack(mark);
      const current = representatives.get(track);
      if (current === undefined || (current.automatic === true && mark.automatic === false)) {
        representatives.set(track, mark);
      }
    }
    const roles = new Map<number, { person: number; automatic: boolean }>();
    for (const track of [...representatives.keys()].sort((a, b) => a - b)) {
      const representative = representatives.get(track)!;
      const automatic = representative.automatic ?? defaultAutomatic;
      const person = automatic ? (turn % people) + 1 : (representative.person ?? 1);
      roles.set(track, { person, automatic });
      turn += 1;
    }
    return {
      ...shot,
      marks: shot.marks.map((mark) => {
        const track = markTrack(mark);
        const role = roles.get(track)!;
        return { ...mark, track, person: role.person, automatic: role.automatic };
      }),
    };
  });
}

// ---------------------------------------------------------------------------------------------
// Segment planning.

/**
 * Cuts a video into windows of at most 360 frames along shot ends, covering it without gaps. Each
 * window takes as many whole shots as fit; a shot longer than what is left of the window is cut at
 * the window's end, and its last piece joins the shots that follow. A window generates when one of
 * its shots holds marks.
 */
export function planReplacementSegments(shots: ShotSelection[]): PlannedSegment[] {
  const plan: PlannedSegment[] = [];
  let start = 0;
  let next = 0;
  while (next < shots.length) {
    const limit = start + 360;
    let taken = next;
    let generate = false;
    while (taken < shots.length && shots[taken].end <= limit) {
      if (shots[taken].marks.length > 0) generate = true;
      taken += 1;
    }
    let end: number;
    if (taken > next) {
      end = shots[taken - 1].end;
    } else {
      end = limit;
      generate = shots[next].marks.length > 0;
    }
    plan.push({ start, end, generate });
    start = end;
    next = taken;
  }
  return plan;
}

/** The seconds asked for a window of `frames` frames: at least 5, else the started seconds. */
export function replacementSegmentDuration(frames: number): number {
  return Math.max(5, Math.ceil(frames / 24));
}

// ---------------------------------------------------------------------------------------------
// The save queue and the action registry.

const pendingSaves = new Map<string, Promise<unknown>>();
const trackedActions = new Map<string, Promise<unknown>>();
const downloads = new Map<string, Promise<unknown>>();

/** Keeps `promise` under `key` until it settles, unless another entry took its place meanwhile. */
function register(registry: Map<string, Promise<unknown>>, key: string, promise: Promise<unknown>): void {
  registry.set(key, promise);
  const clear = () => {
    if (registry.get(key) === promise) registry.delete(key);
  };
  promise.then(clear, clear);
}

/**
 * Stores `draft` as the project's document once every earlier save of the project has ended,
 * whichever way; saves therefore reach the native core in the order of the calls. A save queued
 * before the sign-in changed fails "cancelled" instead of being sent.
 */
export function saveReplacementDraft(projectId: string, draft: unknown): Promise<null> {
  const current = sameLogin();
  const previous = pendingSaves.get(projectId) ?? Promise.resolve();
  const save = previous
    .catch(() => undefined)
    .then(() => {
      if (!current()) throw cancelled();
      return saveReplacementProject({ projectId, draft });
    });
  register(pendingSaves, projectId, save);
  return save;
}

/** The project's pending save, or undefined when none is queued. */
export function waitForReplacementSave(projectId: string): Promise<unknown> | undefined {
  return pendingSaves.get(projectId);
}

/** Records the page action running for the project, so that a later page instance can wait for it. */
export function trackReplacementAction<T>(projectId: string, promise: Promise<T>): Promise<T> {
  register(trackedActions, projectId, promise);
  return promise;
}

/** Settles after the project's tracked action and then its pending save; never fails. */
export async function waitForReplacementProject(projectId: string): Promise<void> {
  await trackedActions.get(projectId)?.catch(() => undefined);
  await pendingSaves.get(projectId)?.catch(() => undefined);
}

// ---------------------------------------------------------------------------------------------
// The legacy draft of an older front end.

export function legacyDraftKey(userId: string): string {
  return LEGACY_DRAFT_PREFIX + userId;
}

/** The stored draft when it can be adopted: it has a clip id and a non-empty list of shots. */
export function readLegacyDraft(text: string | null): Record<string, unknown> | null {
  if (text === null) return null;
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  if (value === null || typeof value !== "object" || Array.isArray(value)) return null;
  const draft = value as { clip?: unknown; shots?: unknown };
  const clip = draft.clip as { id?: unknown } | null | undefined;
  if (clip === null || typeof clip !== "object" || clip.id === undefined || clip.id === null || clip.id === "") return null;
  if (!Array.isArray(draft.shots) || draft.shots.length === 0) return null;
  return value as Record<string, unknown>;
}

/**
 * Moves the legacy draft of `userId` into a project; resolves with the project id, or null when no
 * adoptable draft is stored. A failure of the native adoption passes to the caller and keeps the
 * entry, so the next call tries again.
 */
export async function adoptReplacementDraft(userId: string): Promise<string | null> {
  const key = legacyDraftKey(userId);
  const draft = readLegacyDraft(readKey(key));
  if (draft === null) return null;
  const projectId = await adoptReplacementDraftCommand({ draft });
  // Should the removal fail, the next adoption finds the same clip and answers the same project.
  writeKey(key, null);
  return projectId;
}

// ---------------------------------------------------------------------------------------------
// The shared result download.

/**
 * Downloads the cloud result of `taskId` into the clip's folder. Callers asking for the same result
 * under the same sign-in while a download runs share it; a call after it ended downloads again.
 */
export function downloadReplacementResult(draftId: string, taskId: string, matchSourceDuration = false): Promise<null> {
  const key = [getAuthSessionId(), draftId, taskId, String(matchSourceDuration)].join(":");
  const running = downloads.get(key);
  if (running !== undefined) return running as Promise<null>;
  const download = downloadReplacementVideo({
    draftId,
    taskId,
    matchSourceDuration,
    ...cloudToken(),
  });
  register(downloads, key, download);
  return download;
}

// ---------------------------------------------------------------------------------------------
// Cloud task ids and task queries.

const HEX32 = /^[0-9a-f]{32}$/i;
const HYPHENATED = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

/** The 32 hex digits of a UUID text (hyphenated, plain, braced or "urn:uuid:"), or null. */
function uuidDigits(text: string): string | null {
  let body = text;
  if (body.length === 38 && body.startsWith("{") && body.endsWith("}")) body = body.slice(1, -1);
  else if (body.length === 45 && body.slice(0, 9).toLowerCase() === "urn:uuid:") body = body.slice(9);
  if (HYPHENATED.test(body)) return body.replace(/-/g, "").toLowerCase();
  if (body === text && HEX32.test(body)) return body.toLowerCase();
  return null;
}

/** True for a UUID in one of the forms the native core reads. */
export function isUuidText(text: unknown): text is string {
  return typeof text === "string" && uuidDigits(text) !== null;
}

/** The lowercase hyphenated form of a UUID text, or null when the text is no UUID. */
export function normalizeUuid(text: string): string | null {
  const digits = uuidDigits(text);
  if (digits === null) return null;
  return [digits.slice(0, 8), digits.slice(8, 12), digits.slice(12, 16), digits.slice(16, 20), digits.slice(20)].join("-");
}

/**
 * A cloud task as the page stores it: the id in lowercase hyphenated form, the status, and the
 * error when the answer has a text there; other fields are left behind. An answer whose id is no
 * UUID or whose status is no text cannot be used.
 */
export function readCloudTask(value: unknown): CloudTask {
  const record = value !== null && typeof value === "object" && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
  const id = typeof record.id === "string" ? normalizeUuid(record.id) : null;
  if (id === null || typeof record.status !== "string") throw new ApiError(0, UNREADABLE_TASK_MESSAGE);
  const task: CloudTask = { id, status: record.status };
  if (typeof record.error === "string") task.error = record.error;
  return task;
}

/**
 * Asks the cloud service for a task (`path`: "/videos/task/<id>" or
 * "/videos/replacement/request/<id>", ids percent-encoded by the caller) without any cache. A query
 * that has not answered within 20 s is aborted and fails with status 408.
 */
export function fetchTaskWithTimeout(path: string): Promise<CloudTask> {
  const controller = new AbortController();
  let timer: ReturnType<typeof setTimeout> | undefined;
  const timeout = new Promise<never>((_, reject) => {
    timer = setTimeout(() => {
      controller.abort();
      reject(new ApiError(408, TASK_QUERY_TIMEOUT_MESSAGE));
    }, TASK_QUERY_TIMEOUT_MS);
  });
  const query = cloudFetch<unknown>(path, { cache: "no-store", signal: controller.signal }).then(readCloudTask);
  // The abort rejects the query as well; that rejection is the timeout's, already told.
  query.catch(() => undefined);
  return Promise.race([query, timeout]).finally(() => clearTimeout(timer));
}

/** The path of the cloud's lookup of a request the page made. */
export function replacementRequestPath(requestId: string): string {
  return "/videos/replacement/request/" + encodeURIComponent(requestId);
}

/** The path of the cloud's status of a task. */
export function cloudTaskPath(taskId: string): string {
  return "/videos/task/" + encodeURIComponent(taskId);
}

// ---------------------------------------------------------------------------------------------
// Prices.

function isCount(value: unknown): value is number {
  return typeof value === "number" && Number.isInteger(value) && value >= 0;
}

/** The signed-in account's replacement prices, read afresh; an unreadable answer is refused. */
export async function loadReplacementPrices(): Promise<ReplacementPrices> {
  const answer = await cloudFetch<unknown>("/videos/replacement/prices", { cache: "no-store" });
  const record = answer !== null && typeof answer === "object" && !Array.isArray(answer) ? (answer as Record<string, unknown>) : null;
  if (record === null || !Array.isArray(record.table)) throw new ApiError(0, UNREADABLE_PRICES_MESSAGE);
  const table: ReplacementPrices["table"] = [];
  for (const row of record.table as unknown[]) {
    const entry = row !== null && typeof row === "object" ? (row as Record<string, unknown>) : {};
    if (!isCount(entry.seconds) || !isCount(entry.price)) throw new ApiError(0, UNREADABLE_PRICES_MESSAGE);
    table.push({ seconds: entry.seconds, price: entry.price });
  }
  let perSecond: number | null = null;
  if (record.per_second !== undefined && record.per_second !== null) {
    if (!isCount(record.per_second)) throw new ApiError(0, UNREADABLE_PRICES_MESSAGE);
    perSecond = record.per_second;
  }
  return { table, per_second: perSecond };
}

/**
 * The price of `seconds`: the table's entry, else the per-second price times the seconds when that
 * price is given and not 0, else null (unknown).
 */
export function priceFromTable(prices: ReplacementPrices | null | undefined, seconds: number): number | null {
  if (!prices) return null;
  const row = prices.table.find((entry) => entry.seconds === seconds);
  if (row !== undefined) return row.price;
  if (prices.per_second !== null && prices.per_second !== 0) return prices.per_second * seconds;
  return null;
}

/** Forgets the registries, as a full page load does (tests only). */
export function resetReplaceForTests(): void {
  pendingSaves.clear();
  trackedActions.clear();
  downloads.clear();
}
