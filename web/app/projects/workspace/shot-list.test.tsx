// The shot list in happy-dom, held by a small stand-in of the storyboard tab (the list's owner), with
// the real command client answered in the headless host's wire form: card saves and their failures,
// what leaving writes, cards that start over on a new updated_at but keep typed text, the picker's
// limits, deleting, and the order a comic drag sends.
import { act, useCallback, useLayoutEffect, useState } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { openLocalWorkspace } from "../../../lib/api.ts";
import { LibraryHarness, Refusal, USER } from "../../library-harness.tsx";
import { ShotList } from "./shot-list.tsx";
import { CHARACTER_LIMIT_REASON, VOICE_LIMIT_REASON } from "./shot-list-model.ts";
import type { PickerCharacter, ShotView } from "./workspace-types.ts";

function shot(id: string, index: number, act: number | null = null, extra: Partial<ShotView> = {}): ShotView {
  return {
    id,
    project_id: "p-1",
    index,
    content: "内容" + id,
    status: "pending",
    character_ids: [],
    characters: [],
    selected_image_storage_key: null,
    image_count: 0,
    act_index: act,
    act_title: null,
    act_scene: null,
    act_mood: null,
    shot_size: act === null ? null : "中景",
    camera: null,
    audio: null,
    created_at: "2026-01-01T00:00:00Z",
    updated_at: "2026-01-01T00:00:00Z",
    ...extra,
  };
}

const person = (id: string, voice: string | null): PickerCharacter => ({
  id,
  name: "人" + id,
  status: "active",
  voice_id: voice,
  kind: "person",
  primary_image_storage_key: null,
});

const harness = new LibraryHarness();
let container: HTMLElement;
let root: Root;
type Update = (shots: readonly ShotView[]) => ShotView[];
/** The tab's list as last rendered, and its setter, for the handlers and the test to use. */
const tab: { list: readonly ShotView[]; update(update: Update): void } = { list: [], update: () => {} };
let movingLog: boolean[] = [];

/** The tab's part: it owns the list and the move flag and hands them to the list module. */
function Tab({ initial, video, characters }: { initial: ShotView[]; video: boolean; characters: PickerCharacter[] }) {
  const [shots, setShots] = useState<readonly ShotView[]>(initial);
  const [moving, setMoving] = useState(false);
  const updateShots = useCallback((update: Update) => setShots(update), []);
  useLayoutEffect(() => {
    tab.list = shots;
    tab.update = updateShots;
  });
  return (
    <ShotList
      projectId="p-1"
      video={video}
      shots={shots}
      updateShots={updateShots}
      characters={characters}
      splitRunning={false}
      rewriteBusy={false}
      rewriteTargetIds={[]}
      moving={moving}
      setMoving={(value) => {
        movingLog.push(value);
        setMoving(value);
      }}
    />
  );
}

async function render(initial: ShotView[], video = false, characters: PickerCharacter[] = []): Promise<void> {
  await act(async () => root.render(<Tab initial={initial} video={video} characters={characters} />));
}

async function unmount(): Promise<void> {
  await act(async () => root.unmount());
  await harness.settle();
}

const card = (id: string) => container.querySelector<HTMLElement>(`[data-shot-id="${id}"]`)!;
const field = (id: string, label: string) => card(id).querySelector<HTMLInputElement | HTMLTextAreaElement>(`[aria-label="${label}"]`)!;
const statusLine = (id: string) => card(id).querySelector(".shot-save-status")!.textContent;

async function blur(element: HTMLElement): Promise<void> {
  await act(async () => element.dispatchEvent(new FocusEvent("focusout", { bubbles: true })));
  await harness.settle();
}

const saves = () => harness.named("update_shot").map((call) => call.args);

/**
 * The page's view of what is near the screen: a test page has no layout, so every observed card is
 * reported near at once (the whole list on screen), unless the test holds them back and reveals them.
 */
let holdBack = false;
const watched = new Map<Element, NearObserver>();

class NearObserver {
  constructor(private readonly callback: IntersectionObserverCallback) {}
  observe(target: Element): void {
    watched.set(target, this);
    if (!holdBack) queueMicrotask(() => this.tell(target));
  }
  unobserve(target: Element): void {
    watched.delete(target);
  }
  disconnect(): void {}
  takeRecords(): IntersectionObserverEntry[] {
    return [];
  }
  tell(target: Element): void {
    if (!watched.has(target)) return;
    this.callback([{ target, isIntersecting: true } as unknown as IntersectionObserverEntry], this as unknown as IntersectionObserver);
  }
}

