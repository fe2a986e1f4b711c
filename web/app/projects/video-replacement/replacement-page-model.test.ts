import { describe, expect, it } from "vitest";

import { ApiError } from "../../../lib/api.ts";
import type { Box, ImportedClip, Mark, ProjectDraft, ShotSelection } from "../../../lib/replace-types.ts";
import {
  boxBetween,
  canSplitAt,
  canStartDrag,
  chipFrame,
  clearFrame,
  deriveValues,
  drawBox,
  failureText,
  frameTimeText,
  importedDraft,
  intersectionOverUnion,
  markLabel,
  markedFrames,
  matchMark,
  mergeWithPrevious,
  pointIn,
  readStoredDraft,
  removeMark,
  shotIndexAt,
  shotsFromCuts,
  sortMarks,
  splitAt,
  type DerivedInput,
} from "./replacement-page-model.ts";

const A: Box = [0.1, 0.1, 0.3, 0.5];
const B: Box = [0.6, 0.2, 0.8, 0.6];
const C: Box = [0.4, 0.6, 0.5, 0.9];
/** A box overlapping A with an intersection over union of about 0.8. */
const NEAR_A: Box = [0.11, 0.1, 0.31, 0.48];
/** A box far from A, B and C. */
const ELSEWHERE: Box = [0.85, 0.85, 0.95, 0.95];

function mark(frame: number, track: number, person: number, box: Box, automatic?: boolean): Mark {
  return automatic === undefined ? { frame, track, person, box } : { frame, track, person, box, automatic };
}

function clip(frames: number, cuts: number[] = [0]): ImportedClip {
  return { id: "3f0c6c1e-8d0a-4c52-9d0e-6f8b1b2a9c11", name: "clip.mp4", frames, width: 1280, height: 720, cuts };
}

/** Twelve marks on frames 0..5 of tracks 1 and 2 (boxes A and B), in a shot ending at 100. */
function fullShot(): ShotSelection {
  const marks: Mark[] = [];
  for (let frame = 0; frame < 6; frame += 1) marks.push(mark(frame, 1, 1, A, true), mark(frame, 2, 2, B, true));
  return { end: 100, marks };
}

/** A shot with one mark on frame 0 for each of tracks 1..5, boxes side by side on the top row. */
function fiveTracks(): ShotSelection {
  const marks = [1, 2, 3, 4, 5].map((track) => mark(0, track, 1, [(track - 1) * 0.2, 0, (track - 1) * 0.2 + 0.15, 0.3]));
  return { end: 100, marks };
}

describe("import", () => {
  it.each([
    { cuts: [0, 48, 130], frames: 200, ends: [48, 130, 200] },
    { cuts: [0], frames: 150, ends: [150] },
    { cuts: [], frames: 150, ends: [150] },
    // A cut at the very end, or one that does not move forward, would make an empty shot.
    { cuts: [0, 60, 60, 150], frames: 150, ends: [60, 150] },
    // An answer without frame 0 keeps its first cut; unsorted cuts are put in order.
    { cuts: [48, 130], frames: 200, ends: [48, 130, 200] },
    { cuts: [130, 0, 48, 48, 250], frames: 200, ends: [48, 130, 200] },
  ])("cuts $cuts of $frames frames give shots ending at $ends", ({ cuts, frames, ends }) => {
    const shots = shotsFromCuts({ cuts, frames });
    expect(shots.map((shot) => shot.end)).toEqual(ends);
    expect(shots.every((shot) => shot.marks.length === 0)).toBe(true);
  });

  it.each([
    { frames: 120, duration: 5 },
    { frames: 130, duration: 5 },
    { frames: 300, duration: 13 },
    { frames: 347, duration: 14 },
    { frames: 348, duration: 15 },
    { frames: 2400, duration: 15 },
  ])("a clip of $frames frames submits $duration s", ({ frames, duration }) => {
    expect(importedDraft(clip(frames)).duration).toBe(duration);
  });

  it("keeps nothing but the clip, its shots and an empty list of people", () => {
    const imported = clip(200, [0, 48, 130]);
    expect(importedDraft(imported)).toEqual({
      clip: imported,
      shots: [
        { end: 48, marks: [] },
        { end: 130, marks: [] },
        { end: 200, marks: [] },
      ],
      people: [],
      duration: 8,
    });
  });
});

