import { describe, expect, it } from "vitest";

import { ApiError, VIDEO_GENERATION_FAILURE } from "../../../lib/api.ts";
import type { Mark, ProjectDraft, ShotSelection } from "../../../lib/replace-types.ts";
import {
  canGenerate,
  draftPrice,
  draftWithPeople,
  freeSlots,
  hintText,
  isFailedShown,
  libraryCandidates,
  libraryItemState,
  mainButtonSpins,
  mainButtonText,
  peopleInUse,
  personImageName,
  personUsage,
  planPersonRemoval,
  pollDelay,
  pollErrorText,
  POLL_NOT_FOUND,
  POLL_UNREADABLE,
  progressText,
  readProgress,
  reassignInOrder,
  removalConfirm,
  resultFileName,
  resultSecondsText,
  sameTaskId,
  setTrackPerson,
  shotTrackChoices,
  stageText,
  statusLine,
  storedTask,
  toggleSelection,
  trackChoiceLabel,
  type GenerateState,
} from "./replacement-settings-model.ts";

const box: [number, number, number, number] = [0.1, 0.1, 0.5, 0.5];

function mark(frame: number, fields: Partial<Mark> = {}): Mark {
  return { frame, box, ...fields };
}

function shot(end: number, marks: Mark[] = []): ShotSelection {
  return { end, marks };
}

function draftOf(fields: Partial<ProjectDraft> = {}): ProjectDraft {
  return {
    clip: { id: "clip-1", name: "clip.mp4", frames: 130, width: 640, height: 360, cuts: [0] },
    shots: [shot(130)],
    people: [],
    duration: 5,
    ...fields,
  };
}

const people3 = [
  { id: "a", name: "甲" },
  { id: "b", name: "乙" },
  { id: "c", name: "丙" },
];

describe("people and their use", () => {
  const shots = [
    shot(40, [mark(0, { person: 1 }), mark(5, { person: 2, track: 2 })]),
    shot(80, [mark(50)]), // person absent counts as person 1
    shot(130, [mark(90, { person: 2 })]),
  ];

  it.each([
    [1, 2],
    [2, 2],
    [3, 0],
  ])("person %i is used by %i shots", (k, usage) => {
    expect(personUsage(shots, k)).toBe(usage);
  });

  it("counts the people in use and the free places", () => {
    const draft = draftOf({ shots, people: people3 });
    expect(peopleInUse(draft)).toBe(2);
    expect(peopleInUse(null)).toBe(0);
    expect(freeSlots(draft)).toBe(2);
    expect(freeSlots(null)).toBe(5);
    expect(freeSlots(draftOf({ people: [...people3, ...people3] }))).toBe(0);
  });

  it("names a person's stored image, older people without id by the shared name", () => {
    expect(personImageName("c1", { id: "p9", name: "x" })).toBe("c1_person-p9.jpg");
    expect(personImageName("c1", { name: "x" })).toBe("c1_person.jpg");
  });
});

describe("adding people", () => {
  const marked = [shot(60, [mark(0), mark(0, { track: 2, box: [0.6, 0.1, 0.9, 0.5] })]), shot(130, [mark(70)])];

  it("hands the first people out by rotation and keeps the preview for exactly one person", () => {
    const first = draftWithPeople(draftOf({ shots: marked, depthVersion: "v1", batch: { id: "b", segments: [] } }), [{ id: "p1", name: "甲" }]);
    expect(first.people).toEqual([{ id: "p1", name: "甲" }]);
    expect(first.depthVersion).toBe("v1");
    expect("batch" in first).toBe(false);
    expect(first.shots.flatMap((s) => s.marks.map((m) => [m.person, m.automatic]))).toEqual([
      [1, true],
      [1, true],
      [1, true],
    ]);

    const second = draftWithPeople(first, [{ id: "p2", name: "乙" }]);
    expect("depthVersion" in second).toBe(false);
    // Three tracks in order: persons 1, 2, 1.
    expect(second.shots.flatMap((s) => s.marks.map((m) => m.person))).toEqual([1, 2, 1]);
  });

  it("keeps a person the user chose when more people come", () => {
    const chosen = [shot(60, [mark(0, { person: 1, track: 1, automatic: false })]), shot(130, [mark(70, { automatic: true })])];
    const next = draftWithPeople(draftOf({ shots: chosen, people: [{ id: "a", name: "甲" }] }), [{ id: "b", name: "乙" }]);
    expect(next.shots.map((s) => [s.marks[0].person, s.marks[0].automatic])).toEqual([
      [1, false],
      [2, true],
    ]);
  });
});

