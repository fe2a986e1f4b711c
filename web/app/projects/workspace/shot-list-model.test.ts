// The shot list's rules without React: act sections, the per-section character limits, the comic
// drag order, the video drop position, the video save body and how card answers merge.
import { describe, expect, it } from "vitest";

import {
  CHARACTER_LIMIT_REASON,
  VOICE_LIMIT_REASON,
  actSections,
  boundNames,
  comicDragOrder,
  dropAfter,
  mergeToggleAnswer,
  mergeVideoTextAnswer,
  replaceShot,
  sectionHeading,
  selectableCharacters,
  statusPill,
  toggledCharacterIds,
  unavailableCharacters,
  videoCardLabel,
  videoFieldsOf,
  videoSaveBody,
} from "./shot-list-model.ts";
import { shotView } from "./workspace-fixtures.ts";
import type { PickerCharacter, ShotView } from "./workspace-types.ts";

function shot(id: string, index: number, act: number | null, characterIds: string[] = []): ShotView {
  return shotView({
    id,
    index,
    content: "镜头" + id,
    character_ids: characterIds,
    characters: characterIds.map((cid) => ({ id: cid, name: "角色" + cid })),
    act_index: act,
    act_title: act === null ? null : "第" + (act + 1) + "幕",
  });
}

function character(id: string, kind: "person" | "product", voice: string | null, status = "active"): PickerCharacter {
  return { id, name: "名" + id, status, voice_id: voice, kind, primary_image_storage_key: null };
}

const sectionsOf = (shots: ShotView[]) => actSections(shots).map((section) => ({ act: section.act, ids: section.shots.map((s) => s.id) }));

describe("act sections", () => {
  it.each([
    {
      case: "acts in list order, numbered from 1",
      shots: [shot("a", 0, 0), shot("b", 1, 0), shot("c", 2, 1)],
      sections: [
        { act: 1, ids: ["a", "b"] },
        { act: 2, ids: ["c"] },
      ],
    },
    {
      case: "acts ordered by the smallest index they hold, not by act_index",
      shots: [shot("a", 0, 7), shot("b", 1, 3), shot("c", 2, 7)],
      sections: [
        { act: 1, ids: ["a", "c"] },
        { act: 2, ids: ["b"] },
      ],
    },
    {
      case: "act-less shots after the acts, in fives, act number 0",
      shots: [
        shot("l1", 0, null),
        shot("l2", 1, null),
        shot("a", 2, 0),
        shot("l3", 3, null),
        shot("l4", 4, null),
        shot("l5", 5, null),
        shot("l6", 6, null),
        shot("l7", 7, null),
      ],
      sections: [
        { act: 1, ids: ["a"] },
        { act: 0, ids: ["l1", "l2", "l3", "l4", "l5"] },
        { act: 0, ids: ["l6", "l7"] },
      ],
    },
    {
      case: "index gaps after a delete keep the sections",
      shots: [shot("a", 0, 0), shot("c", 2, 0), shot("d", 5, 1)],
      sections: [
        { act: 1, ids: ["a", "c"] },
        { act: 2, ids: ["d"] },
      ],
    },
    { case: "no shots", shots: [], sections: [] },
  ])("$case", ({ shots, sections }) => {
    expect(sectionsOf(shots)).toEqual(sections);
  });

  it("gives each section a key of its own", () => {
    const keys = actSections([shot("a", 0, 2), ...Array.from({ length: 6 }, (_, i) => shot("l" + i, i + 1, null))]).map((s) => s.key);
    expect(new Set(keys).size).toBe(keys.length);
  });

  it.each([
    [1, "第 1 幕"],
    [3, "第 3 幕"],
    [0, "未分幕镜头"],
  ])("heads act %i with %s", (act, heading) => {
    expect(sectionHeading(act)).toBe(heading);
  });

  it.each([
    [2, 3, 4, "第2幕 第3镜"],
    [0, 1, 6, "镜头 7"],
  ])("labels a card of act %i at position %i (index %i) %s", (act, position, index, label) => {
    expect(videoCardLabel(act, position, index)).toBe(label);
  });
});