describe("the stored draft", () => {
  it("reads the native core's null fields as absent, so nothing looks pending or busy", () => {
    const stored = {
      clip: clip(240),
      shots: [{ end: 240, marks: [{ frame: 3, person: 1, box: A }] }],
      people: [{ id: null, name: "甲", characterId: null }],
      depthVersion: null,
      duration: 10,
      submission: null,
      task: { id: "0b7c6f1e-3f3a-4a53-9a49-0c4b8d7e2f10", status: "queued", error: null },
      batch: null,
    } as unknown as ProjectDraft;
    const draft = readStoredDraft(stored)!;
    expect(draft).toEqual({
      clip: clip(240),
      shots: [{ end: 240, marks: [{ frame: 3, person: 1, box: A }] }],
      people: [{ name: "甲" }],
      duration: 10,
      task: { id: "0b7c6f1e-3f3a-4a53-9a49-0c4b8d7e2f10", status: "queued" },
    });
    const derived = deriveValues({ draft: { ...draft, task: undefined }, sourceAvailable: true, acting: false, unsaved: false, view: null });
    expect(derived).toMatchObject({ busy: false, depthReady: false, taskRunning: false });
    expect(readStoredDraft(null)).toBeNull();
  });
});

describe("derived values", () => {
  const base: ProjectDraft = {
    clip: clip(240),
    shots: [
      { end: 100, marks: [mark(3, 1, 1, A)] },
      { end: 240, marks: [] },
    ],
    people: [],
    duration: 10,
  };
  const input = (fields: Partial<DerivedInput> = {}): DerivedInput => ({
    draft: base,
    sourceAvailable: true,
    acting: false,
    unsaved: false,
    view: null,
    ...fields,
  });

  it("reads an idle draft with marks", () => {
    expect(deriveValues(input())).toEqual({
      taskRunning: false,
      busy: false,
      markedShots: 1,
      hasMarks: true,
      depthReady: false,
      completed: false,
      peopleLocked: false,
      currentView: "source",
      seconds: 10,
    });
  });

  it("reads no draft", () => {
    const values = deriveValues(input({ draft: null }));
    expect(values).toMatchObject({ busy: false, markedShots: 0, hasMarks: false, peopleLocked: true, currentView: "source", seconds: 0 });
  });

  it.each([
    { name: "a queued task", draft: { ...base, task: { id: "t", status: "queued" } }, taskRunning: true, busy: true },
    { name: "a task of another status", draft: { ...base, task: { id: "t", status: "running" } }, taskRunning: true, busy: true },
    { name: "a failed task", draft: { ...base, task: { id: "t", status: "failed" } }, taskRunning: false, busy: false },
    { name: "a completed task", draft: { ...base, task: { id: "t", status: "completed" } }, taskRunning: false, busy: false },
    { name: "a pending submission", draft: { ...base, submission: { id: "s", duration: 10, price: 3 } }, taskRunning: false, busy: true },
    { name: "a running batch", draft: { ...base, batch: { id: "b", segments: [] } }, taskRunning: false, busy: true },
    { name: "a paused batch", draft: { ...base, batch: { id: "b", segments: [], paused: true } }, taskRunning: false, busy: false },
  ])("$name: running $taskRunning, busy $busy", ({ draft, taskRunning, busy }) => {
    const values = deriveValues(input({ draft }));
    expect(values.taskRunning).toBe(taskRunning);
    expect(values.busy).toBe(busy);
    expect(values.peopleLocked).toBe(busy);
  });

  it.each([
    { name: "an action", fields: { acting: true } },
    { name: "an unsaved draft", fields: { unsaved: true } },
    { name: "a lost source", fields: { sourceAvailable: false } },
  ])("locks the people during $name", ({ fields }) => {
    expect(deriveValues(input(fields)).peopleLocked).toBe(true);
  });

  it("needs the source for marks and the preview", () => {
    const values = deriveValues(input({ draft: { ...base, depthVersion: "op" }, sourceAvailable: false }));
    expect(values.hasMarks).toBe(false);
    expect(values.depthReady).toBe(false);
    expect(values.markedShots).toBe(1);
  });

  const completed = { ...base, depthVersion: "op", task: { id: "t", status: "completed" } };
  it.each([
    { view: null, draft: base, shown: "source" },
    { view: null, draft: completed, shown: "result" },
    { view: "result", draft: base, shown: "source" },
    { view: "result", draft: completed, shown: "result" },
    { view: "depth", draft: completed, shown: "depth" },
    { view: "depth", draft: base, shown: "source" },
    { view: "source", draft: completed, shown: "source" },
  ] as const)("view $view shows $shown", ({ view, draft, shown }) => {
    expect(deriveValues(input({ view, draft })).currentView).toBe(shown);
  });

  it("tells a failure by its message or the fallback", () => {
    expect(failureText(new ApiError(0, "参考视频时长至少为 5 秒", "invalid"), "x")).toBe("参考视频时长至少为 5 秒");
    expect(failureText(new Error(""), "x")).toBe("x");
    expect(failureText("text", "x")).toBe("x");
  });
});