describe("removing a person", () => {
  it("moves later people up, falls back to rotation for the removed one and drops preview and batch", () => {
    const draft = draftOf({
      people: people3,
      depthVersion: "v1",
      batch: { id: "b", segments: [] },
      shots: [
        shot(40, [mark(0, { track: 1, person: 2, automatic: false })]),
        shot(80, [mark(50, { track: 1, person: 3, automatic: false })]),
        shot(130, [mark(90, { track: 1, person: 1, automatic: false })]),
      ],
    });
    const removal = planPersonRemoval(draft, "b");
    expect(removal).not.toBeNull();
    expect(removal?.k).toBe(2);
    expect(removal?.name).toBe("乙");
    expect(removal?.affected).toBe(1);
    expect(removal?.draft.people.map((p) => p.id)).toEqual(["a", "c"]);
    // The freed shot is automatic again (rotation gives it person 1); person 3 became person 2.
    expect(removal?.draft.shots.map((s) => [s.marks[0].person, s.marks[0].automatic])).toEqual([
      [1, true],
      [2, false],
      [1, false],
    ]);
    expect(removal && "depthVersion" in removal.draft).toBe(false);
    expect(removal && "batch" in removal.draft).toBe(false);
  });

  it.each([
    ["the only person: preview kept, nothing to confirm", [{ id: "a", name: "甲" }], "a", 0, true],
    ["an unused one of two: no question, preview dropped", people3.slice(0, 2), "b", 0, false],
    ["a used one of two: asks for its shots", people3.slice(0, 2), "a", 2, false],
  ])("%s", (_name, people, id, affected, keepsPreview) => {
    const draft = draftOf({
      people,
      depthVersion: "v1",
      shots: [shot(60, [mark(0, { person: 1 })]), shot(130, [mark(70, { person: 1 })])],
    });
    const removal = planPersonRemoval(draft, id);
    expect(removal?.affected).toBe(affected);
    expect(removal?.draft.depthVersion).toBe(keepsPreview ? "v1" : undefined);
    expect(removal?.draft.shots.every((s) => s.marks.every((m) => m.person === 1))).toBe(true);
  });

  it("does nothing for an unknown id and words the confirmation", () => {
    expect(planPersonRemoval(draftOf({ people: people3 }), "zz")).toBeNull();
    const removal = planPersonRemoval(draftOf({ people: people3, shots: [shot(130, [mark(0, { person: 3 })])] }), "c");
    expect(removal && removalConfirm(removal)).toMatchObject({
      title: "移除「丙」",
      message: "保留 1 个镜头的标记框，并重新分配其中使用此角色的人物。",
      confirmText: "移除角色",
      cancelText: "取消",
    });
  });
});

describe("the assignment dialog", () => {
  const busy = shot(100, [mark(0, { track: 2, person: 1 }), mark(0, { track: 1, person: 2 }), mark(10, { track: 2, person: 3 })]);

  it("lists tracks by their first mark with the person of their last mark", () => {
    expect(shotTrackChoices(busy)).toEqual([
      { track: 2, person: 3 },
      { track: 1, person: 2 },
    ]);
    expect(shotTrackChoices(shot(10, [mark(0)]))).toEqual([{ track: 1, person: 1 }]);
    expect(trackChoiceLabel(2, 2)).toBe("人物 2");
    expect(trackChoiceLabel(1, 1)).toBe("替换为");
  });

  it("sets every mark of one track in one shot to the chosen person", () => {
    const other = shot(200, [mark(120, { track: 2, person: 1 })]);
    const next = setTrackPerson([busy, other], 0, 2, 2);
    expect(next[0].marks.map((m) => [m.track, m.person, m.automatic])).toEqual([
      [2, 2, false],
      [1, 2, undefined],
      [2, 2, false],
    ]);
    expect(next[1]).toBe(other);
  });

  it("makes every mark automatic again for a new rotation", () => {
    const next = reassignInOrder([shot(10, [mark(0, { person: 2, automatic: false })])]);
    expect(next[0].marks[0]).toMatchObject({ track: 2, person: 2, automatic: true });
  });
});

describe("the character library", () => {
  it("offers only active people with a primary image", () => {
    const items = [
      { id: "1", name: "a", kind: "person", status: "active", primary_image: { storage_key: "k1" } },
      { id: "2", name: "b", kind: "scene", status: "active", primary_image: { storage_key: "k2" } },
      { id: "3", name: "c", kind: "person", status: "generating", primary_image: { storage_key: "k3" } },
      { id: "4", name: "d", kind: "person", status: "active", primary_image: null },
    ];
    expect(libraryCandidates(items).map((item) => item.id)).toEqual(["1"]);
  });

  it.each([
    ["selected", ["x"], [], 1, false, { selected: true, added: false, disabled: false }],
    ["one more than the free places", ["y"], [], 1, false, { selected: false, added: false, disabled: true }],
    ["already a person", [], [{ name: "x", characterId: "x" }], 4, false, { selected: false, added: true, disabled: true }],
    ["locked", [], [], 4, true, { selected: false, added: false, disabled: true }],
    ["free to pick", ["y"], [], 2, false, { selected: false, added: false, disabled: false }],
  ])("item x when %s", (_name, selection, people, slots, locked, expected) => {
    expect(libraryItemState("x", selection, people, slots, locked)).toEqual(expected);
  });

  it("toggles a selection", () => {
    expect(toggleSelection(["a"], "b")).toEqual(["a", "b"]);
    expect(toggleSelection(["a", "b"], "a")).toEqual(["b"]);
  });
});