describe("the characters a section offers", () => {
  const voicedA = character("va", "person", "voice-1");
  const voicedB = character("vb", "person", "voice-2");
  const voicedC = character("vc", "person", "voice-3");
  const plain = (n: number) => character("p" + n, "person", null);
  const product = character("prod", "product", null);
  const draft = character("draft", "person", "voice-4", "pending");
  const all = [voicedA, voicedB, voicedC, plain(1), plain(2), plain(3), plain(4), product, draft];
  const selectable = selectableCharacters(all, true);

  it.each([
    {
      case: "nothing bound: everything available",
      section: [shot("s1", 0, 0)],
      unavailable: {},
    },
    {
      case: "two voiced bound: the third voiced is refused, products and voiceless persons stay",
      section: [shot("s1", 0, 0, ["va"]), shot("s2", 1, 0, ["vb"])],
      unavailable: { vc: VOICE_LIMIT_REASON },
    },
    {
      case: "five bound: every unbound one is refused, the voiced ones for their voice",
      section: [shot("s1", 0, 0, ["va", "p1", "p2"]), shot("s2", 1, 0, ["p3", "vb"])],
      unavailable: { vc: VOICE_LIMIT_REASON, p4: CHARACTER_LIMIT_REASON, prod: CHARACTER_LIMIT_REASON },
    },
    {
      case: "five bound with one voiced: the size reason for voiced ones too",
      section: [shot("s1", 0, 0, ["va", "p1", "p2", "p3", "p4"])],
      unavailable: { vb: CHARACTER_LIMIT_REASON, vc: CHARACTER_LIMIT_REASON, prod: CHARACTER_LIMIT_REASON },
    },
    {
      case: "a voiced character that is not selectable still counts",
      section: [shot("s1", 0, 0, ["va", "draft"])],
      unavailable: { vb: VOICE_LIMIT_REASON, vc: VOICE_LIMIT_REASON },
    },
    {
      case: "a product with a voice id does not count as voiced",
      section: [shot("s1", 0, 0, ["va"])],
      extra: [character("vp", "product", "voice-9")],
      unavailable: {},
    },
  ])("$case", ({ section, unavailable, extra }) => {
    const characters = [...all, ...(extra ?? [])];
    expect(Object.fromEntries(unavailableCharacters(section, characters, selectableCharacters(characters, true)))).toEqual(unavailable);
  });

  it("keeps a character bound to another shot of the section available", () => {
    const section = [shot("s1", 0, 0, ["va", "p1", "p2", "p3", "p4"]), shot("s2", 1, 0)];
    const reasons = unavailableCharacters(section, all, selectable);
    for (const id of ["va", "p1", "p2", "p3", "p4"]) expect(reasons.has(id)).toBe(false);
  });

  it("limits each section by its own shots", () => {
    const shots = [shot("a1", 0, 0, ["va", "vb"]), shot("b1", 1, 1)];
    const [first, second] = actSections(shots);
    expect(unavailableCharacters(first.shots, all, selectable).get("vc")).toBe(VOICE_LIMIT_REASON);
    expect(unavailableCharacters(second.shots, all, selectable).size).toBe(0);
  });

  it.each([
    { video: true, ids: ["va", "vb", "vc", "p1", "p2", "p3", "p4", "prod"] },
    { video: false, ids: ["va", "vb", "vc", "p1", "p2", "p3", "p4"] },
  ])("offers active characters, products only in video projects (video $video)", ({ video, ids }) => {
    expect(selectableCharacters(all, video).map((c) => c.id)).toEqual(ids);
  });

  it.each([
    [["a", "b"], "b", ["a"]],
    [["a"], "c", ["a", "c"]],
    [[], "a", ["a"]],
  ])("toggles %j with %s into %j", (ids, id, next) => {
    expect(toggledCharacterIds(ids, id)).toEqual(next);
  });

  it("names the bound characters found among the selectable ones", () => {
    expect(boundNames(["p2", "gone", "va"], selectable)).toBe("名p2、名va");
    expect(boundNames([], selectable)).toBe("");
  });
});

describe("the comic drag order", () => {
  const ids = ["1", "2", "3", "4"];
  it.each([
    { dragged: "1", target: "3", order: ["2", "3", "1", "4"] },
    { dragged: "3", target: "1", order: ["3", "1", "2", "4"] },
    { dragged: "4", target: "2", order: ["1", "4", "2", "3"] },
    { dragged: "2", target: "4", order: ["1", "3", "4", "2"] },
    { dragged: "1", target: "2", order: ["2", "1", "3", "4"] },
    { dragged: "2", target: "2", order: null },
    { dragged: "9", target: "2", order: null },
    { dragged: "2", target: "9", order: null },
  ])("$dragged onto $target gives $order", ({ dragged, target, order }) => {
    expect(comicDragOrder(ids, dragged, target)).toEqual(order);
  });
});

