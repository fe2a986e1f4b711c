// The pure rules of the replacement page: the shots of a freshly imported clip, the values the page
// derives from its draft at every render, and the marking editor's edits of the shots (drawing a box
// with its track matching, removing marks, splitting and merging shots). Every edit answers a new list
// of shots, or null when the edit is not possible; nothing here touches the page's state.
import { markTrack } from "../../../lib/replace.ts";
import type { Box, ImportedClip, Mark, ProjectDraft, ShotSelection } from "../../../lib/replace-types.ts";
import type { ReplacementDerived, ReplacementView } from "./page-contract.ts";

/** Frames per second of every imported clip. */
const FPS = 24;
/** Most marks of one shot. */
export const MAX_SHOT_MARKS = 12;
/** Most tracks (people followed) of one shot. */
export const MAX_SHOT_TRACKS = 5;
/** The smallest width and height of a box, as a fraction of the picture. */
export const MIN_BOX_SIZE = 0.01;
/** A drawn box takes over a track when it overlaps that track's nearest mark by more than this. */
export const MATCH_IOU = 0.35;

export const LOAD_FAILED = "暂时无法读取视频换人项目，请重试。";
export const ACTION_FAILED = "操作失败，请稍后重试";
export const UNSAVED_TEXT = "项目有改动尚未保存。";
export const FRAME_UNREADABLE = "无法读取该画面，请选择其它帧";

// ---------------------------------------------------------------------------------------------
// Import and derived values.

/** One shot ending at each cut inside the clip, then one ending at the clip's last frame. */
export function shotsFromCuts(clip: Pick<ImportedClip, "cuts" | "frames">): ShotSelection[] {
  // The cuts sorted, once each, strictly inside the clip: an answer without frame 0 or with a cut
  // given twice still makes shots that are neither empty nor out of order.
  const ends = [...new Set(clip.cuts)].filter((cut) => cut > 0 && cut < clip.frames).sort((a, b) => a - b);
  const shots: ShotSelection[] = ends.map((end) => ({ end, marks: [] }));
  shots.push({ end: clip.frames, marks: [] });
  return shots;
}

/** The question asked before another video replaces a draft that holds work. */
export const REPLACE_VIDEO_QUESTION = {
  title: "更换视频",
  message: "更换后当前视频的标记、角色和成片将被清除，确定更换？",
  confirmText: "更换视频",
  cancelText: "取消",
  danger: true,
};

/** True when importing another video would lose marks, people or a result of `draft`. */
export function replacingLosesWork(draft: ProjectDraft): boolean {
  return draft.people.length > 0 || draft.task !== undefined || draft.shots.some((shot) => shot.marks.length > 0);
}

/** Whole seconds of a single submission of `frames` frames: round(frames / 24), at most 15. */
export function importDuration(frames: number): number {
  return Math.min(15, Math.round(frames / FPS));
}

/** The draft of a newly imported clip: its shots without marks, no people, nothing else kept. */
export function importedDraft(clip: ImportedClip): ProjectDraft {
  return { clip, shots: shotsFromCuts(clip), people: [], duration: importDuration(clip.frames) };
}

/** The time text of frame `n`: seconds with one decimal, then " 秒". */
export function frameTimeText(n: number): string {
  return (n / FPS).toFixed(1) + " 秒";
}

export interface DerivedInput {
  draft: ProjectDraft | null;
  sourceAvailable: boolean;
  /** An action is running (its name is not empty). */
  acting: boolean;
  unsaved: boolean;
  view: ReplacementView | null;
}