beforeEach(async () => {
  holdBack = false;
  watched.clear();
  vi.stubGlobal("IntersectionObserver", NearObserver);
  harness.setUp();
  await openLocalWorkspace(USER.id, USER.phone);
  harness.calls = [];
  movingLog = [];
  container = document.createElement("div");
  document.body.append(container);
  root = createRoot(container);
  harness.handlers.update_shot = (args) => {
    const current = tab.list.find((s) => s.id === args.shotId)!;
    return { ...current, ...(args.body as object), updated_at: "2026-03-03T00:00:00Z" };
  };
});

afterEach(async () => {
  await act(async () => root.unmount());
  container.remove();
  await harness.tearDown();
  vi.unstubAllGlobals();
});

describe("a comic card's text", () => {
  it("is written on loss of focus after an edit, once, and the answer replaces the shot", async () => {
    await render([shot("a", 0), shot("b", 1)]);
    await blur(field("a", "分镜内容"));
    expect(saves()).toEqual([]);
    await harness.type(field("a", "分镜内容"), "新的内容");
    await blur(field("a", "分镜内容"));
    expect(saves()).toEqual([{ shotId: "a", body: { content: "新的内容" } }]);
    expect(statusLine("a")).toBe("已保存");
    expect(tab.list[0]).toMatchObject({ content: "新的内容", updated_at: "2026-03-03T00:00:00Z" });
    await blur(field("a", "分镜内容"));
    expect(saves()).toHaveLength(1);
  });

  it("is written again by the next loss of focus after a failed save, without a further edit", async () => {
    let refuse = true;
    const answer = harness.handlers.update_shot;
    harness.handlers.update_shot = (args) => {
      if (refuse) throw new Refusal("更新分镜失败: disk I/O error");
      return answer(args);
    };
    await render([shot("a", 0)]);
    await harness.type(field("a", "分镜内容"), "写不进去");
    await blur(field("a", "分镜内容"));
    expect(harness.toasts("error")).toEqual(["更新分镜失败: disk I/O error"]);
    expect(statusLine("a")).toBe("");
    expect(field("a", "分镜内容").value).toBe("写不进去");
    refuse = false;
    await blur(field("a", "分镜内容"));
    expect(saves().map((args) => args.body)).toEqual([{ content: "写不进去" }, { content: "写不进去" }]);
    expect(tab.list[0].content).toBe("写不进去");
  });

  it("is written when the list goes away with typed text, and only that card's", async () => {
    await render([shot("a", 0), shot("b", 1)]);
    await harness.type(field("b", "分镜内容"), "没来得及离开焦点");
    await unmount();
    expect(saves()).toEqual([{ shotId: "b", body: { content: "没来得及离开焦点" } }]);
  });

  it("writes nothing on leaving after its edit was saved", async () => {
    await render([shot("a", 0)]);
    await harness.type(field("a", "分镜内容"), "已写");
    await blur(field("a", "分镜内容"));
    await unmount();
    expect(saves()).toHaveLength(1);
  });
});

describe("a card whose shot gets a new updated_at", () => {
  it("starts over from the shot in the same element, but keeps text being typed", async () => {
    await render([shot("a", 0), shot("b", 1)]);
    const untouched = field("a", "分镜内容");
    await harness.type(field("b", "分镜内容"), "正在输入");
    await act(async () =>
      tab.update((shots) => shots.map((s) => ({ ...s, index: 1 - s.index, content: "服务端" + s.id, updated_at: "2026-04-04T00:00:00Z" }))),
    );
    expect(field("a", "分镜内容")).toBe(untouched);
    expect(untouched.value).toBe("服务端a");
    expect(field("b", "分镜内容").value).toBe("正在输入");
    expect(card("a").querySelector(".shot-badge")!.textContent).toBe("2");
    await blur(field("b", "分镜内容"));
    expect(saves()).toEqual([{ shotId: "b", body: { content: "正在输入" } }]);
  });
});

describe("the comic card's head", () => {
  it.each([
    { status: "generated", key: null, pill: "已出图", thumbnail: false },
    { status: "replaced", key: "0123456789abcdef0123456789abcdef.png", pill: "已出图", thumbnail: true },
    { status: "pending", key: null, pill: "待生成", thumbnail: false },
  ])("reads $pill for status $status (image key $key)", async ({ status, key, pill, thumbnail }) => {
    await render([shot("a", 4, null, { status, selected_image_storage_key: key })]);
    expect(card("a").querySelector(".shot-pill")!.textContent).toBe(pill);
    const image = card("a").querySelector("img");
    expect(image !== null).toBe(thumbnail);
    if (image) {
      expect(image.getAttribute("alt")).toBe("分镜 5");
      expect(image.getAttribute("loading")).toBe("lazy");
    }
  });
});