describe("shots and marks", () => {
  const shots: ShotSelection[] = [
    { end: 48, marks: [] },
    { end: 130, marks: [mark(90, 2, 1, B), mark(60, 1, 2, A), mark(90, 1, 2, A)] },
    { end: 200, marks: [] },
  ];

  it.each([
    { frame: 0, index: 0 },
    { frame: 47, index: 0 },
    { frame: 48, index: 1 },
    { frame: 199, index: 2 },
  ])("frame $frame is in shot $index", ({ frame, index }) => {
    expect(shotIndexAt(shots, frame)).toBe(index);
  });

  it("jumps from a chip to the first mark or to the shot's start", () => {
    expect([0, 1, 2].map((index) => chipFrame(shots, index))).toEqual([0, 90, 130]);
  });

  it("lists the marked frames in the order of the marks", () => {
    expect(markedFrames(shots[1])).toEqual([90, 60]);
    expect(markedFrames(shots[0])).toEqual([]);
  });

  it("sorts marks by frame, then track, reading an absent track as the person", () => {
    const sorted = sortMarks([mark(9, 3, 1, A), { frame: 9, person: 2, box: B }, mark(2, 5, 1, C)]);
    expect(sorted.map((m) => [m.frame, m.track ?? null])).toEqual([
      [2, 5],
      [9, null],
      [9, 3],
    ]);
  });

  it.each([
    { person: 2, trackCount: 1, label: "小王" },
    { person: 3, trackCount: 2, label: "人物 4" },
    { person: 3, trackCount: 1, label: "已框选" },
  ])("labels person $person among $trackCount tracks $label", ({ person, trackCount, label }) => {
    expect(markLabel(mark(0, 4, person, A), ["小李", "小王"], trackCount)).toBe(label);
  });

  it("labels a mark without person as the first person", () => {
    expect(markLabel({ frame: 0, box: A }, ["小李"], 1)).toBe("小李");
  });

  it.each([
    { frame: 12, text: "0.5 秒" },
    { frame: 300, text: "12.5 秒" },
    { frame: 0, text: "0.0 秒" },
  ])("frame $frame reads $text", ({ frame, text }) => {
    expect(frameTimeText(frame)).toBe(text);
  });

  it("removes one mark, or every mark of a frame", () => {
    expect(removeMark(shots, 90, 1)[1].marks).toEqual([mark(90, 2, 1, B), mark(60, 1, 2, A)]);
    expect(clearFrame(shots, 90)[1].marks).toEqual([mark(60, 1, 2, A)]);
    expect(clearFrame(shots, 90)[0]).toBe(shots[0]);
  });
});

