// What the replacement page shares between its parts: the page core (state, saving, actions) that
// page.tsx owns, the settings part (people, grey preview, single submission, result, export) and the
// batch part (long videos in segments). page.tsx builds the core at every render, then calls
// useReplacementSettings(core, { startBatch }) and useReplacementBatch(core, settings), in that order,
// and places the settings parts of replacement-settings-view.tsx.
import type { CloudTask, ProjectDraft, ReplacementBatch } from "../../../lib/replace-types.ts";

export type ActionName = "import" | "save" | "prepare" | "person" | "library" | "submit" | "batch";
export type ReplacementView = "source" | "depth" | "result";

/** Values derived from the shown draft at every render. */
export interface ReplacementDerived {
  taskRunning: boolean;
  busy: boolean;
  markedShots: number;
  hasMarks: boolean;
  depthReady: boolean;
  completed: boolean;
  peopleLocked: boolean;
  currentView: ReplacementView;
  /** clip.frames / 24, or 0 without a draft. */
  seconds: number;
}

export interface ReplacementPageCore {
  projectId: string;
  userId: string;
  /** The draft shown (may lag one render behind latest()). */
  draft: ProjectDraft | null;
  /** latestDraft, read synchronously. */
  latest(): ProjectDraft | null;
  sourceAvailable: boolean;
  /** The running action's name, or "". */
  action: ActionName | "";
  /** The synchronous flag of a running action. */
  actionRunning(): boolean;
  errorText: string;
  setErrorText(text: string): void;
  unsaved: boolean;
  /** False once the page was left. */
  mounted(): boolean;
  /** True when the page was left or the sign-in changed since this core was made. */
  stale(): boolean;
  setView(view: ReplacementView): void;
  /** The only way to change the stored project; fails "cancelled" after a change of sign-in. */
  saveDraft(draft: ProjectDraft): Promise<void>;
  /** Replaces the shown and latest draft without a save (the single task's polling saves itself). */
  replaceShownDraft(draft: ProjectDraft): void;
  /** One action at a time; the promise never fails. */
  runAction(name: ActionName, work: () => Promise<unknown>): Promise<void>;
  /** Edits of marks and of the role assignment; pass depthVersion: undefined with new shots. */
  editDraft(patch: Partial<ProjectDraft>): void;
  derived: ReplacementDerived;
}

/** What the batch part and page.tsx use of useReplacementSettings; its parts are drawn by replacement-settings-view.tsx. */
export interface ReplacementSettings {
  /** Makes the grey preview for `draft`, saves depthVersion and answers the new latest draft. */
  prepareDepth(draft: ProjectDraft): Promise<ProjectDraft>;
  /** The price of `seconds`, or null while unknown. */
  priceFor(seconds: number): number | null;
  /** Closes the library dialog, empties its selection and the polling message (a new import). */
  resetForImport(): void;
  /** True while the library dialog is open (the page's alert then stays hidden). */
  libraryOpen: boolean;
}

/** Offered by useReplacementBatch. */
export interface ReplacementBatchRun {
  /** Starts a batch for the long video of `draft` (called by submitReplacement). */
  startBatch(draft: ProjectDraft): Promise<void>;
  /** Runs a batch: every waiting segment, none (only assemble) or one index (a retry). */
  runBatch(draft: ProjectDraft, batch: ReplacementBatch, which: "waiting" | "none" | number): Promise<void>;
  /** Called after a load with a draft and the source available. */
  resume(draft: ProjectDraft): void;
  /** The "分段进度" section, or null for a short video. */
  segmentList: React.ReactNode;
}

export type { CloudTask };
