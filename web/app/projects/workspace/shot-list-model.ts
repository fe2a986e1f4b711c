// The rules of the storyboard's shot list that need no React: act sections, the per-section character
// limits (they agree with the native act limits: five characters, two of them voiced, act-less shots
// in runs of five), the order a comic drag sends, the drop position of a video drag, the bodies of
// card saves and how their answers merge into the list.
import type { PickerCharacter, ShotView } from "./workspace-types.ts";

/** Characters per act, and how many of them may carry a voice. */
export const ACT_CHARACTER_LIMIT = 5;
export const ACT_VOICE_LIMIT = 2;
/** Act-less shots of a video storyboard form sections of at most this many shots. */
export const LOOSE_SECTION_SIZE = 5;

export const VOICE_LIMIT_REASON = `本幕最多选择 ${ACT_VOICE_LIMIT} 个已绑定音色的角色`;
export const CHARACTER_LIMIT_REASON = `本幕人物和产品合计最多选择 ${ACT_CHARACTER_LIMIT} 个`;

export const EMPTY_STORYBOARD = "还没有分镜，填好脚本后点「智能分镜」自动拆分。";
export const VIDEO_LIST_HINT =
  "拖动镜头左上角的手柄，可调整顺序或移入其他幕。受影响的视频分段需要重新生成。" +
  ` 每幕最多选择 ${ACT_CHARACTER_LIMIT} 个角色，其中绑定音色的最多 ${ACT_VOICE_LIMIT} 个。` +
  " 使用角色音色时，请在说话的镜头选择角色，并在声音/台词中写「角色库姓名：台词」。旁白写「旁白：内容」。";

export const SAVE_FALLBACK = "保存失败";
export const ACTION_FALLBACK = "操作失败";

export interface ActSection {
  /** Stable key of the section: "act:<act_index>" or "loose:<n>". */
  key: string;
  /** 1, 2, 3 … for acts in storyboard order; 0 for a run of act-less shots. */
  act: number;
  shots: ShotView[];
}

/**
 * The sections of a video storyboard: one per act_index (its shots in list order), ordered by the
 * smallest index they hold and numbered from 1, then the act-less shots in list order cut into runs
 * of five, each with act number 0.
 */
export function actSections(shots: readonly ShotView[]): ActSection[] {
  const acts = new Map<number, { shots: ShotView[]; first: number }>();
  const loose: ShotView[] = [];
  for (const shot of shots) {
    if (shot.act_index === null || shot.act_index === undefined) {
      loose.push(shot);
      continue;
    }
    const act = acts.get(shot.act_index);
    if (act) {
      act.shots.push(shot);
      act.first = Math.min(act.first, shot.index);
    } else {
      acts.set(shot.act_index, { shots: [shot], first: shot.index });
    }
  }
  const sections: ActSection[] = [...acts.entries()]
    .sort((a, b) => a[1].first - b[1].first)
    .map(([actIndex, act], n) => ({ key: "act:" + actIndex, act: n + 1, shots: act.shots }));
  for (let start = 0; start < loose.length; start += LOOSE_SECTION_SIZE) {
    sections.push({ key: "loose:" + start / LOOSE_SECTION_SIZE, act: 0, shots: loose.slice(start, start + LOOSE_SECTION_SIZE) });
  }
  return sections;
}

/** The heading of a video section. */
export function sectionHeading(act: number): string {
  return act > 0 ? `第 ${act} 幕` : "未分幕镜头";
}

/** The characters the picker offers: active ones, products only in video projects. */
export function selectableCharacters(characters: readonly PickerCharacter[], video: boolean): PickerCharacter[] {
  return characters.filter((character) => character.status === "active" && (video || character.kind !== "product"));
}

const isVoiced = (character: PickerCharacter) => character.kind !== "product" && character.voice_id !== null && character.voice_id !== "";

/**
 * The selectable characters that a card of this section cannot add, with the reason shown as their
 * tooltip. Characters already bound anywhere in the section are always available.
 */
export function unavailableCharacters(
  section: readonly ShotView[],
  characters: readonly PickerCharacter[],
  selectable: readonly PickerCharacter[],
): Map<string, string> {
  const bound = new Set<string>();
  for (const shot of section) for (const id of shot.character_ids) bound.add(id);
  let voiced = 0;
  for (const character of characters) if (isVoiced(character) && bound.has(character.id)) voiced += 1;
  const reasons = new Map<string, string>();
  for (const character of selectable) {
    if (bound.has(character.id)) continue;
    if (isVoiced(character) && voiced >= ACT_VOICE_LIMIT) reasons.set(character.id, VOICE_LIMIT_REASON);
    else if (bound.size >= ACT_CHARACTER_LIMIT) reasons.set(character.id, CHARACTER_LIMIT_REASON);
  }
  return reasons;
}

