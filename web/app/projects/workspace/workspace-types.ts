// What the workspace tabs share: the native answers they read, the error text of a failed call and
// the props by which the storyboard tab hands its shot list to the list's own module.
import { ApiError } from "../../../lib/api.ts";

export type ProjectType = "comic" | "video" | "image" | "replacement";

export type { ProjectSummary } from "../../../lib/commands.ts";

export interface ShotCharacter {
  id: string;
  name: string;
}

/** list_shots, update_shot, add_shot, reorder_shots. */
export interface ShotView {
  id: string;
  project_id: string;
  index: number;
  content: string;
  status: string;
  character_ids: string[];
  characters: ShotCharacter[];
  selected_image_storage_key: string | null;
  image_count: number;
  act_index: number | null;
  act_title: string | null;
  act_scene: string | null;
  act_mood: string | null;
  shot_size: string | null;
  camera: string | null;
  audio: string | null;
  created_at: string;
  updated_at: string;
}

/** list_shot_images, generate_shot, regenerate_shot, upload_shot_image, select_shot_image. */
export interface ShotImageView {
  id: string;
  shot_id: string;
  storage_key: string;
  is_selected: boolean;
  created_at: string;
}

/** A character as the storyboard's picker knows it (reduced from list_characters). */
export interface PickerCharacter {
  id: string;
  name: string;
  status: string;
  voice_id: string | null;
  kind: string;
  primary_image_storage_key: string | null;
}

export interface JobTicket {
  id: string;
}

export interface JobResult {
  status: string;
  error?: string | null;
}

/** get_job and list_active_jobs. */
export interface Job {
  id: string;
  type: string;
  status: string;
  total: number;
  done: number;
  failed: number;
  error?: string | null;
  results?: Record<string, JobResult> | null;
}

/**
 * The text a failed call shows: nothing for a cancelled call, the message of any other ApiError,
 * `fallback` for anything else.
 */
export function errorText(failure: unknown, fallback: string): string {
  if (failure instanceof ApiError) return failure.code === "cancelled" ? "" : failure.message;
  return fallback;
}

/** The polling interval of split and batch jobs. */
export const JOB_POLL_MS = 1500;

/**
 * What the storyboard tab hands its shot list (the right-hand column). The tab owns the list and
 * the move-in-flight flag, because a move disables the whole tab, header included.
 */
export interface ShotListProps {
  projectId: string;
  /** A video project: act sections, six text fields, persons and products. */
  video: boolean;
  shots: readonly ShotView[];
  /** Functional update of the tab's list; the list module never keeps a copy of its own. */
  updateShots(update: (shots: readonly ShotView[]) => ShotView[]): void;
  /** Every character of list_characters, reduced; the list picks the selectable ones itself. */
  characters: readonly PickerCharacter[];
  /** A split job is running: drags are refused. */
  splitRunning: boolean;
  /** An act rewrite is starting or running: drags are refused. */
  rewriteBusy: boolean;
  /** Shot ids of the act rewrite under way or failed: their cards are outlined (video). */
  rewriteTargetIds: readonly string[];
  /** A reorder call is in flight (the whole tab is disabled meanwhile). */
  moving: boolean;
  setMoving(moving: boolean): void;
}

/** Every shot card carries this attribute with its shot id, so the tab can scroll to one. */
export const SHOT_CARD_ATTRIBUTE = "data-shot-id";

/** The state of an act rewrite, kept by the workspace page for its current project. */
export interface ActRewrite {
  projectId: string;
  /** A random UUID per start, or the job id after a resumption. */
  requestId: string;
  status: "starting" | "running" | "done" | "failed";
  groupIndex: number;
  shotIds: string[];
  /** The words that name the target in messages ("第 2 幕", "第 3 段", "本幕"). */
  label: string;
  jobId?: string;
  error?: string;
}