/** The values every part of the page reads from the shown draft. */
export function deriveValues({ draft, sourceAvailable, acting, unsaved, view }: DerivedInput): ReplacementDerived {
  const status = draft?.task?.status;
  const taskRunning = status !== undefined && status !== "failed" && status !== "completed";
  const busy = taskRunning || draft?.submission !== undefined || (draft?.batch !== undefined && draft.batch.paused !== true);
  const markedShots = draft ? draft.shots.filter((shot) => shot.marks.length > 0).length : 0;
  const depthReady = draft?.depthVersion !== undefined && sourceAvailable;
  const completed = status === "completed";
  let currentView: ReplacementView = "source";
  if (view === "depth" && depthReady) currentView = "depth";
  else if ((view === "result" || view === null) && completed) currentView = "result";
  return {
    taskRunning,
    busy,
    markedShots,
    hasMarks: sourceAvailable && markedShots > 0,
    depthReady,
    completed,
    peopleLocked: draft === null || !sourceAvailable || acting || busy || unsaved,
    currentView,
    seconds: draft ? draft.clip.frames / FPS : 0,
  };
}

/** The text of a failed action or load: an error's own message, else `fallback`. */
export function failureText(failure: unknown, fallback: string): string {
  return failure instanceof Error && failure.message !== "" ? failure.message : fallback;
}

// ---------------------------------------------------------------------------------------------
// Shots and marks.

/** The index of the shot that holds `frame`: the first whose end is greater (the last one past the end). */
export function shotIndexAt(shots: ShotSelection[], frame: number): number {
  const index = shots.findIndex((shot) => shot.end > frame);
  return index === -1 ? shots.length - 1 : index;
}

/** The first frame of shot `index`: the previous shot's end, or 0. */
export function shotStart(shots: ShotSelection[], index: number): number {
  return index > 0 ? shots[index - 1].end : 0;
}

/** The marks of `shot` drawn on `frame`. */
export function marksAt(shot: ShotSelection | undefined, frame: number): Mark[] {
  return shot ? shot.marks.filter((mark) => mark.frame === frame) : [];
}

/** The distinct tracks of `marks` in the order of their first mark. */
export function tracksOf(marks: Mark[]): number[] {
  const tracks: number[] = [];
  for (const mark of marks) {
    const track = markTrack(mark);
    if (!tracks.includes(track)) tracks.push(track);
  }
  return tracks;
}

/** Marks by frame, then by track; marks that compare equal keep their order. */
export function sortMarks(marks: Mark[]): Mark[] {
  return [...marks].sort((a, b) => a.frame - b.frame || markTrack(a) - markTrack(b));
}

/** The frame a shot chip jumps to: the frame of the shot's first mark, else the shot's start. */
export function chipFrame(shots: ShotSelection[], index: number): number {
  return shots[index]?.marks[0]?.frame ?? shotStart(shots, index);
}

/** The distinct frames of the marks of `shot`, in the order of its marks. */
export function markedFrames(shot: ShotSelection | undefined): number[] {
  const frames: number[] = [];
  for (const mark of shot?.marks ?? []) if (!frames.includes(mark.frame)) frames.push(mark.frame);
  return frames;
}

/** The label of a mark's box: its person's name, else "人物 {track}" among several tracks, else "已框选". */
export function markLabel(mark: Mark, peopleNames: string[], trackCount: number): string {
  const name = peopleNames[(mark.person ?? 1) - 1];
  if (name !== undefined) return name;
  return trackCount > 1 ? `人物 ${markTrack(mark)}` : "已框选";
}

function withShot(shots: ShotSelection[], index: number, shot: ShotSelection): ShotSelection[] {
  return shots.map((current, at) => (at === index ? shot : current));
}

// ---------------------------------------------------------------------------------------------
// Drawing a box.

export interface Point {
  x: number;
  y: number;
}

function clampUnit(value: number): number {
  return Math.min(1, Math.max(0, value));
}

/** A pointer position as fractions of the picture area, each clamped to 0..1. */
export function pointIn(rect: { left: number; top: number; width: number; height: number }, clientX: number, clientY: number): Point {
  return {
    x: rect.width > 0 ? clampUnit((clientX - rect.left) / rect.width) : 0,
    y: rect.height > 0 ? clampUnit((clientY - rect.top) / rect.height) : 0,
  };
}

