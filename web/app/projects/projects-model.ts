// The rules of the projects page that do not need React: tabs and type texts, filtering, the
// project's address, the status label, the relative time and the arguments of create_project.

import type { ProjectSummary } from "../../lib/commands.ts";

export type { ProjectSummary };

export const TYPE_KEYS = ["image", "comic", "video", "replacement"] as const;
export type ProjectType = (typeof TYPE_KEYS)[number];
export const TAB_KEYS = ["all", ...TYPE_KEYS] as const;
export type TabKey = (typeof TAB_KEYS)[number];

/** The window event after a change of an image project or a deletion; the list reloads on it. */
export const IMAGE_PROJECT_UPDATED = "vexa:image-project-updated";

export interface TabInfo {
  label: string;
  description: string;
  noun: string;
}

export const TABS: Record<TabKey, TabInfo> = {
  all: { label: "全部", description: "查看已有项目，或新建项目开始创作。", noun: "项目" },
  image: { label: "图片创作", description: "输入生图指令，可添加本地参考图。", noun: "图片项目" },
  comic: { label: "漫画创作", description: "将脚本拆成分镜，批量生成并导出漫画。", noun: "漫画项目" },
  video: { label: "漫剧创作", description: "将脚本拆成导演分镜，逐幕生成并合并导出。", noun: "漫剧项目" },
  replacement: { label: "视频换人", description: "导入参考视频，框选人物并生成换人成片。", noun: "视频换人项目" },
};

export interface TypeInfo {
  placeholder: string;
  /** The unit after shot_count on a card; null: no count is shown. */
  countUnit: string | null;
  emptyScript: string;
  page: "image-creation" | "workspace" | "video-replacement";
  deleteMessage: string;
}

const TYPES: Record<ProjectType, TypeInfo> = {
  image: {
    placeholder: "如：夏日海报",
    countUnit: "张",
    emptyScript: "尚未填写生图指令",
    page: "image-creation",
    deleteMessage: "删除后无法恢复，确定删除该项目及其参考图和生成图片？",
  },
  comic: {
    placeholder: "如：第一话 · 觉醒",
    countUnit: "幅",
    emptyScript: "（空脚本）",
    page: "workspace",
    deleteMessage: "删除后无法恢复，确定删除该项目及其所有分镜？",
  },
  video: {
    placeholder: "如：第一集 · 觉醒",
    countUnit: "镜",
    emptyScript: "（空脚本）",
    page: "workspace",
    deleteMessage: "删除后无法恢复，确定删除该项目及其所有分镜？",
  },
  replacement: {
    placeholder: "如：模特换装",
    countUnit: null,
    emptyScript: "尚未导入参考视频",
    page: "video-replacement",
    deleteMessage: "删除后无法恢复，确定删除该项目及其本地素材和成片？",
  },
};

/** One of the four type keys; any other value counts as "comic". */
export function typeKey(type: string): ProjectType {
  return (TYPE_KEYS as readonly string[]).includes(type) ? (type as ProjectType) : "comic";
}

export function typeInfo(type: string): TypeInfo {
  return TYPES[typeKey(type)];
}

/** The tab of the query parameter `tab`; "all" for a missing or unknown value. */
export function tabFromQuery(value: string | null | undefined): TabKey {
  return (TAB_KEYS as readonly string[]).includes(value ?? "") ? (value as TabKey) : "all";
}

/** The type the new-project dialog starts with on a tab. */
export function defaultCreateType(tab: TabKey): ProjectType {
  return tab === "all" ? "comic" : tab;
}

export function projectHref(project: Pick<ProjectSummary, "id" | "type">): string {
  return "/projects/" + typeInfo(project.type).page + "?id=" + encodeURIComponent(project.id);
}

export type StatusTone = "success" | "danger" | "primary";

export function statusLabel(status: string): { text: string; tone: StatusTone } {
  switch (status) {
    case "completed":
      return { text: "已完成", tone: "success" };
    case "failed":
      return { text: "生成失败", tone: "danger" };
    case "generating":
      return { text: "生成中", tone: "primary" };
    default:
      return { text: "草稿，尚未标记完成", tone: "primary" };
  }
}

/** The count line of a card ("12 幅"), or null for a type that shows none. */
export function countLabel(project: Pick<ProjectSummary, "type" | "shot_count">): string | null {
  const unit = typeInfo(project.type).countUnit;
  return unit === null ? null : `${project.shot_count} ${unit}`;
}

/** Milliseconds of a stored time; a time without a zone is UTC. NaN when unreadable. */
export function parseStoredTime(text: string): number {
  const trimmed = text.trim();
  const zoneless = /^\d{4}-\d{2}-\d{2}[ T]\d{2}:\d{2}(:\d{2}(\.\d+)?)?$/.test(trimmed);
  return Date.parse(zoneless ? trimmed.replace(" ", "T") + "Z" : trimmed);
}

/** "刚刚", "N 分钟前", "N 小时前", "N 天前", or the calendar date from 30 days on. */
export function formatRelativeTime(updatedAt: string, now: number = Date.now()): string {
  const time = parseStoredTime(updatedAt);
  if (Number.isNaN(time)) return updatedAt;
  const minutes = Math.floor((now - time) / 60_000);
  if (minutes < 1) return "刚刚";
  if (minutes < 60) return `${minutes} 分钟前`;
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return `${hours} 小时前`;
  const days = Math.floor(hours / 24);
  if (days < 30) return `${days} 天前`;
  return new Date(time).toLocaleDateString();
}

/** The items a tab shows, in list order. */
export function visibleProjects<T extends Pick<ProjectSummary, "type">>(items: readonly T[], tab: TabKey): T[] {
  return tab === "all" ? [...items] : items.filter((item) => item.type === tab);
}

export interface CreateProjectArgs {
  body: { name: string; type: ProjectType; aspect_ratio?: "16:9" };
}

/** The arguments of create_project, or null when the name is blank. Never a script. */
export function createProjectArgs(name: string, type: ProjectType): CreateProjectArgs | null {
  const trimmed = name.trim();
  if (trimmed === "") return null;
  return type === "video" ? { body: { name: trimmed, type, aspect_ratio: "16:9" } } : { body: { name: trimmed, type } };
}

/** The list with `project` first and no other item of its id. */
export function putFirst<T extends { id: string }>(items: readonly T[], project: T): T[] {
  return [project, ...items.filter((item) => item.id !== project.id)];
}

export function withoutProject<T extends { id: string }>(items: readonly T[], id: string): T[] {
  return items.filter((item) => item.id !== id);
}
