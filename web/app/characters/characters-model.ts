// The characters page's rules: kinds, the error text, readiness of the forms and of the editor, the
// bodies of create_character and update_character, and the outcome toasts.
import { ApiError } from "../../lib/api.ts";
import type { ReferenceSource } from "../../components/reference-images.ts";
import { deleteConfirm } from "../../lib/toast.ts";

export type CharacterKind = "person" | "product";

export interface CharacterImageView {
  id: string;
  storage_key: string;
  prompt?: string | null;
  is_primary: boolean;
  created_at?: string;
}

export interface CharacterView {
  id: string;
  name: string;
  age?: string | null;
  gender?: string | null;
  appearance: string;
  kind: string;
  product_size: string | null;
  style_id: string | null;
  style_name: string | null;
  voice_id: string | null;
  primary_image: CharacterImageView | null;
  image_count: number;
  status: string;
  error: string | null;
  created_at?: string;
}

export interface StyleOption {
  id: string;
  name: string;
  type: string;
  preview_storage_key: string;
  status: string;
}

/** An entry without kind counts as a person. */
export function characterKind(entry: { kind?: string | null }): CharacterKind {
  return entry.kind === "product" ? "product" : "person";
}

export function activeStyles<T extends { status: string }>(styles: readonly T[]): T[] {
  return styles.filter((style) => style.status === "active");
}

/** The page's error text: none for a dropped answer, any error object's message, else "操作失败". */
export function characterErrorText(failure: unknown): string {
  if (failure instanceof ApiError) return failure.code === "cancelled" ? "" : failure.message;
  if (failure instanceof Error) return failure.message;
  return "操作失败";
}

export interface OutcomeToast {
  type: "success" | "error";
  message: string;
}

export function characterOutcomeToast(entry: CharacterView): OutcomeToast {
  const what = characterKind(entry) === "product" ? "产品设定图" : "形象图";
  if (entry.status === "failed" || entry.error) {
    return { type: "error", message: `「${entry.name}」${what}生成失败：${entry.error || "未知错误"}` };
  }
  if (entry.status === "pending") return { type: "success", message: `「${entry.name}」${what}已生成，请在卡片上保存` };
  return { type: "success", message: `「${entry.name}」${what}已更新` };
}

const blank = (text: string | null | undefined) => (text ?? "").trim() === "";
const styleIsActive = (styleId: string, styles: readonly { id: string }[]) => styleId !== "" && styles.some((style) => style.id === styleId);

export interface PersonForm {
  name: string;
  appearance: string;
  sources: ReferenceSource[];
  styleId: string;
  voiceId: string | null;
}

export interface ProductForm {
  name: string;
  supplement: string;
  size: string;
  sources: ReferenceSource[];
  styleId: string;
}

export const EMPTY_PERSON: PersonForm = { name: "", appearance: "", sources: [], styleId: "", voiceId: null };
export const EMPTY_PRODUCT: ProductForm = { name: "", supplement: "", size: "", sources: [], styleId: "" };

export function personFormReady(form: PersonForm, styles: readonly { id: string }[]): boolean {
  return !blank(form.name) && !blank(form.appearance) && styleIsActive(form.styleId, styles);
}

export function productFormReady(form: ProductForm, styles: readonly { id: string }[]): boolean {
  return !blank(form.name) && !blank(form.size) && (!blank(form.supplement) || form.sources.length > 0) && styleIsActive(form.styleId, styles);
}

export function personCreateBody(form: PersonForm, sources: string[]) {
  return {
    name: form.name,
    appearance: form.appearance,
    style_id: form.styleId,
    voice_id: form.voiceId,
    clothing_sources: sources,
  };
}

export function productCreateBody(form: ProductForm, sources: string[]) {
  return {
    kind: "product",
    name: form.name,
    appearance: form.supplement,
    product_size: form.size,
    style_id: form.styleId,
    product_sources: sources,
  };
}

/** The editor's state for one entry. */
export interface EditorFields {
  kind: CharacterKind;
  name: string;
  appearance: string;
  size: string;
  styleId: string;
  voiceId: string | null;
  /** The sources as loaded or changed; undefined while not loaded. */
  sources: ReferenceSource[] | undefined;
  changed: boolean;
}

export function editorFields(entry: CharacterView): EditorFields {
  return {
    kind: characterKind(entry),
    name: entry.name,
    appearance: entry.appearance ?? "",
    size: entry.product_size ?? "",
    styleId: entry.style_id ?? "",
    voiceId: entry.voice_id ?? null,
    sources: undefined,
    changed: false,
  };
}

export function editorReady(fields: EditorFields, styles: readonly { id: string }[]): boolean {
  if (!styleIsActive(fields.styleId, styles)) return false;
  if (fields.kind === "person") return !blank(fields.appearance);
  if (blank(fields.name) || blank(fields.size) || fields.sources === undefined) return false;
  return fields.sources.length > 0 || !blank(fields.appearance);
}

/** The body of update_character; the sources key only when the images were changed. */
export function updateBody(fields: EditorFields, sources: string[] | undefined): Record<string, unknown> {
  const body: Record<string, unknown> =
    fields.kind === "person"
      ? { appearance: fields.appearance, style_id: fields.styleId, voice_id: fields.voiceId }
      : { name: fields.name, appearance: fields.appearance, product_size: fields.size, style_id: fields.styleId };
  if (fields.changed && sources !== undefined) body[fields.kind === "person" ? "clothing_sources" : "product_sources"] = sources;
  return body;
}

export function deleteConfirmation(kind: CharacterKind) {
  const noun = kind === "product" ? "产品" : "角色";
  return deleteConfirm("删除" + noun, `删除后无法恢复，确定删除该${noun}及其所有参考图？`);
}

/** The sheets with `imageId` main and every other not main. */
export function withPrimarySheet(sheets: readonly CharacterImageView[], imageId: string): CharacterImageView[] {
  return sheets.map((sheet) => ({ ...sheet, is_primary: sheet.id === imageId }));
}

/** The active card's count line: "{n} 张设定图" (product) or "{n} 张参考图" (person), with the style's name. */
export function countLine(entry: CharacterView): string {
  const noun = characterKind(entry) === "product" ? "设定图" : "参考图";
  const base = `${entry.image_count} 张${noun}`;
  return entry.style_name ? `${base} · ${entry.style_name}` : base;
}

/** The update-failure line of an active card that carries an error. */
export function updateFailureLine(entry: CharacterView): string | null {
  if (!entry.error) return null;
  return entry.primary_image ? "更新失败，已保留原设定图。" + entry.error : "更新失败。" + entry.error;
}