/** The box spanned by two points, or null when it is narrower or lower than the least size. */
export function boxBetween(start: Point, end: Point): Box | null {
  const box: Box = [
    clampUnit(Math.min(start.x, end.x)),
    clampUnit(Math.min(start.y, end.y)),
    clampUnit(Math.max(start.x, end.x)),
    clampUnit(Math.max(start.y, end.y)),
  ];
  if (box[2] - box[0] < MIN_BOX_SIZE || box[3] - box[1] < MIN_BOX_SIZE) return null;
  return box;
}

/** Intersection over union of two boxes (0 when they do not overlap). */
export function intersectionOverUnion(a: Box, b: Box): number {
  const width = Math.min(a[2], b[2]) - Math.max(a[0], b[0]);
  const height = Math.min(a[3], b[3]) - Math.max(a[1], b[1]);
  if (width <= 0 || height <= 0) return 0;
  const overlap = width * height;
  const union = (a[2] - a[0]) * (a[3] - a[1]) + (b[2] - b[0]) * (b[3] - b[1]) - overlap;
  return union > 0 ? overlap / union : 0;
}

/** Whether a drag may start: the shot has room for a new mark, or the frame has a mark to replace. */
export function canStartDrag(shot: ShotSelection | undefined, frame: number): boolean {
  if (!shot) return false;
  return shot.marks.length < MAX_SHOT_MARKS || marksAt(shot, frame).length > 0;
}

/** Each track's mark nearest in frame to `frame` (the earlier one in the list on equal distance). */
function nearestPerTrack(shot: ShotSelection, frame: number): Mark[] {
  return tracksOf(shot.marks).map((track) => {
    let best: Mark | undefined;
    for (const mark of shot.marks) {
      if (markTrack(mark) !== track) continue;
      if (best === undefined || Math.abs(mark.frame - frame) < Math.abs(best.frame - frame)) best = mark;
    }
    return best as Mark;
  });
}

/**
 * The mark a new box on `frame` continues: of each track's mark nearest in frame, the one whose box
 * overlaps the new box best, by more than MATCH_IOU (the earlier track on a tie). Without one, the
 * only track of a shot is taken when the frame has no mark yet.
 */
export function matchMark(shot: ShotSelection, frame: number, box: Box): Mark | null {
  const candidates = nearestPerTrack(shot, frame);
  let match: Mark | null = null;
  let best = MATCH_IOU;
  for (const mark of candidates) {
    const overlap = intersectionOverUnion(mark.box, box);
    if (overlap > best) {
      best = overlap;
      match = mark;
    }
  }
  if (match === null && candidates.length === 1 && marksAt(shot, frame).length === 0) match = candidates[0];
  return match;
}

/**
 * The shots after a box was drawn on `frame`: the box joins the matched track (or the smallest free
 * one of 1..5) and replaces that track's mark on the frame. Null when nothing changes: no shot, all
 * five tracks used and no match, or a full shot with no mark of that track to replace.
 */
export function drawBox(shots: ShotSelection[], frame: number, box: Box): ShotSelection[] | null {
  const index = shotIndexAt(shots, frame);
  const shot = shots[index];
  if (!shot) return null;
  const match = matchMark(shot, frame, box);
  let track: number;
  if (match) track = markTrack(match);
  else {
    const used = new Set(shot.marks.map(markTrack));
    const free = [1, 2, 3, 4, 5].find((candidate) => !used.has(candidate));
    if (free === undefined) return null;
    track = free;
  }
  const replaced = shot.marks.find((mark) => mark.frame === frame && markTrack(mark) === track);
  if (!replaced && shot.marks.length >= MAX_SHOT_MARKS) return null;
  const mark: Mark = {
    frame,
    box,
    track,
    person: match?.person ?? 1,
    automatic: match ? match.automatic === true : true,
  };
  const others = shot.marks.filter((current) => current !== replaced);
  return withShot(shots, index, { ...shot, marks: sortMarks([...others, mark]) });
}

/** The shots without the mark of `track` on `frame`. */
export function removeMark(shots: ShotSelection[], frame: number, track: number): ShotSelection[] {
  const index = shotIndexAt(shots, frame);
  const shot = shots[index];
  if (!shot) return shots;
  const marks = shot.marks.filter((mark) => !(mark.frame === frame && markTrack(mark) === track));
  return withShot(shots, index, { ...shot, marks });
}

