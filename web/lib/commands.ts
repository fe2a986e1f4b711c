// The native commands the pages call, each declared once with its arguments and its answer. Every
// call goes through invokeCmd (the workspace session, token renewal, stale answers) and so through
// the one bridge module; a page imports the function of its command, never a command's name.
import type { CharacterImageView, CharacterView } from "../app/characters/characters-model.ts";
import type {
  ImageProjectDetail,
  ImageProjectDraft,
  ImageProjectOutput,
  ImageReferences,
} from "../app/projects/image-creation/image-creation-model.ts";
import type { CreateProjectArgs } from "../app/projects/projects-model.ts";
import type { VideoClipView, VideoJob, VideoJobTicket, VideoSegmentView } from "../app/projects/workspace/video-segments-model.ts";
import type { JobTicket, ShotImageView, ShotView } from "../app/projects/workspace/workspace-types.ts";
import type { StyleView } from "../app/styles/styles-model.ts";
import { invokeCmd } from "./api.ts";
import type { CloudTask, ImportedClip, ReplacementPerson, ReplacementProject, ShotSelection } from "./replace-types.ts";

/**
 * The codes of a failed native command (the core's closed list), "cancelled" for an answer the
 * client dropped, and the cloud's codes that a page tells apart.
 */
export type ErrorCode =
  | "error"
  | "not_found"
  | "cancelled"
  | "invalid_token"
  | "unauthorized"
  | "invalid_image"
  | "invalid_style"
  | "invalid_character"
  | "invalid_preview"
  | "missing_script"
  | "missing_appearance"
  | "no_images"
  | "order_mismatch"
  | "stale_image_references"
  | "image_provider_error"
  | "llm_provider_error"
  | "model_not_configured"
  | "video_provider_error"
  | "replacement_submit_unknown"
  | "replacement_conflict"
  | "invalid_replacement_media"
  | "replacement_unavailable"
  | "replacement_preview_outdated"
  | "feedback_conflict";

/** A project as create_project, get_project, list_projects and update_project answer it. */
export interface ProjectSummary {
  id: string;
  name: string;
  script: string;
  /** The derived status. */
  status: string;
  style_id: string | null;
  style_name: string | null;
  narrator_voice_id: string | null;
  aspect_ratio: string;
  type: string;
  shot_count: number;
  cover_storage_key: string | null;
  created_at: string;
  updated_at: string;
}

/** The file a comic export leaves in the temporary folder, for save_export_file. */
export interface ExportTempFile {
  filename: string;
  temp_path: string;
}

/** The access token of a cloud call (cloudToken()); invokeCmd renews it and adds the refresh token. */
interface Token {
  token: string | null;
}

type None = Record<string, never>;

