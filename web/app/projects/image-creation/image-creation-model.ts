// The rules of the image creation page that do not need React: the draft's limits, the work that
// outlives the page (draft saves chained per login and project, the draft owed while a save is due,
// the one reference save or generation under way), and the texts that depend on the page's state.
import type { OwedWrite } from "../../../lib/owed-writes.ts";

export const MAX_PROMPT_CODE_POINTS = 8000;
export const AUTOSAVE_DELAY_MS = 350;
export const BUSY_POLL_MS = 1800;

export const PROMPT_TOO_LONG = "生图指令最多支持 8000 字。";

export interface ImageProjectDraft {
  name: string;
  prompt: string;
  aspect_ratio: string;
}

export interface ImageReferences {
  sources: string[];
  version: string;
}

export interface ImageProjectOutput {
  id: string;
  storage_key: string;
  prompt: string;
  aspect_ratio: string;
  created_at: string;
}

export interface ImageProjectDetail {
  draft: ImageProjectDraft;
  references: ImageReferences;
  outputs: ImageProjectOutput[];
  busy: boolean;
}

export type DraftField = keyof ImageProjectDraft;

const DRAFT_FIELDS: readonly DraftField[] = ["name", "prompt", "aspect_ratio"];

/** The fields in which `next` differs from `shown`. */
export function changedFields(shown: ImageProjectDraft | null, next: ImageProjectDraft): DraftField[] {
  return DRAFT_FIELDS.filter((field) => shown === null || shown[field] !== next[field]);
}

/**
 * The draft after a load: the loaded values, except the fields edited since the load was asked for,
 * which stay as shown (the answer may have been read before their save was stored).
 */
export function draftAfterLoad(shown: ImageProjectDraft | null, loaded: ImageProjectDraft, edited: ReadonlySet<DraftField>): ImageProjectDraft {
  if (shown === null) return loaded;
  return {
    name: edited.has("name") ? shown.name : loaded.name,
    prompt: edited.has("prompt") ? shown.prompt : loaded.prompt,
    aspect_ratio: edited.has("aspect_ratio") ? shown.aspect_ratio : loaded.aspect_ratio,
  };
}

/** The length of a text in Unicode code points (a character outside the BMP counts once). */
export function codePointLength(text: string): number {
  let count = 0;
  for (const _ of text) count += 1;
  return count;
}

export function isBlank(text: string): boolean {
  return text.trim() === "";
}

export function promptTooLong(prompt: string): boolean {
  // Every code point takes one or two UTF-16 units: most texts are decided without counting.
  if (prompt.length <= MAX_PROMPT_CODE_POINTS) return false;
  return codePointLength(prompt) > MAX_PROMPT_CODE_POINTS;
}

/** A draft that may be saved: a name that is not blank and a prompt within the limit. */
export function draftSavable(draft: ImageProjectDraft): boolean {
  return !isBlank(draft.name) && !promptTooLong(draft.prompt);
}

/** A draft that may be generated from: savable, and a prompt that is not blank. */
export function draftGeneratable(draft: ImageProjectDraft): boolean {
  return draftSavable(draft) && !isBlank(draft.prompt);
}

/** The key of a project's pending work: the auth session id, ":" and the project id. */
export function pendingKey(authSession: string, projectId: string): string {
  return authSession + ":" + projectId;
}

/** The key under which a project's unsaved draft is owed (kept and sent should the page go away). */
export function owedDraftKey(projectId: string): string {
  return "image-project:" + projectId;
}

/** The save of `draft` as an owed write. */
export function owedDraft(projectId: string, draft: ImageProjectDraft): OwedWrite {
  return { command: "save_image_project", args: { projectId, draft } };
}

export interface PendingDraftSave {
  draft: ImageProjectDraft;
  saved: Promise<void>;
}

/**
 * The work of every editor of this page, kept for the life of the page's scripts: it survives
 * leaving the page, so that an editor opened again waits for it instead of racing it.
 */
export const pendingDraftSaves = new Map<string, PendingDraftSave>();
export const pendingImageOperations = new Map<string, Promise<unknown>>();

export interface FlushRequest {
  /** The auth session id the flush is for. */
  session: string;
  projectId: string;
  /** The draft not saved yet, or null. */
  draft: ImageProjectDraft | null;
  /** True while the auth session is still the one the flush is for. */
  sameSession(): boolean;
  /** Sends the draft; runs only after every earlier save of the project has settled. */
  save(draft: ImageProjectDraft): Promise<void>;
}

/**
 * Saves the unsaved draft behind the project's earlier saves. Saves of one project run strictly one
 * after another, the draft already being saved is not saved twice, and a draft that may not be
 * saved, or one for another login, is not saved at all: the chain as it stands is answered then.
 */
export function flushDraftSave(request: FlushRequest): Promise<void> {
  const key = pendingKey(request.session, request.projectId);
  const previous = pendingDraftSaves.get(key);
  const draft = request.draft;
  if (draft === null || (previous !== undefined && previous.draft === draft) || !draftSavable(draft) || !request.sameSession()) {
    return previous?.saved ?? Promise.resolve();
  }
  const after = previous ? previous.saved.then(ignore, ignore) : Promise.resolve();
  const saved = after.then(() => request.save(draft));
  const record: PendingDraftSave = { draft, saved };
  pendingDraftSaves.set(key, record);
  const clear = () => {
    if (pendingDraftSaves.get(key) === record) pendingDraftSaves.delete(key);
  };
  saved.then(clear, clear);
  return saved;
}

/** Records the reference save or generation under way for `key` until it settles. */
export function trackImageOperation<T>(key: string, operation: Promise<T>): Promise<T> {
  pendingImageOperations.set(key, operation);
  const clear = () => {
    if (pendingImageOperations.get(key) === operation) pendingImageOperations.delete(key);
  };
  operation.then(clear, clear);
  return operation;
}

function ignore(): void {}

/**
 * The text a failure shows: an error object's own message (empty for a dropped answer, which shows
 * nothing), `fallback` for anything else.
 */
export function failureMessage(failure: unknown, fallback: string): string {
  return failure instanceof Error ? failure.message : fallback;
}

/** The output shown large: the one with the selected id, else the newest. */
export function selectedOutput(outputs: readonly ImageProjectOutput[], selectedId: string | null): ImageProjectOutput | undefined {
  return outputs.find((output) => output.id === selectedId) ?? outputs[0];
}

/** The label of the thumbnail at `index` (0 = newest): the oldest image is number 1. */
export function historyLabel(count: number, index: number): string {
  return "查看生成结果 " + (count - index);
}

export function submitLabel(generating: boolean, busy: boolean): string {
  if (generating) return "正在生成…";
  return busy ? "正在处理…" : "立即生成";
}

export function emptyResultText(generating: boolean, busy: boolean): string {
  if (generating) return "正在生成图片…";
  return busy ? "正在处理图片…" : "生成的图片会显示在这里";
}

/** An answer's outputs, newest first as the native core sends them; anything else is none. */
export function outputsOf(detail: Partial<ImageProjectDetail> | null | undefined): ImageProjectOutput[] {
  return Array.isArray(detail?.outputs) ? detail.outputs : [];
}

/** The list with `output` first and no other entry of its id. */
export function withNewOutput(outputs: readonly ImageProjectOutput[], output: ImageProjectOutput): ImageProjectOutput[] {
  return [output, ...outputs.filter((entry) => entry.id !== output.id)];
}