/** The character list after a click on `id`: without it when bound, else with it appended. */
export function toggledCharacterIds(ids: readonly string[], id: string): string[] {
  return ids.includes(id) ? ids.filter((bound) => bound !== id) : [...ids, id];
}

/** What the picker's button reads: the bound names found among the selectable characters. */
export function boundNames(ids: readonly string[], selectable: readonly PickerCharacter[]): string {
  const byId = new Map(selectable.map((character) => [character.id, character.name]));
  return ids.flatMap((id) => (byId.has(id) ? [byId.get(id)!] : [])).join("、");
}

/**
 * The ids a comic drag sends: the dragged id taken out and put at the target's former position, so
 * a shot dragged downwards lands after the target and one dragged upwards before it. Null when the
 * drop is not a move (same shot, or either shot missing).
 */
export function comicDragOrder(ids: readonly string[], dragged: string, target: string): string[] | null {
  const from = ids.indexOf(dragged);
  const to = ids.indexOf(target);
  if (from < 0 || to < 0 || from === to) return null;
  const order = ids.filter((id) => id !== dragged);
  order.splice(to, 0, dragged);
  return order;
}

/** A video drop lands after the target when the pointer is in the lower half of its card. */
export function dropAfter(pointerY: number, top: number, height: number): boolean {
  return pointerY > top + height / 2;
}

/** The six text fields of a video card, absent values as empty text. */
export interface VideoFields {
  content: string;
  shot_size: string;
  camera: string;
  audio: string;
  act_scene: string;
  act_mood: string;
}

export function videoFieldsOf(shot: ShotView): VideoFields {
  return {
    content: shot.content ?? "",
    shot_size: shot.shot_size ?? "",
    camera: shot.camera ?? "",
    audio: shot.audio ?? "",
    act_scene: shot.act_scene ?? "",
    act_mood: shot.act_mood ?? "",
  };
}

/**
 * The body of a video text save: the six fields as typed. An emptied field goes as empty text, which
 * update_shot stores as NULL; null there would mean "unchanged" and the emptying would be lost.
 */
export function videoSaveBody(fields: VideoFields): Record<keyof VideoFields, string> {
  return {
    content: fields.content,
    shot_size: fields.shot_size,
    camera: fields.camera,
    audio: fields.audio,
    act_scene: fields.act_scene,
    act_mood: fields.act_mood,
  };
}

/** A video text save's answer in the list: the list's own order, act and binding stay. */
export function mergeVideoTextAnswer(current: ShotView, answer: ShotView): ShotView {
  return {
    ...answer,
    index: current.index,
    act_index: current.act_index,
    act_title: current.act_title,
    character_ids: current.character_ids,
    characters: current.characters,
  };
}

/** A toggle's answer in the list: the whole shot in comic projects, only the binding in video ones. */
export function mergeToggleAnswer(current: ShotView, answer: ShotView, video: boolean): ShotView {
  if (!video) return answer;
  return { ...current, character_ids: answer.character_ids, characters: answer.characters, updated_at: answer.updated_at };
}

/** The list with shot `id` replaced through `merge`; the same list when the shot is gone. */
export function replaceShot(shots: readonly ShotView[], id: string, merge: (current: ShotView) => ShotView): ShotView[] {
  const at = shots.findIndex((shot) => shot.id === id);
  if (at < 0) return shots as ShotView[];
  const next = shots.slice();
  next[at] = merge(shots[at]);
  return next;
}

/** The status pill of a comic card: a chosen image counts, whatever status the shot carries. */
export function statusPill(shot: Pick<ShotView, "status" | "selected_image_storage_key">): string {
  return shot.status === "generated" || (shot.selected_image_storage_key ?? "") !== "" ? "已出图" : "待生成";
}

export function listHeading(video: boolean, count: number): string {
  return video ? `镜头（${count}）` : `分镜（${count}）`;
}

export function addLabel(video: boolean, adding: boolean): string {
  if (adding) return "新增中…";
  return video ? "新增镜头" : "新增分镜";
}

/** The label of a video card: its place in its act, or its number for an act-less shot. */
export function videoCardLabel(act: number, position: number, index: number): string {
  return act > 0 ? `第${act}幕 第${position}镜` : `镜头 ${index + 1}`;
}

export function saveStatusText(status: SaveStatus): string {
  return status === "saving" ? "保存中…" : status === "saved" ? "已保存" : "";
}

export type SaveStatus = "" | "saving" | "saved";