/** Every command: [its arguments, its answer]. */
interface Commands {
  // Projects
  list_projects: [None, ProjectSummary[]];
  create_project: [CreateProjectArgs, ProjectSummary];
  get_project: [{ projectId: string }, ProjectSummary];
  update_project: [
    {
      projectId: string;
      body: { name?: string; script?: string; aspect_ratio?: string; style_id?: string | null; narrator_voice_id?: string | null };
    },
    ProjectSummary,
  ];
  delete_project: [{ projectId: string }, null];
  // Shots and their images
  list_shots: [{ projectId: string }, ShotView[]];
  add_shot: [{ projectId: string; body: { content: string } }, ShotView];
  update_shot: [{ shotId: string; body: Record<string, unknown> }, ShotView];
  reorder_shots: [{ projectId: string; body: Record<string, unknown> }, ShotView[]];
  delete_shot: [{ shotId: string }, null];
  split_storyboard: [{ projectId: string; body: Record<string, never> } & Token, JobTicket];
  generate_batch: [{ projectId: string; body: { only_pending: boolean } } & Token, JobTicket];
  generate_shot: [{ shotId: string; body: Record<string, never> } & Token, ShotImageView];
  regenerate_shot: [{ shotId: string; body: Record<string, never> } & Token, ShotImageView];
  upload_shot_image: [{ shotId: string; bytes: number[]; filename: string }, ShotImageView];
  list_shot_images: [{ shotId: string }, ShotImageView[]];
  select_shot_image: [{ shotId: string; imageId: string }, ShotImageView];
  // Jobs
  get_job: [{ jobId: string }, VideoJob];
  list_active_jobs: [{ projectId: string }, VideoJob[]];
  // Exports
  export_zip: [{ projectId: string }, ExportTempFile];
  export_comic_strip: [{ projectId: string; mode: "strip" | "staircase" }, ExportTempFile];
  save_export_file: [{ filename: string; tempPath: string }, string | null];
  // Video
  list_video_segments: [{ projectId: string }, VideoSegmentView[]];
  list_video_clips: [{ projectId: string }, VideoClipView[]];
  generate_videos: [{ projectId: string; model: string; resolution: string } & Token, VideoJobTicket];
  regenerate_video_segment: [{ projectId: string; model: string; resolution: string; groupIndex: number; shotIds: string[] } & Token, VideoJobTicket];
  rewrite_video_act: [{ projectId: string; groupIndex: number; shotIds: string[] } & Token, VideoJobTicket];
  export_video: [{ projectId: string; allowPartial: boolean }, VideoClipView];
  export_video_clip: [{ projectId: string }, string | null];
  export_video_segment: [{ projectId: string; segmentId: string }, string | null];
  // Styles
  list_styles: [None, StyleView[]];
  create_style: [{ body: { name: string; prompt: string } } & Token, StyleView];
  update_style: [{ styleId: string; body: { name: string; prompt: string } }, StyleView];
  regenerate_style_preview: [{ styleId: string } & Token, StyleView];
  finalize_style: [{ styleId: string; name?: string }, StyleView];
  delete_style: [{ styleId: string }, null];
  // Characters
  list_characters: [None, CharacterView[]];
  create_character: [{ body: Record<string, unknown> } & Token, CharacterView];
  update_character: [{ characterId: string; body: Record<string, unknown> }, CharacterView];
  regenerate_character_image: [{ characterId: string } & Token, CharacterView];
  finalize_character: [{ characterId: string }, CharacterView];
  delete_character: [{ characterId: string }, null];
  list_character_images: [{ characterId: string }, CharacterImageView[]];
  set_primary_character_image: [{ characterId: string; imageId: string }, null];
  delete_character_image: [{ characterId: string; imageId: string }, null];
  list_clothing_sources: [{ characterId: string }, string[]];
  list_product_sources: [{ characterId: string }, string[]];
  // Image projects
  get_image_project: [{ projectId: string }, ImageProjectDetail];
  save_image_project: [{ projectId: string; draft: ImageProjectDraft }, null];
  save_image_project_references: [{ projectId: string; sources: string[]; referenceVersion: string }, ImageReferences];
  generate_project_image: [{ projectId: string; draft: ImageProjectDraft; referenceVersion: string } & Token, ImageProjectOutput];
  export_project_image: [{ projectId: string; outputId: string }, string | null];
  // Replacement projects
  get_replacement_project: [{ projectId: string }, ReplacementProject];
  save_replacement_project: [{ projectId: string; draft: unknown }, null];
  adopt_replacement_draft: [{ draft: unknown }, string | null];
  import_replacement_video: [undefined, ImportedClip | null];
  discard_replacement_draft: [{ draftId: string }, null];
  replacement_frame: [{ draftId: string; frame: number }, unknown];
  select_replacement_people: [{ projectId: string; characterIds: string[] | null }, ReplacementPerson[] | null];
  prepare_replacement_video: [{ draftId: string; shots: ShotSelection[]; personCount: number; operationId: string }, null];
  submit_replacement_video: [{ projectId: string; requestId: string; duration: number; expectedPrice: number } & Token, CloudTask];
  export_replacement_video: [{ projectId: string; draftId: string; taskId: string }, string | null];
  download_replacement_video: [{ draftId: string; taskId: string; matchSourceDuration: boolean } & Token, null];
  cache_replacement_segment: [{ projectId: string; batchId: string; index: number } & Token, null];
  assemble_replacement_video: [{ projectId: string; batchId: string; resultId: string; tasks: (string | null)[] }, number];
}