describe("prices", () => {
  const table: Record<number, number> = { 5: 50, 13: 130, 15: 150, 6: 60 };
  const priceFor = (seconds: number) => table[seconds] ?? null;

  it.each([
    ["130 frames are 5 s", 130, 50],
    ["300 frames are 13 s", 300, 130],
    ["360 frames are submitted once as 15 s", 360, 150],
    ["an unknown duration", 24 * 7, null],
  ])("a short video: %s", (_name, frames, price) => {
    const draft = draftOf({ clip: { ...draftOf().clip, frames } });
    expect(draftPrice(draft, priceFor)).toBe(price);
  });

  it("a pending submission keeps its own price", () => {
    expect(draftPrice(draftOf({ submission: { id: "r", duration: 5, price: 999 } }), priceFor)).toBe(999);
    expect(draftPrice(null, priceFor)).toBeNull();
  });

  it("a long video costs the sum over the segments that generate", () => {
    // Shots of 100, 200 and 300 frames: segments [0, 300) and [300, 600), each 13 s.
    const clip = { ...draftOf().clip, frames: 600 };
    const marked = draftOf({ clip, shots: [shot(100, [mark(0)]), shot(300), shot(600, [mark(400)])] });
    expect(draftPrice(marked, priceFor)).toBe(130 + 130);
    const half = draftOf({ clip, shots: [shot(100), shot(300), shot(600, [mark(400)])] });
    expect(draftPrice(half, priceFor)).toBe(130);
    // 361 frames: a batch of [0, 360) and [360, 361); the second is 5 s.
    const justOver = draftOf({ clip: { ...clip, frames: 361 }, shots: [shot(361, [mark(0)])] });
    expect(draftPrice(justOver, priceFor)).toBe(150 + 50);
    expect(draftPrice(marked, (s) => (s === 13 ? null : 1))).toBeNull();
    expect(draftPrice(justOver, (s) => (s === 5 ? null : 1))).toBeNull();
  });
});

describe("canGenerate", () => {
  const ready: GenerateState = {
    draft: draftOf({ people: [{ id: "a", name: "甲" }] }),
    actionRunning: false,
    taskRunning: false,
    unsaved: false,
    busy: false,
    price: 50,
    hasMarks: true,
    depthReady: false,
  };
  const pending = draftOf({ submission: { id: "r", duration: 5, price: 50 } });

  it.each<[string, Partial<GenerateState>, boolean]>([
    ["ready with marks", {}, true],
    ["ready with only a preview", { hasMarks: false, depthReady: true }, true],
    ["without marks or preview", { hasMarks: false }, false],
    ["without a draft", { draft: null }, false],
    ["without people", { draft: draftOf() }, false],
    ["while an action runs", { actionRunning: true }, false],
    ["while a task runs", { taskRunning: true }, false],
    ["with an unsaved change", { unsaved: true }, false],
    ["while busy", { busy: true }, false],
    ["without a price", { price: null }, false],
    ["with a price of 0", { price: 0 }, false],
    ["a pending submission, busy, without price", { draft: pending, busy: true, price: null, hasMarks: false }, true],
    ["a pending submission while an action runs", { draft: pending, actionRunning: true }, false],
  ])("%s", (_name, change, expected) => {
    expect(canGenerate({ ...ready, ...change })).toBe(expected);
  });
});