describe("drawing a box", () => {
  it.each([
    { start: { x: 0.5, y: 0.5 }, end: { x: 0.2, y: 0.1 }, box: [0.2, 0.1, 0.5, 0.5] },
    { start: { x: 0.5, y: 0.5 }, end: { x: 0.505, y: 0.9 }, box: null },
    { start: { x: 0.5, y: 0.5 }, end: { x: 0.9, y: 0.505 }, box: null },
    { start: { x: 0.5, y: 0.5 }, end: { x: 0.51, y: 0.51 }, box: [0.5, 0.5, 0.51, 0.51] },
  ])("from $start to $end gives $box", ({ start, end, box }) => {
    const drawn = boxBetween(start, end);
    if (box === null) expect(drawn).toBeNull();
    else drawn!.forEach((value, at) => expect(value).toBeCloseTo(box[at], 9));
  });

  it("clamps pointer positions to the picture", () => {
    const rect = { left: 100, top: 50, width: 400, height: 200 };
    expect(pointIn(rect, 300, 100)).toEqual({ x: 0.5, y: 0.25 });
    expect(pointIn(rect, 20, 400)).toEqual({ x: 0, y: 1 });
    expect(pointIn(rect, 900, -10)).toEqual({ x: 1, y: 0 });
  });

  it("measures intersection over union", () => {
    expect(intersectionOverUnion(A, A)).toBeCloseTo(1, 9);
    expect(intersectionOverUnion(A, B)).toBe(0);
    expect(intersectionOverUnion([0, 0, 0.2, 0.2], [0.1, 0, 0.3, 0.2])).toBeCloseTo(1 / 3, 9);
  });

  it("replaces a box of the same frame that it overlaps, keeping track and person", () => {
    const shots: ShotSelection[] = [{ end: 100, marks: [mark(10, 1, 1, B, true), mark(10, 2, 3, A, false)] }];
    const next = drawBox(shots, 10, NEAR_A)!;
    expect(next[0].marks).toEqual([mark(10, 1, 1, B, true), { frame: 10, box: NEAR_A, track: 2, person: 3, automatic: false }]);
  });

  it("continues the overlapped track on another frame", () => {
    const shots: ShotSelection[] = [{ end: 100, marks: [mark(10, 1, 1, B), mark(10, 2, 2, A, true)] }];
    const next = drawBox(shots, 20, NEAR_A)!;
    expect(next[0].marks).toContainEqual({ frame: 20, box: NEAR_A, track: 2, person: 2, automatic: true });
    // An absent automatic flag of the match counts as false.
    expect(drawBox(shots, 30, B)![0].marks).toContainEqual({ frame: 30, box: B, track: 1, person: 1, automatic: false });
  });

  it("starts the smallest free track when nothing overlaps", () => {
    const shots: ShotSelection[] = [{ end: 100, marks: [mark(10, 1, 1, A), mark(10, 3, 2, B)] }];
    const next = drawBox(shots, 10, ELSEWHERE)!;
    expect(next[0].marks).toEqual([mark(10, 1, 1, A), { frame: 10, box: ELSEWHERE, track: 2, person: 1, automatic: true }, mark(10, 3, 2, B)]);
  });

  it("joins the only track of the shot on a frame without marks, wherever the box is", () => {
    const shots: ShotSelection[] = [{ end: 100, marks: [mark(10, 4, 2, A, false)] }];
    expect(drawBox(shots, 40, ELSEWHERE)![0].marks[1]).toEqual({ frame: 40, box: ELSEWHERE, track: 4, person: 2, automatic: false });
    // On a frame that has its mark already, a box elsewhere is a second person.
    expect(drawBox(shots, 10, ELSEWHERE)![0].marks.map((m) => m.track)).toEqual([1, 4]);
  });

  it("matches each track by its mark nearest in frame", () => {
    // Track 1 was at A on frame 0 but at B by frame 20; a box at A on frame 18 is someone new.
    const shots: ShotSelection[] = [{ end: 100, marks: [mark(0, 1, 1, A), mark(20, 1, 1, B), mark(20, 2, 1, C)] }];
    expect(matchMark(shots[0], 18, NEAR_A)).toBeNull();
    expect(drawBox(shots, 18, NEAR_A)![0].marks[1]).toMatchObject({ frame: 18, track: 3 });
    // On frame 5 the nearest mark of track 1 is the one at A.
    expect(matchMark(shots[0], 5, NEAR_A)).toBe(shots[0].marks[0]);
  });

  it("prefers the track whose first mark comes first on equal overlap", () => {
    const shots: ShotSelection[] = [{ end: 100, marks: [mark(4, 3, 1, A), mark(6, 2, 1, A)] }];
    expect(matchMark(shots[0], 5, A)).toBe(shots[0].marks[0]);
  });

  it("refuses a thirteenth mark but still replaces a mark of the matched track", () => {
    const shots = [fullShot()];
    expect(canStartDrag(shots[0], 50)).toBe(false);
    expect(canStartDrag(shots[0], 3)).toBe(true);
    expect(drawBox(shots, 50, NEAR_A)).toBeNull();
    const replaced = drawBox(shots, 3, NEAR_A)!;
    expect(replaced[0].marks).toHaveLength(12);
    expect(replaced[0].marks.filter((m) => m.frame === 3)).toEqual([
      { frame: 3, box: NEAR_A, track: 1, person: 1, automatic: true },
      mark(3, 2, 2, B, true),
    ]);
    // A box on a marked frame that matches no track would be a third track: refused as well.
    expect(drawBox(shots, 3, ELSEWHERE)).toBeNull();
  });

  it("ignores a box that matches none of five tracks", () => {
    const shots = [fiveTracks()];
    expect(drawBox(shots, 0, ELSEWHERE)).toBeNull();
    expect(drawBox(shots, 30, ELSEWHERE)).toBeNull();
    expect(drawBox(shots, 30, [0.4, 0, 0.55, 0.3])![0].marks).toContainEqual(expect.objectContaining({ frame: 30, track: 3 }));
  });

  it("leaves the other shots as they were", () => {
    const shots: ShotSelection[] = [
      { end: 48, marks: [mark(0, 1, 1, A)] },
      { end: 130, marks: [] },
    ];
    const next = drawBox(shots, 60, B)!;
    expect(next[0]).toBe(shots[0]);
    expect(next[1].marks).toEqual([{ frame: 60, box: B, track: 1, person: 1, automatic: true }]);
  });
});

