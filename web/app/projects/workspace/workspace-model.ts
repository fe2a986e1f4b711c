// The pure rules of the project workspace: which page a project belongs on, the tab sets and the
// active tab, the script limit, what a load keeps of the screen, when leaving writes the header,
// when a split may start, and the texts of the split and the act-rewrite banner.
import { ApiError, generationErrorMessage } from "../../../lib/api.ts";
import { errorText, type ActRewrite, type PickerCharacter, type ProjectSummary } from "./workspace-types.ts";

// ---------------------------------------------------------------------------------------------
// The frame.

/** The tab set a project opens with: video projects have their own, every other type the comic one. */
export type WorkspaceKind = "comic" | "video";

export type TabKey = "storyboard" | "generate" | "export" | "video";
export type TabIcon = "notebook" | "sparkles" | "download" | "clapperboard";

export interface WorkspaceTab {
  key: TabKey;
  label: string;
  icon: TabIcon;
}

export const WORKSPACE_TABS: Readonly<Record<WorkspaceKind, readonly WorkspaceTab[]>> = {
  comic: [
    { key: "storyboard", label: "脚本分镜", icon: "notebook" },
    { key: "generate", label: "生图工作台", icon: "sparkles" },
    { key: "export", label: "导出", icon: "download" },
  ],
  video: [
    { key: "storyboard", label: "脚本分镜", icon: "notebook" },
    { key: "video", label: "视频分段", icon: "clapperboard" },
    { key: "export", label: "合并导出", icon: "download" },
  ],
};

export function workspaceKind(type: string | null | undefined): WorkspaceKind {
  return type === "video" ? "video" : "comic";
}

/** The chosen tab when the kind's set has it, else the storyboard. */
export function activeTab(kind: WorkspaceKind, chosen: TabKey): TabKey {
  return WORKSPACE_TABS[kind].some((tab) => tab.key === chosen) ? chosen : "storyboard";
}

/** Where a project of `type` is shown instead of the workspace, or null when it stays here. */
export function redirectFor(type: string | null | undefined, projectId: string): string | null {
  const page = type === "image" ? "image-creation" : type === "replacement" ? "video-replacement" : null;
  return page === null ? null : `/projects/${page}?id=${encodeURIComponent(projectId)}`;
}

export function backHref(kind: WorkspaceKind): string {
  return "/projects?tab=" + kind;
}

/** The page key: user and project together, or null while either is missing. */
export function pageKey(userId: string | null | undefined, projectId: string | null | undefined): string | null {
  return userId && projectId ? userId + ":" + projectId : null;
}

/** What the frame knows of the page key's project once get_project has answered. */
export type Resolution = { key: string; kind: WorkspaceKind } | { key: string; error: string };

/**
 * After get_project failed: a missing project (and a dropped answer) opens the comic frame, whose
 * storyboard tab reports the failure; any other failure is shown with a way to read it again, since
 * a guessed comic frame could offer comic work on a video project.
 */
export function resolutionAfterFailure(key: string, failure: unknown): Resolution {
  if (failure instanceof ApiError && (failure.code === "not_found" || failure.code === "cancelled")) {
    return { key, kind: "comic" };
  }
  return { key, error: errorText(failure, LOAD_FAILED) || LOAD_FAILED };
}

export const LOAD_FAILED = "读取项目失败";
export const RELOAD_PROJECT = "重新读取项目";

// ---------------------------------------------------------------------------------------------
// The script and the header.

export const SCRIPT_LIMIT = 5000;

/** The length of a text in Unicode code points (a character outside the BMP counts once). */
export function codePointCount(text: string): number {
  let count = 0;
  for (let i = 0; i < text.length; i++) {
    const unit = text.charCodeAt(i);
    // A high surrogate followed by a low one is one code point.
    if (unit >= 0xd800 && unit <= 0xdbff && i + 1 < text.length) {
      const next = text.charCodeAt(i + 1);
      if (next >= 0xdc00 && next <= 0xdfff) i++;
    }
    count++;
  }
  return count;
}

export function overLimit(count: number): boolean {
  return count > SCRIPT_LIMIT;
}

export function overLimitMessage(count: number): string {
  return `脚本最多支持 ${SCRIPT_LIMIT} 字，当前 ${count} 字，请精简后再试`;
}

export function counterText(count: number): string {
  return `${count} / ${SCRIPT_LIMIT} 字`;
}

export interface HeaderFields {
  name: string;
  script: string;
  aspect_ratio: string;
}

export function headerOf(project: ProjectSummary): HeaderFields {
  return { name: project.name, script: project.script, aspect_ratio: project.aspect_ratio || "1:1" };
}

export type HeaderField = keyof HeaderFields;

/**
 * The header fields after a load: the loaded project's values, except the fields edited and not yet
 * written, which stay as shown. A field never touched takes the loaded value even when another was
 * typed in before the project came: the blank name shown before the load is no name to keep.
 */
export function headerAfterLoad(shown: HeaderFields, loaded: ProjectSummary, edited: ReadonlySet<HeaderField>): HeaderFields {
  const stored = headerOf(loaded);
  return {
    name: edited.has("name") ? shown.name : stored.name,
    script: edited.has("script") ? shown.script : stored.script,
    aspect_ratio: edited.has("aspect_ratio") ? shown.aspect_ratio : stored.aspect_ratio,
  };
}