describe("texts", () => {
  it.each([
    ["loading", "正在加载本地模型"],
    ["tracking", "正在追踪所选人物"],
    ["depth", "正在生成人物灰度深度"],
    ["encoding", "正在合成参考视频"],
    ["toString", "正在处理"],
    ["", "正在处理"],
  ])("stage %s", (stage, text) => {
    expect(stageText(stage)).toBe(text);
  });

  it("words the progress and reads only well-formed progress events", () => {
    expect(progressText({ stage: "depth", frames: 12, total: 130 })).toBe("正在生成人物灰度深度 · 12/130 帧");
    expect(readProgress({ stage: "tracking", frames: 3, total: 9 })).toEqual({ stage: "tracking", frames: 3, total: 9 });
    expect(readProgress({ stage: "tracking", frames: "3", total: 9 })).toBeNull();
    expect(readProgress("tracking")).toBeNull();
  });

  it.each([
    [{ action: "submit", progressShown: true }, "正在生成灰度预览", true],
    [{ action: "submit" }, "正在提交", true],
    [{ action: "batch" }, "成片生成中", true],
    [{ taskRunning: true, submissionPending: true }, "成片生成中", true],
    [{ submissionPending: true }, "重试提交", false],
    [{ action: "prepare" }, "生成成片", false],
    [{}, "生成成片", false],
  ])("main button %o", (change, text, spins) => {
    const state = { action: "", progressShown: false, taskRunning: false, submissionPending: false, ...change };
    expect(mainButtonText(state)).toBe(text);
    expect(mainButtonSpins(state)).toBe(spins);
  });

  it.each([
    ["marks and people, no preview", {}, "生成成片前会自动更新灰度预览。"],
    ["marks and people with a preview", { depthReady: true }, null],
    ["marks without people", { draft: draftOf() }, "上传角色图后即可生成。"],
    ["nothing marked", { hasMarks: false }, "先在视频画面上框住要换的人。"],
    ["no draft", { draft: null }, null],
    ["source lost", { sourceAvailable: false }, null],
    ["busy", { busy: true }, null],
    ["an action runs", { actionRunning: true }, null],
  ])("hint: %s", (_name, change, text) => {
    const state = {
      draft: draftOf({ people: [{ id: "a", name: "甲" }] }),
      sourceAvailable: true,
      busy: false,
      actionRunning: false,
      hasMarks: true,
      depthReady: false,
      ...change,
    };
    expect(hintText(state)).toBe(text);
  });

  it.each([
    [undefined, false, null],
    [{ id: "t", status: "queued" }, false, "正在排队"],
    [{ id: "t", status: "running" }, false, "正在生成成片"],
    [{ id: "t", status: "completed" }, false, "成片已生成"],
    [{ id: "t", status: "failed" }, true, "成片生成失败"],
    [undefined, true, "成片生成失败"],
  ])("status of %o (failed shown %s)", (task, failedShown, text) => {
    expect(statusLine(task, failedShown)?.text ?? null).toBe(text);
  });

  it("shows the failure for a failed task or the content-review text", () => {
    expect(isFailedShown(draftOf({ task: { id: "t", status: "failed" } }), "")).toBe(true);
    expect(isFailedShown(draftOf(), VIDEO_GENERATION_FAILURE)).toBe(true);
    expect(isFailedShown(draftOf({ task: { id: "t", status: "running" } }), "其它错误")).toBe(false);
  });

  it("gives the result's length", () => {
    expect(resultSecondsText(null)).toBe("—");
    expect(resultSecondsText(draftOf())).toBe("5.4 秒");
    expect(resultSecondsText(draftOf({ task: { id: "t", status: "completed", resultFrames: 240 } }))).toBe("10.0 秒");
  });
});

describe("the cloud task", () => {
  it.each([
    [0, 5_000],
    [1, 4_000],
    [2, 8_000],
    [7, 28_000],
    [8, 30_000],
    [50, 30_000],
  ])("after %i failures the next poll waits %i ms", (failures, delay) => {
    expect(pollDelay(failures)).toBe(delay);
  });

  it("tells a lost task from a passing failure", () => {
    expect(pollErrorText(new ApiError(404, "not found"))).toBe(POLL_NOT_FOUND);
    expect(pollErrorText(new ApiError(408, "查询生成进度超时，请稍后重试。"))).toBe(POLL_UNREADABLE);
    expect(pollErrorText(new TypeError("Failed to fetch"))).toBe(POLL_UNREADABLE);
  });

  it("compares task ids as UUIDs", () => {
    const upper = "0F8FAD5B-D9CB-469F-A165-70867728950E";
    expect(sameTaskId(upper, upper.toLowerCase())).toBe(true);
    expect(sameTaskId("{" + upper + "}", upper.toLowerCase())).toBe(true);
    expect(sameTaskId(upper, "1f8fad5b-d9cb-469f-a165-70867728950e")).toBe(false);
    expect(sameTaskId("task-1", "task-1")).toBe(true);
    expect(sameTaskId("task-1", "TASK-1")).toBe(false);
  });

  it("keeps the submission's flag on the stored task", () => {
    expect(storedTask({ id: "t", status: "queued" }, true)).toEqual({ id: "t", status: "queued", matchSourceDuration: true });
    expect(storedTask({ id: "t", status: "failed", error: "x" }, undefined)).toEqual({ id: "t", status: "failed", error: "x" });
  });

  it("names the result file of a download and of an assembly", () => {
    expect(resultFileName("c", "t", undefined)).toBe("c_result.mp4");
    expect(resultFileName("c", "t", 480)).toBe("c_result-t.mp4");
  });
});