describe("the list", () => {
  it("adds an empty shot at the end", async () => {
    harness.handlers.add_shot = () => shot("c", 2);
    await render([shot("a", 0), shot("b", 1)]);
    expect(container.querySelector(".shot-list-title")!.textContent).toBe("分镜（2）");
    await harness.click(harness.button("新增分镜", container));
    expect(harness.named("add_shot")).toEqual([{ name: "add_shot", args: { projectId: "p-1", body: { content: "" } } }]);
    expect(tab.list.map((s) => s.id)).toEqual(["a", "b", "c"]);
    expect(container.querySelector(".shot-list-title")!.textContent).toBe("分镜（3）");
  });

  it("deletes after confirmation and keeps the other numbers", async () => {
    harness.handlers.delete_shot = () => null;
    await render([shot("a", 0), shot("b", 1), shot("c", 2)]);
    await act(async () => harness.button("删除分镜", card("b")).click());
    await harness.answerConfirm(true);
    expect(harness.named("delete_shot")).toEqual([{ name: "delete_shot", args: { shotId: "b" } }]);
    expect(Array.from(container.querySelectorAll(".shot-badge")).map((b) => b.textContent)).toEqual(["1", "3"]);
  });

  it("keeps a shot when the deletion is not confirmed", async () => {
    await render([shot("a", 0)]);
    await act(async () => harness.button("删除分镜", card("a")).click());
    await harness.answerConfirm(false);
    expect(harness.named("delete_shot")).toEqual([]);
    expect(card("a")).not.toBeNull();
  });

  it.each([
    { from: "1", onto: "3", order: ["2", "3", "1", "4"] },
    { from: "3", onto: "1", order: ["3", "1", "2", "4"] },
  ])("sends the ids $order when shot $from is dropped on shot $onto", async ({ from, onto, order }) => {
    harness.handlers.reorder_shots = (args) => {
      const ids = (args.body as { shot_ids: string[] }).shot_ids;
      return ids.map((id, index) => shot(id, index, null, { updated_at: "2026-05-05T00:00:00Z" }));
    };
    await render(["1", "2", "3", "4"].map((id, index) => shot(id, index)));
    // happy-dom has no DragEvent of its own: a plain event carrying a DataTransfer stands in.
    const transfer = new DataTransfer();
    transfer.setDragImage = () => {}; // not implemented by happy-dom
    const drag = (type: string) => {
      const event = new Event(type, { bubbles: true, cancelable: true });
      Object.defineProperty(event, "dataTransfer", { value: transfer });
      return event;
    };
    const handle = card(from).querySelector<HTMLElement>('[aria-label="拖拽排序"]')!;
    await act(async () => handle.dispatchEvent(drag("dragstart")));
    expect(transfer.getData("text/plain")).toBe(from);
    await act(async () => card(onto).dispatchEvent(drag("dragover")));
    await act(async () => card(onto).dispatchEvent(drag("drop")));
    await harness.settle();
    expect(harness.named("reorder_shots")).toEqual([{ name: "reorder_shots", args: { projectId: "p-1", body: { shot_ids: order } } }]);
    expect(movingLog).toEqual([true, false]);
    expect(Array.from(container.querySelectorAll("[data-shot-id]")).map((c) => c.getAttribute("data-shot-id"))).toEqual(order);
  });
});

describe("a long list", () => {
  const ids = (selector: string) => Array.from(container.querySelectorAll(selector)).map((element) => element.getAttribute("data-shot-id"));

  it.each([
    { video: false, first: 8, act: (_: number): number | null => null },
    { video: true, first: 4, act: (n: number): number | null => Math.floor(n / 5) },
  ])("holds far cards as stand-ins in order until they come near (video: $video)", async ({ video, first, act: actOf }) => {
    holdBack = true;
    const shots = Array.from({ length: 30 }, (_, n) => shot("s" + n, n, actOf(n)));
    await render(shots, video);
    const all = shots.map((s) => s.id);
    expect(ids("[data-shot-id]")).toEqual(all);
    expect(ids(".shot-card-pending")).toEqual(all.slice(first));
    expect(container.querySelectorAll(".shot-card-pending textarea, .shot-card-pending input")).toHaveLength(0);

    // A stand-in that comes near is its whole card, with its own text, and stays one.
    const far = card("s20");
    await act(async () => watched.get(far)?.tell(far));
    expect(card("s20").classList.contains("shot-card-pending")).toBe(false);
    expect(field("s20", video ? "画面内容（电影级视觉描述：构图、光影、动作、微表情）" : "分镜内容").value).toBe("内容s20");
    expect(ids("[data-shot-id]")).toEqual(all);

    // Typed there and written on blur as in any card; a new order keeps it whole.
    await harness.type(field("s20", video ? "画面内容（电影级视觉描述：构图、光影、动作、微表情）" : "分镜内容"), "近了");
    await blur(field("s20", video ? "画面内容（电影级视觉描述：构图、光影、动作、微表情）" : "分镜内容"));
    expect(saves()).toEqual([expect.objectContaining({ shotId: "s20", body: expect.objectContaining({ content: "近了" }) })]);
    // Moved to the front (into the first act of a video), pushing the first cards further down.
    await act(async () => tab.update((list) => [{ ...list[20], act_index: actOf(0) }, ...list.filter((_, n) => n !== 20)]));
    expect(ids("[data-shot-id]")[0]).toBe("s20");
    expect(card("s20").classList.contains("shot-card-pending")).toBe(false);
    expect(ids(".shot-card-pending")).toEqual(all.slice(first).filter((id) => id !== "s20"));
  });
});