/**
 * What a header write sends: every field once the project is loaded; before that only the fields
 * edited, since the others show placeholders and not the project's values.
 */
export function headerBody(fields: HeaderFields, loaded: boolean, edited: ReadonlySet<HeaderField>): Partial<HeaderFields> {
  if (loaded) return { name: fields.name, script: fields.script, aspect_ratio: fields.aspect_ratio };
  const body: Partial<HeaderFields> = {};
  for (const field of ["name", "script", "aspect_ratio"] as const) {
    if (edited.has(field)) body[field] = fields[field];
  }
  return body;
}

/**
 * The stored project after a load: the loaded one, except that a style or voice saved while the load
 * was in flight wins over the one in its answer.
 */
export function projectAfterLoad(current: ProjectSummary | null, loaded: ProjectSummary, pickerSavedMeanwhile: boolean): ProjectSummary {
  if (current === null || current.id !== loaded.id || !pickerSavedMeanwhile) return loaded;
  return {
    ...loaded,
    style_id: current.style_id,
    style_name: current.style_name,
    narrator_voice_id: current.narrator_voice_id,
  };
}

export interface LeaveState {
  loaded: boolean;
  /** Name, script or ratio differ from what was last written. */
  dirty: boolean;
  /** Name or script were typed in since the last write. */
  typed: boolean;
  script: string;
}

/** Leaving writes a header whose name or script was typed in (a ratio alone is not), within the limit. */
export function writesOnLeave(state: LeaveState): boolean {
  return state.loaded && state.dirty && state.typed && !overLimit(codePointCount(state.script));
}

// ---------------------------------------------------------------------------------------------
// Styles, characters and the split.

export interface StyleRow {
  id: string;
  name: string;
  type: string;
  status: string;
  preview_storage_key: string | null;
}

export interface CharacterRow {
  id: string;
  name: string;
  status: string;
  voice_id?: string | null;
  kind: string;
  primary_image?: { storage_key?: string | null } | null;
}

export function activeStyles(styles: readonly StyleRow[]): { id: string; name: string; type: string; preview_storage_key: string }[] {
  return styles
    .filter((style) => style.status === "active")
    .map((style) => ({ id: style.id, name: style.name, type: style.type, preview_storage_key: style.preview_storage_key ?? "" }));
}

export function pickerCharacters(characters: readonly CharacterRow[]): PickerCharacter[] {
  return characters.map((character) => ({
    id: character.id,
    name: character.name,
    status: character.status,
    voice_id: character.voice_id ?? null,
    kind: character.kind,
    primary_image_storage_key: character.primary_image?.storage_key ?? null,
  }));
}

export function hasUsableStyle(project: ProjectSummary | null, styles: readonly { id: string }[]): boolean {
  const styleId = project?.style_id;
  return !!styleId && styles.some((style) => style.id === styleId);
}

export const NO_STYLE_HINT = "请选择画风后再进行智能分镜、生成图片或视频。";
export const SPLIT_HINT = "智能分镜会按你的脚本自动拆成合适数量的分镜。";
export const BLANK_SCRIPT = "请先填写脚本再分镜";
export const SPLIT_FAILED = "分镜失败，请稍后重试或修改脚本";
export const OPERATION_FAILED = "操作失败";

/** Why "智能分镜" does not start, before any confirmation: nothing, or the toast to show. */
export type SplitRefusal = { silent: true } | { message: string } | null;

export function splitRefusal(usableStyle: boolean, script: string): SplitRefusal {
  if (!usableStyle) return { silent: true };
  if (script.trim() === "") return { message: BLANK_SCRIPT };
  const count = codePointCount(script);
  if (overLimit(count)) return { message: overLimitMessage(count) };
  return null;
}

export function splitButtonLabel(running: boolean): string {
  return running ? "分镜中…" : "智能分镜";
}

/** The toast of a split job that ended as failed. */
export function splitFailureMessage(error: string | null | undefined): string {
  const trimmed = (error ?? "").trim();
  return generationErrorMessage(trimmed === "" ? SPLIT_FAILED : trimmed);
}

// ---------------------------------------------------------------------------------------------
// The act-rewrite banner.

export interface RewriteBanner {
  alert: boolean;
  spinner: boolean;
  title: string;
  text: string;
}

export function rewriteBusy(rewrite: ActRewrite | null): boolean {
  return rewrite !== null && (rewrite.status === "starting" || rewrite.status === "running");
}

export function rewriteBanner(rewrite: ActRewrite | null): RewriteBanner | null {
  if (rewrite === null || rewrite.status === "done") return null;
  const busy = rewriteBusy(rewrite);
  let text: string;
  if (rewrite.status === "starting") text = "正在读取本幕最新脚本并提交改写，请稍候。";
  else if (rewrite.status === "running") text = "正在等待文本模型改写。完成后会自动覆盖本幕脚本，镜头数量和顺序保持不变，请稍候。";
  else text = rewrite.error || "原脚本和角色选择已保留，请返回「视频分段」重新操作。";
  return {
    alert: rewrite.status === "failed",
    spinner: busy,
    title: busy ? `正在自动改写${rewrite.label}脚本…` : `${rewrite.label}脚本改写未完成`,
    text,
  };
}