describe("splitting a shot", () => {
  const shots: ShotSelection[] = [
    { end: 48, marks: [] },
    { end: 130, marks: [mark(50, 1, 1, A), mark(70, 1, 1, A), mark(90, 2, 1, B)] },
  ];

  it.each([
    { frame: 0, possible: false },
    { frame: 48, possible: false },
    { frame: 49, possible: true },
    { frame: 129, possible: true },
  ])("at frame $frame: $possible", ({ frame, possible }) => {
    expect(canSplitAt(shots, frame)).toBe(possible);
    expect(splitAt(shots, frame) !== null).toBe(possible);
  });

  it("keeps each mark in the half that holds its frame", () => {
    expect(splitAt(shots, 70)).toEqual([
      shots[0],
      { end: 70, marks: [mark(50, 1, 1, A)] },
      { end: 130, marks: [mark(70, 1, 1, A), mark(90, 2, 1, B)] },
    ]);
  });
});

describe("merging with the previous shot", () => {
  it("is not possible for the first shot", () => {
    expect(mergeWithPrevious([{ end: 100, marks: [] }], 0)).toBeNull();
  });

  it("joins the marks under the current shot's end", () => {
    const shots: ShotSelection[] = [
      { end: 40, marks: [mark(10, 1, 1, A)] },
      { end: 90, marks: [mark(50, 1, 1, NEAR_A)] },
      { end: 120, marks: [] },
    ];
    expect(mergeWithPrevious(shots, 1)).toEqual([{ end: 90, marks: [mark(10, 1, 1, A), mark(50, 1, 1, NEAR_A)] }, shots[2]]);
  });

  it("is not possible over twelve marks", () => {
    const previous = fullShot();
    const shots: ShotSelection[] = [
      { ...previous, end: 50 },
      { end: 100, marks: [mark(60, 1, 1, A)] },
    ];
    expect(mergeWithPrevious(shots, 1)).toBeNull();
    const eleven = { end: 50, marks: previous.marks.slice(0, 11) };
    expect(mergeWithPrevious([eleven, shots[1]], 1)![0].marks).toHaveLength(12);
  });

  it.each([
    {
      name: "track 1 of another person takes the smallest number the previous shot leaves",
      previous: [mark(5, 1, 1, A), mark(6, 2, 2, B)],
      current: [mark(60, 1, 2, C)],
      tracks: [3],
    },
    {
      name: "a track of the same person keeps its number",
      previous: [mark(5, 1, 1, A), mark(6, 2, 2, B)],
      current: [mark(60, 2, 2, C), mark(61, 1, 1, A)],
      tracks: [2, 1],
    },
    {
      name: "the last mark of a track decides its person in the previous shot",
      previous: [mark(5, 1, 1, A), mark(6, 1, 2, A)],
      current: [mark(60, 1, 2, C)],
      tracks: [1],
    },
    {
      name: "a number given in this renumbering is not given twice",
      previous: [mark(5, 1, 1, A)],
      current: [mark(60, 1, 3, C), mark(61, 2, 1, B)],
      tracks: [2, 3],
    },
    {
      name: "a track absent before keeps its number",
      previous: [mark(5, 1, 1, A)],
      current: [mark(60, 4, 2, C)],
      tracks: [4],
    },
  ])("$name", ({ previous, current, tracks }) => {
    const merged = mergeWithPrevious(
      [
        { end: 50, marks: previous },
        { end: 100, marks: current },
      ],
      1,
    )!;
    expect(merged).toHaveLength(1);
    expect(merged[0].marks.slice(0, previous.length)).toEqual(previous);
    expect(merged[0].marks.slice(previous.length).map((m) => m.track)).toEqual(tracks);
    expect(merged[0].marks.slice(previous.length).map((m) => m.person)).toEqual(current.map((m) => m.person));
  });

  it("is not possible when a track finds no number", () => {
    const previous = fiveTracks();
    const shots: ShotSelection[] = [
      { ...previous, end: 50 },
      { end: 100, marks: [mark(60, 1, 2, A)] },
    ];
    expect(mergeWithPrevious(shots, 1)).toBeNull();
    // The same person keeps track 1, so the merge is possible.
    expect(mergeWithPrevious([shots[0], { end: 100, marks: [mark(60, 1, 1, A)] }], 1)).not.toBeNull();
  });
});