describe("the video drop position", () => {
  it.each([
    { y: 151, after: true, where: "just below the middle" },
    { y: 199, after: true, where: "at the bottom" },
    { y: 150, after: false, where: "on the middle" },
    { y: 101, after: false, where: "at the top" },
  ])("$where of a card from 100 to 200 is after: $after", ({ y, after }) => {
    expect(dropAfter(y, 100, 100)).toBe(after);
  });
});

describe("the video text save", () => {
  it.each([
    {
      case: "empty fields as empty text (stored as NULL), never null (which keeps the old value)",
      fields: { content: "", shot_size: "", camera: "", audio: "", act_scene: "", act_mood: "" },
      body: { content: "", shot_size: "", camera: "", audio: "", act_scene: "", act_mood: "" },
    },
    {
      case: "texts as typed, spaces included",
      fields: { content: " 推门 ", shot_size: "中景", camera: "推镜头", audio: "旁白：夜", act_scene: "客厅｜夜晚", act_mood: " 温暖" },
      body: { content: " 推门 ", shot_size: "中景", camera: "推镜头", audio: "旁白：夜", act_scene: "客厅｜夜晚", act_mood: " 温暖" },
    },
    {
      case: "only the emptied one empty",
      fields: { content: "画面", shot_size: "", camera: "摇", audio: "声", act_scene: "场", act_mood: "调" },
      body: { content: "画面", shot_size: "", camera: "摇", audio: "声", act_scene: "场", act_mood: "调" },
    },
  ])("$case", ({ fields, body }) => {
    expect(videoSaveBody(fields)).toEqual(body);
  });

  it("starts the fields from the shot, absent values empty", () => {
    expect(videoFieldsOf({ ...shot("a", 0, 0), shot_size: "远景", audio: null })).toEqual({
      content: "镜头a",
      shot_size: "远景",
      camera: "",
      audio: "",
      act_scene: "",
      act_mood: "",
    });
  });

  it("keeps order, act and binding of the list when a text save answers", () => {
    const current = shot("a", 4, 2, ["c1"]);
    const answer = { ...shot("a", 0, null), content: "新", camera: "摇", updated_at: "2026-02-02T00:00:00Z" };
    expect(mergeVideoTextAnswer(current, answer)).toEqual({
      ...answer,
      index: 4,
      act_index: 2,
      act_title: "第3幕",
      character_ids: ["c1"],
      characters: [{ id: "c1", name: "角色c1" }],
    });
  });

  it.each([
    { video: true, content: "旧", act: 2 },
    { video: false, content: "新", act: null },
  ])("takes a toggle's answer whole only in comic projects (video $video)", ({ video, content, act }) => {
    const current = { ...shot("a", 4, 2), content: "旧" };
    const answer = { ...shot("a", 4, null, ["c9"]), content: "新", updated_at: "2026-02-02T00:00:00Z" };
    const merged = mergeToggleAnswer(current, answer, video);
    expect(merged).toMatchObject({ content, act_index: act, character_ids: ["c9"], updated_at: "2026-02-02T00:00:00Z" });
  });

  it("replaces only the answered shot, and nothing for a shot that is gone", () => {
    const list = [shot("a", 0, 0), shot("b", 1, 0)];
    const next = replaceShot(list, "b", (s) => ({ ...s, content: "改" }));
    expect(next.map((s) => s.content)).toEqual(["镜头a", "改"]);
    expect(next[0]).toBe(list[0]);
    expect(replaceShot(list, "gone", (s) => s)).toBe(list);
  });
});

describe("the status pill", () => {
  it.each([
    { status: "generated", key: null, pill: "已出图" },
    { status: "replaced", key: "0123456789abcdef0123456789abcdef.png", pill: "已出图" },
    { status: "pending", key: "0123456789abcdef0123456789abcdef.png", pill: "已出图" },
    { status: "pending", key: null, pill: "待生成" },
    { status: "failed", key: null, pill: "待生成" },
  ])("reads $pill for status $status with key $key", ({ status, key, pill }) => {
    expect(statusPill({ status, selected_image_storage_key: key })).toBe(pill);
  });
});