/** The shots without any mark on `frame`. */
export function clearFrame(shots: ShotSelection[], frame: number): ShotSelection[] {
  const index = shotIndexAt(shots, frame);
  const shot = shots[index];
  if (!shot) return shots;
  return withShot(shots, index, { ...shot, marks: shot.marks.filter((mark) => mark.frame !== frame) });
}

// ---------------------------------------------------------------------------------------------
// Splitting and merging shots.

/** Whether the shot holding `frame` can be split there: not on its first frame. */
export function canSplitAt(shots: ShotSelection[], frame: number): boolean {
  const index = shotIndexAt(shots, frame);
  return index >= 0 && frame > shotStart(shots, index) && frame < shots[index].end;
}

/** The shot holding `frame` cut in two at `frame`, each mark in the half that holds it; null on its first frame. */
export function splitAt(shots: ShotSelection[], frame: number): ShotSelection[] | null {
  if (!canSplitAt(shots, frame)) return null;
  const index = shotIndexAt(shots, frame);
  const shot = shots[index];
  const before: ShotSelection = { end: frame, marks: shot.marks.filter((mark) => mark.frame < frame) };
  const after: ShotSelection = { end: shot.end, marks: shot.marks.filter((mark) => mark.frame >= frame) };
  return [...shots.slice(0, index), before, after, ...shots.slice(index + 1)];
}

/**
 * The new track numbers of the current shot's tracks when it joins the previous shot, or null when
 * some track finds no number. A track keeps its number unless this renumbering gave it already or
 * the previous shot uses it for another person; it then takes the smallest number still unused.
 */
export function mergedTracks(previous: ShotSelection, current: ShotSelection): Map<number, number> | null {
  const people = new Map<number, number>();
  for (const mark of previous.marks) people.set(markTrack(mark), mark.person ?? 1);
  const given = new Set<number>();
  const renumbered = new Map<number, number>();
  for (const track of tracksOf(current.marks)) {
    let person = 1;
    for (const mark of current.marks) if (markTrack(mark) === track) person = mark.person ?? 1;
    const taken = given.has(track) || (people.has(track) && people.get(track) !== person);
    const number = taken ? [1, 2, 3, 4, 5].find((candidate) => !people.has(candidate)) : track;
    if (number === undefined) return null;
    given.add(number);
    people.set(number, person);
    renumbered.set(track, number);
  }
  return renumbered;
}

/** Shot `index` joined to the one before it, with its tracks renumbered; null when that is not possible. */
export function mergeWithPrevious(shots: ShotSelection[], index: number): ShotSelection[] | null {
  if (index < 1 || index >= shots.length) return null;
  const previous = shots[index - 1];
  const current = shots[index];
  if (previous.marks.length + current.marks.length > MAX_SHOT_MARKS) return null;
  const renumbered = mergedTracks(previous, current);
  if (renumbered === null) return null;
  const moved = current.marks.map((mark) => ({ ...mark, track: renumbered.get(markTrack(mark)) ?? markTrack(mark) }));
  const merged: ShotSelection = { end: current.end, marks: sortMarks([...previous.marks, ...moved]) };
  return [...shots.slice(0, index - 1), merged, ...shots.slice(index + 1)];
}

/**
 * The stored draft as the page keeps it: the native core writes an empty optional field as null, the
 * page leaves it out, so every "is there a submission / task / batch / preview" test reads one form.
 */
export function readStoredDraft(draft: ProjectDraft | null): ProjectDraft | null {
  const strip = (value: unknown): unknown => {
    if (Array.isArray(value)) return value.map(strip);
    if (value === null || typeof value !== "object") return value;
    const out: Record<string, unknown> = {};
    for (const [key, field] of Object.entries(value)) if (field !== null) out[key] = strip(field);
    return out;
  };
  return draft === null ? null : (strip(draft) as ProjectDraft);
}