export type CommandName = keyof Commands;
export type CommandArgs<N extends CommandName> = Commands[N][0];
export type CommandAnswer<N extends CommandName> = Commands[N][1];

function command<N extends CommandName>(name: N): (args: CommandArgs<N>) => Promise<CommandAnswer<N>> {
  return (args) => (args === undefined ? invokeCmd<CommandAnswer<N>>(name) : invokeCmd<CommandAnswer<N>>(name, args as Record<string, unknown>));
}

export const listProjects = command("list_projects");
export const createProject = command("create_project");
export const getProject = command("get_project");
export const updateProject = command("update_project");
export const deleteProject = command("delete_project");

export const listShots = command("list_shots");
export const addShot = command("add_shot");
export const updateShot = command("update_shot");
export const reorderShots = command("reorder_shots");
export const deleteShot = command("delete_shot");
export const splitStoryboard = command("split_storyboard");
export const generateBatch = command("generate_batch");
export const generateShot = command("generate_shot");
export const regenerateShot = command("regenerate_shot");
export const uploadShotImage = command("upload_shot_image");
export const listShotImages = command("list_shot_images");
export const selectShotImage = command("select_shot_image");

export const getJob = command("get_job");
export const listActiveJobs = command("list_active_jobs");

export const exportZip = command("export_zip");
export const exportComicStrip = command("export_comic_strip");
export const saveExportFile = command("save_export_file");

export const listVideoSegments = command("list_video_segments");
export const listVideoClips = command("list_video_clips");
export const generateVideos = command("generate_videos");
export const regenerateVideoSegment = command("regenerate_video_segment");
export const rewriteVideoAct = command("rewrite_video_act");
export const exportVideo = command("export_video");
export const exportVideoClip = command("export_video_clip");
export const exportVideoSegment = command("export_video_segment");

export const listStyles = command("list_styles");
export const createStyle = command("create_style");
export const updateStyle = command("update_style");
export const regenerateStylePreview = command("regenerate_style_preview");
export const finalizeStyle = command("finalize_style");
export const deleteStyle = command("delete_style");

export const listCharacters = command("list_characters");
export const createCharacter = command("create_character");
export const updateCharacter = command("update_character");
export const regenerateCharacterImage = command("regenerate_character_image");
export const finalizeCharacter = command("finalize_character");
export const deleteCharacter = command("delete_character");
export const listCharacterImages = command("list_character_images");
export const setPrimaryCharacterImage = command("set_primary_character_image");
export const deleteCharacterImage = command("delete_character_image");
export const listClothingSources = command("list_clothing_sources");
export const listProductSources = command("list_product_sources");

export const getImageProject = command("get_image_project");
export const saveImageProject = command("save_image_project");
export const saveImageProjectReferences = command("save_image_project_references");
export const generateProjectImage = command("generate_project_image");
export const exportProjectImage = command("export_project_image");

export const getReplacementProject = command("get_replacement_project");
export const saveReplacementProject = command("save_replacement_project");
export const adoptReplacementDraftCommand = command("adopt_replacement_draft");
export const importReplacementVideo = (): Promise<ImportedClip | null> => command("import_replacement_video")(undefined);
export const discardReplacementDraft = command("discard_replacement_draft");
export const replacementFrame = command("replacement_frame");
export const selectReplacementPeople = command("select_replacement_people");
export const prepareReplacementVideo = command("prepare_replacement_video");
export const submitReplacementVideo = command("submit_replacement_video");
export const exportReplacementVideo = command("export_replacement_video");
export const downloadReplacementVideo = command("download_replacement_video");
export const cacheReplacementSegment = command("cache_replacement_segment");
export const assembleReplacementVideo = command("assemble_replacement_video");

/** The export a comic template asks for. */
export type ComicExport =
  { name: "export_zip"; args: CommandArgs<"export_zip"> } | { name: "export_comic_strip"; args: CommandArgs<"export_comic_strip"> };

export function runComicExport(call: ComicExport): Promise<ExportTempFile> {
  return call.name === "export_zip" ? exportZip(call.args) : exportComicStrip(call.args);
}