describe("a video card", () => {
  it("sends its six fields with emptied ones as empty text and keeps its act", async () => {
    await render([shot("a", 0, 3), shot("b", 1, 3)], true);
    expect(card("a").querySelector(".shot-card-label")!.textContent).toBe("第1幕 第1镜");
    await harness.type(field("a", "景别（如 中景 Medium Shot）"), "");
    await harness.type(field("a", "场景与时段"), "客厅｜夜晚");
    await blur(field("a", "场景与时段"));
    expect(saves()).toEqual([
      {
        shotId: "a",
        body: { content: "内容a", shot_size: "", camera: "", audio: "", act_scene: "客厅｜夜晚", act_mood: "" },
      },
    ]);
    expect(tab.list[0]).toMatchObject({ act_index: 3, index: 0, act_scene: "客厅｜夜晚" });
  });

  it("offers the section's characters within its limits", async () => {
    const characters = [person("v1", "voice-1"), person("v2", "voice-2"), person("v3", "voice-3"), person("q1", null)];
    const bound = (ids: string[]) => ({ character_ids: ids, characters: ids.map((id) => ({ id, name: "人" + id })) });
    const shots = [
      shot("a", 0, 0, bound(["v1", "v2", "q1"])),
      shot("b", 1, 0),
      shot("c", 2, 1),
      ...[3, 4, 5, 6, 7, 8].map((i) => shot("l" + i, i, null, bound(i <= 7 ? ["v" + ((i % 3) + 1)] : []))),
    ];
    await render(shots, true, [...characters, person("q2", null), person("q3", null), person("q4", null)]);
    expect(Array.from(container.querySelectorAll(".shot-section-title")).map((h) => h.textContent)).toEqual([
      "第 1 幕",
      "第 2 幕",
      "未分幕镜头",
      "未分幕镜头",
    ]);
    const entries = async (id: string) => {
      await act(async () => card(id).querySelector<HTMLButtonElement>(".shot-picker-button")!.click());
      const found = Object.fromEntries(
        Array.from(card(id).querySelectorAll<HTMLButtonElement>(".shot-picker-entry")).map((entry) => [
          entry.querySelector(".shot-picker-name")!.textContent,
          entry.disabled ? entry.title : "",
        ]),
      );
      await act(async () => document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" })));
      return found;
    };
    // Act 1 holds two voiced characters: the third is refused; bound ones stay open to shot b.
    expect(await entries("b")).toEqual({ 人v1: "", 人v2: "", 人v3: VOICE_LIMIT_REASON, 人q1: "", 人q2: "", 人q3: "", 人q4: "" });
    // Act 2 holds nothing.
    expect(Object.values(await entries("c")).every((reason) => reason === "")).toBe(true);
    // The first run of act-less shots holds v1, v2, v3 (three voiced, bound earlier): voiced ones not
    // bound would be refused; every one here is bound, the voiceless ones remain.
    expect(await entries("l3")).toEqual({ 人v1: "", 人v2: "", 人v3: "", 人q1: "", 人q2: "", 人q3: "", 人q4: "" });
    // The second run (l8 alone) is free.
    expect(Object.values(await entries("l8")).every((reason) => reason === "")).toBe(true);

    // A click on a refused entry sends nothing; one on a free entry binds it.
    await act(async () => card("b").querySelector<HTMLButtonElement>(".shot-picker-button")!.click());
    const entry = (name: string) =>
      Array.from(card("b").querySelectorAll<HTMLButtonElement>(".shot-picker-entry")).find(
        (e) => e.querySelector(".shot-picker-name")!.textContent === name,
      )!;
    entry("人v3").dispatchEvent(new MouseEvent("click", { bubbles: true }));
    await harness.settle();
    expect(saves()).toEqual([]);
    await harness.click(entry("人q2"));
    await harness.click(entry("人q3"));
    expect(saves()).toEqual([
      { shotId: "b", body: { character_ids: ["q2"] } },
      { shotId: "b", body: { character_ids: ["q2", "q3"] } },
    ]);
    // Five bound now: the fourth voiceless one is refused for the size of the act.
    expect(entry("人q4").title).toBe(CHARACTER_LIMIT_REASON);
    expect(entry("人q4").disabled).toBe(true);
  });
});
