// The styles page's rules: its error text, the create body, the save arguments and the outcome toasts.
import { ApiError } from "../../lib/api.ts";
import { finishedSince, type StatusMemory } from "../../components/status-memory.ts";

export interface StyleView {
  id: string;
  name: string;
  prompt: string;
  preview_storage_key: string;
  type: string;
  status: string;
  error: string | null;
  editable: boolean;
  created_at: string;
}

export const BLANK_STYLE_PROMPT = "请输入画风提示词";
export const UNNAMED_STYLE = "未命名画风";

/** The page's error text: none for a dropped answer, an ApiError's message, else "操作失败". */
export function styleErrorText(failure: unknown): string {
  if (failure instanceof ApiError) return failure.code === "cancelled" ? "" : failure.message;
  return "操作失败";
}

/** The body of create_style, or null when the prompt is blank. */
export function createStyleBody(name: string, prompt: string): { name: string; prompt: string } | null {
  const trimmedPrompt = prompt.trim();
  if (trimmedPrompt === "") return null;
  const trimmedName = name.trim();
  return { name: trimmedName === "" ? UNNAMED_STYLE : trimmedName, prompt: trimmedPrompt };
}

/** The arguments of finalize_style: the card's name trimmed, left out when blank. */
export function finalizeStyleArgs(styleId: string, name: string): { styleId: string; name?: string } {
  const trimmed = name.trim();
  return trimmed === "" ? { styleId } : { styleId, name: trimmed };
}

export interface OutcomeToast {
  type: "success" | "error";
  message: string;
}

export function styleOutcomeToast(style: StyleView): OutcomeToast {
  if (style.status === "failed") {
    return { type: "error", message: `「${style.name}」预览生成失败：${style.error || "未知错误"}` };
  }
  return { type: "success", message: `「${style.name}」预览已生成，请在卡片上保存` };
}

/** The toasts of a change of the list: one for each style that left "generating". */
export function styleOutcomeToasts(memory: StatusMemory, styles: readonly StyleView[]): OutcomeToast[] {
  return finishedSince(memory, styles).map(styleOutcomeToast);
}
