// The storyboard's shot list in Debian's Chromium, against the headless host and the cloud stand-in:
// comic cards edited, written on blur and read again, a failed write written again by the next blur,
// an edit written on leaving the tab, adding, deleting with index gaps and a drag that reorders;
// video act sections from a split, an emptied field stored as null, a drop on the lower half of a
// card in another act, the per-act character limits in the picker and a drop refused by the host;
// a header written while the storyboard of a split loads stays on screen and stored.
import type { Locator } from "playwright-core";
import { beforeAll, describe, expect, it } from "vitest";

import { LIMIT, cloud, holdCall, host, named, native, openSignedIn, page, sql, tokens, toast, useSignedInBrowser } from "./browser-harness.ts";
import { saveScreenshot } from "./headless-host.ts";

let styleId: string;

interface Shot {
  id: string;
  index: number;
  content: string;
  act_index: number | null;
  shot_size: string | null;
  camera: string | null;
  audio: string | null;
  act_scene: string | null;
  act_mood: string | null;
  character_ids: string[];
}

async function project(name: string, type: "comic" | "video"): Promise<string> {
  const created = await native<{ id: string }>("create_project", { body: { name, type } });
  await native("update_project", { projectId: created.id, body: { style_id: styleId } });
  return created.id;
}

/** A comic project with one shot per text, added in order. */
async function comicProject(name: string, contents: string[]): Promise<{ id: string; shots: string[] }> {
  const id = await project(name, "comic");
  const shots: string[] = [];
  for (const content of contents) shots.push((await native<{ id: string }>("add_shot", { projectId: id, body: { content } })).id);
  return { id, shots };
}

/** A video project split by the stand-in's model: one act per paragraph (each of at most five sentences). */
async function videoProject(name: string, script: string): Promise<string> {
  const id = await project(name, "video");
  await native("update_project", { projectId: id, body: { name, script, aspect_ratio: "16:9" } });
  const ticket = await native<{ id: string }>("split_storyboard", { projectId: id, body: {}, token: tokens.access_token });
  await expect
    .poll(async () => (await native<{ status: string }>("get_job", { jobId: ticket.id })).status, { timeout: LIMIT, interval: 200 })
    .toBe("done");
  return id;
}

const listShots = (projectId: string) => native<Shot[]>("list_shots", { projectId });

/** Opens the workspace of `projectId` with the stored login and waits for the card of `firstShot`. */
async function openWorkspace(projectId: string, firstShot: string): Promise<void> {
  await openSignedIn(`/projects/workspace?id=${encodeURIComponent(projectId)}`);
  await page.locator(`[data-shot-id="${firstShot}"]`).waitFor({ timeout: LIMIT });
}

const card = (id: string) => page.locator(`[data-shot-id="${id}"]`);
const cardIds = () => page.locator("[data-shot-id]").evaluateAll((all) => all.map((c) => c.getAttribute("data-shot-id")));
const badges = () => page.locator(".shot-badge").allTextContents();
const content = (id: string) => card(id).getByPlaceholder("分镜内容（幕原文，生图时直接作为画面描述）");
const picture = (id: string) => card(id).getByPlaceholder("画面内容（电影级视觉描述：构图、光影、动作、微表情）");

/** Drags a card by its handle onto `target`, at `fraction` of the target's height. */
async function dragOnto(handle: Locator, target: Locator, fraction = 0.5): Promise<void> {
  const box = await target.boundingBox();
  expect(box).not.toBeNull();
  await handle.dragTo(target, { targetPosition: { x: box!.width / 2, y: Math.round(box!.height * fraction) } });
}

// Tall enough for the cards of a drag to be on screen together: nothing scrolls while the pointer
// is held.
useSignedInBrowser({ viewport: { width: 1400, height: 6400 } });

beforeAll(async () => {
  const styles = await native<{ id: string; status: string }[]>("list_styles", {});
  styleId = styles.find((style) => style.status === "active")!.id;
}, LIMIT);

describe("comic shots", () => {
  it("are edited, written on blur and read again after a reload", { timeout: LIMIT }, async () => {
    const { id, shots } = await comicProject("编辑分镜", ["清晨的街道。", "少年推门而入。", "窗外下起了雨。"]);
    await openWorkspace(id, shots[0]);
    expect(await page.locator(".shot-list-title").textContent()).toBe("分镜（3）");
    expect(await badges()).toEqual(["1", "2", "3"]);
    await content(shots[1]).fill("少年推门而入，雨水顺着伞尖滴落。");
    expect(named("update_shot")).toEqual([]);
    await content(shots[1]).blur();
    await card(shots[1]).getByText("已保存").waitFor({ timeout: LIMIT });
    expect(named("update_shot").map((call) => call.args.body)).toEqual([{ content: "少年推门而入，雨水顺着伞尖滴落。" }]);

    await page.reload();
    await content(shots[1]).waitFor({ timeout: LIMIT });
    expect(await content(shots[1]).inputValue()).toBe("少年推门而入，雨水顺着伞尖滴落。");
    expect(await content(shots[0]).inputValue()).toBe("清晨的街道。");
    expect((await listShots(id)).map((shot) => shot.content)).toEqual(["清晨的街道。", "少年推门而入，雨水顺着伞尖滴落。", "窗外下起了雨。"]);
  });

  it("are written again by the next blur after a failed write", { timeout: LIMIT }, async () => {
    const { id, shots } = await comicProject("写入失败", ["第一格。", "第二格。"]);
    await openWorkspace(id, shots[0]);
    // The shot table refuses every change of content until the trigger is dropped.
    sql("CREATE TRIGGER refuse_shot_write BEFORE UPDATE OF content ON shots BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;");
    try {
      await content(shots[0]).fill("改过的第一格。");
      await content(shots[0]).blur();
      await page.locator(".toast-error", { hasText: "refused by the test" }).waitFor({ timeout: LIMIT });
      expect(named("update_shot")).toHaveLength(1);
      expect(await card(shots[0]).locator(".shot-save-status").textContent()).toBe("");
    } finally {
      sql("DROP TRIGGER IF EXISTS refuse_shot_write;");
    }
    expect((await listShots(id))[0].content).toBe("第一格。");

    // No further edit: entering and leaving the field writes the text again.
    await content(shots[0]).focus();
    await content(shots[0]).blur();
    await card(shots[0]).getByText("已保存").waitFor({ timeout: LIMIT });
    expect(named("update_shot").map((call) => call.args.body)).toEqual([{ content: "改过的第一格。" }, { content: "改过的第一格。" }]);
    expect((await listShots(id))[0].content).toBe("改过的第一格。");
  });

  it("are written when the tab is left with text typed and not yet blurred", { timeout: LIMIT }, async () => {
    const { id, shots } = await comicProject("离开前", ["第一格。", "第二格。"]);
    await openWorkspace(id, shots[0]);
    await content(shots[1]).fill("离开前打的字。");
    await page.getByRole("tab", { name: "生图工作台" }).click();
    await expect.poll(async () => (await listShots(id))[1].content, { timeout: LIMIT }).toBe("离开前打的字。");
    expect(named("update_shot").map((call) => call.args)).toEqual([
      { shotId: shots[1], body: { content: "离开前打的字。" }, workspaceSession: expect.any(String) },
    ]);
    expect((await listShots(id))[0].content).toBe("第一格。");
  });

  it("are added, and deleted with their numbers keeping the gap, also after a reload", { timeout: LIMIT }, async () => {
    const { id, shots } = await comicProject("增删", ["一。", "二。", "三。"]);
    await openWorkspace(id, shots[0]);
    await card(shots[1]).getByRole("button", { name: "删除分镜" }).click();
    await page.getByRole("button", { name: "删除", exact: true }).click();
    await card(shots[1]).waitFor({ state: "detached", timeout: LIMIT });
    expect(await badges()).toEqual(["1", "3"]);
    expect(await page.locator(".shot-list-title").textContent()).toBe("分镜（2）");
    await page.reload();
    await card(shots[0]).waitFor({ timeout: LIMIT });
    expect(await badges()).toEqual(["1", "3"]);
    expect((await listShots(id)).map((shot) => shot.id)).toEqual([shots[0], shots[2]]);

    await page.getByRole("button", { name: "新增分镜" }).click();
    await expect.poll(() => page.locator("[data-shot-id]").count(), { timeout: LIMIT }).toBe(3);
    expect(named("add_shot").map((call) => call.args.body)).toEqual([{ content: "" }]);
    expect(await page.locator(".shot-list-title").textContent()).toBe("分镜（3）");
    expect(await badges()).toEqual(["1", "3", "4"]);
    expect(await listShots(id)).toHaveLength(3);
  });

  it("are reordered by dragging shot 1 onto shot 3", { timeout: LIMIT }, async () => {
    const { id, shots } = await comicProject("拖拽", ["一。", "二。", "三。", "四。"]);
    await openWorkspace(id, shots[0]);
    await dragOnto(card(shots[0]).getByRole("button", { name: "拖拽排序" }), card(shots[2]));
    await expect.poll(() => named("reorder_shots").length, { timeout: LIMIT }).toBe(1);
    const order = [shots[1], shots[2], shots[0], shots[3]];
    expect(named("reorder_shots")[0].args.body).toEqual({ shot_ids: order });
    await expect.poll(cardIds, { timeout: LIMIT }).toEqual(order);
    expect((await listShots(id)).map((shot) => shot.id)).toEqual(order);
    expect(await badges()).toEqual(["1", "2", "3", "4"]);
    expect(await content(shots[0]).inputValue()).toBe("一。");
  });
});

describe("a long comic storyboard", () => {
  it(
    "holds far cards as stand-ins in their order, and makes them whole cards that edit, write and drag as they come near",
    { timeout: 2 * LIMIT },
    async () => {
      const texts = Array.from({ length: 40 }, (_, n) => `第${n + 1}格。`);
      const { id, shots } = await comicProject("长分镜", texts);
      // A screen of ordinary height, so most of the list is far from it.
      await page.setViewportSize({ width: 1400, height: 900 });
      try {
        await openWorkspace(id, shots[0]);
        expect(await page.locator(".shot-list-title").textContent()).toBe("分镜（40）");
        expect(await cardIds()).toEqual(shots);
        const standIns = page.locator(".shot-card-pending");
        expect(await standIns.count()).toBeGreaterThan(10);
        expect(await content(shots[0]).inputValue()).toBe("第1格。");
        expect(await content(shots[39]).count()).toBe(0);

        // The last card, scrolled to, is whole with its own text; typed text is written on blur.
        await card(shots[39]).scrollIntoViewIfNeeded();
        await content(shots[39]).waitFor({ timeout: LIMIT });
        expect(await content(shots[39]).inputValue()).toBe("第40格。");
        expect(await cardIds()).toEqual(shots);
        await content(shots[39]).fill("第40格，改过。");
        await content(shots[39]).blur();
        await card(shots[39]).getByText("已保存").waitFor({ timeout: LIMIT });
        expect((await listShots(id))[39].content).toBe("第40格，改过。");

        // Cards near the end are dragged among themselves as anywhere else.
        await dragOnto(card(shots[39]).getByRole("button", { name: "拖拽排序" }), card(shots[38]));
        await expect.poll(() => named("reorder_shots").length, { timeout: LIMIT }).toBe(1);
        const order = [...shots.slice(0, 38), shots[39], shots[38]];
        expect(named("reorder_shots")[0].args.body).toEqual({ shot_ids: order });
        await expect.poll(cardIds, { timeout: LIMIT }).toEqual(order);

        // Typed and not blurred in a card that was a stand-in: the reload loses nothing.
        await content(shots[38]).fill("第39格，未离开就刷新。");
        await page.reload();
        await card(shots[0]).waitFor({ timeout: LIMIT });
        await expect
          .poll(async () => (await listShots(id)).find((shot) => shot.id === shots[38])!.content, { timeout: LIMIT })
          .toBe("第39格，未离开就刷新。");
        expect((await listShots(id)).map((shot) => shot.id)).toEqual(order);
        expect(await cardIds()).toEqual(order);
        expect(await standIns.count()).toBeGreaterThan(10);
      } finally {
        await page.setViewportSize({ width: 1400, height: 6400 });
      }
    },
  );
});

/** Two paragraphs of three sentences: two acts of three shots. */
const TWO_ACTS = "清晨，小镇醒来。面包店亮起了灯。邮差骑车经过。\n\n午后下起了雨。孩子们躲进书店。店主递来热茶。";

describe("a video storyboard", () => {
  it("shows its acts, stores an emptied field as null and moves a shot into another act", { timeout: LIMIT }, async () => {
    const id = await videoProject("两幕", TWO_ACTS);
    const before = await listShots(id);
    expect(before.map((shot) => shot.act_index)).toEqual([0, 0, 0, 1, 1, 1]);
    await openWorkspace(id, before[0].id);
    expect(await page.locator(".shot-list-title").textContent()).toBe("镜头（6）");
    expect(await page.locator(".shot-section-title").allTextContents()).toEqual(["第 1 幕", "第 2 幕"]);
    expect(await page.locator(".shot-card-label").allTextContents()).toEqual([
      "第1幕 第1镜",
      "第1幕 第2镜",
      "第1幕 第3镜",
      "第2幕 第1镜",
      "第2幕 第2镜",
      "第2幕 第3镜",
    ]);
    expect(before[1].shot_size).not.toBeNull();
    await saveScreenshot(page);

    // An emptied shot size goes as empty text, which the host stores as NULL (null would keep the
    // old value), the other fields as they stand.
    const size = card(before[1].id).getByPlaceholder("景别（如 中景 Medium Shot）");
    await size.fill("");
    await size.blur();
    await card(before[1].id).getByText("已保存").waitFor({ timeout: LIMIT });
    expect((await listShots(id))[1].shot_size).toBeNull();
    expect(await size.inputValue()).toBe("");
    expect(named("update_shot").map((call) => call.args.body)).toEqual([
      {
        content: before[1].content,
        shot_size: "",
        camera: before[1].camera,
        audio: before[1].audio,
        act_scene: before[1].act_scene,
        act_mood: before[1].act_mood,
      },
    ]);

    // The first shot dropped on the lower half of act 2's first card lands after it, in act 2.
    await dragOnto(card(before[0].id).getByRole("button", { name: "拖拽排序或移到其他幕" }), card(before[3].id), 0.8);
    await expect.poll(() => named("reorder_shots").length, { timeout: LIMIT }).toBe(1);
    expect(named("reorder_shots")[0].args.body).toEqual({
      placement: { shot_id: before[0].id, target_shot_id: before[3].id, after: true },
    });
    const after = await listShots(id);
    expect(after.map((shot) => shot.id)).toEqual([before[1].id, before[2].id, before[3].id, before[0].id, before[4].id, before[5].id]);
    expect(after.find((shot) => shot.id === before[0].id)!.act_index).toBe(1);
    await expect.poll(() => card(before[0].id).locator(".shot-card-label").textContent(), { timeout: LIMIT }).toBe("第2幕 第2镜");
    expect(await page.locator(".shot-card-label").allTextContents()).toEqual([
      "第1幕 第1镜",
      "第1幕 第2镜",
      "第2幕 第1镜",
      "第2幕 第2镜",
      "第2幕 第3镜",
      "第2幕 第4镜",
    ]);
  });

  it("refuses a sixth and a third voiced character in an act, with their reasons", { timeout: LIMIT }, async () => {
    const voices = (await (await fetch(cloud.base + "/voices", { headers: { Authorization: "Bearer " + tokens.access_token } })).json()) as {
      id: string;
    }[];
    expect(voices.length).toBeGreaterThan(2);
    const person = async (name: string, voice: string | null) => {
      const created = await native<{ id: string }>("create_character", {
        body: { name, appearance: name + "，短发，穿风衣", kind: "person", style_id: styleId, voice_id: voice },
        token: tokens.access_token,
      });
      return created.id;
    };
    const names = ["甲", "乙", "丙", "丁", "戊", "己", "庚"];
    const ids = [
      await person(names[0], voices[0].id),
      await person(names[1], voices[1].id),
      await person(names[2], voices[2].id),
      await person(names[3], null),
      await person(names[4], null),
      await person(names[5], null),
      await person(names[6], null),
    ];
    await expect
      .poll(
        async () => {
          const all = await native<{ id: string; status: string }[]>("list_characters", {});
          return ids.every((cid) => all.find((c) => c.id === cid)?.status === "pending");
        },
        { timeout: LIMIT, interval: 250 },
      )
      .toBe(true);
    for (const cid of ids) await native("finalize_character", { characterId: cid });

    const id = await videoProject("角色上限", TWO_ACTS);
    const shots = await listShots(id);
    // Act 1: two voiced characters on one shot, three voiceless ones on another: five in all.
    await native("update_shot", { shotId: shots[0].id, body: { character_ids: [ids[0], ids[1]] } });
    await native("update_shot", { shotId: shots[1].id, body: { character_ids: [ids[3], ids[4], ids[5]] } });
    await openWorkspace(id, shots[0].id);

    const picker = card(shots[2].id).locator(".shot-picker");
    await picker.locator(".shot-picker-button").click();
    const entry = (name: string) => picker.getByRole("option", { name: new RegExp("^" + name) });
    await entry(names[2]).waitFor({ timeout: LIMIT });
    expect(await entry(names[2]).isDisabled()).toBe(true);
    expect(await entry(names[2]).getAttribute("title")).toBe("本幕最多选择 2 个已绑定音色的角色");
    expect(await entry(names[6]).isDisabled()).toBe(true);
    expect(await entry(names[6]).getAttribute("title")).toBe("本幕人物和产品合计最多选择 5 个");
    expect(await entry(names[0]).isDisabled()).toBe(false);
    expect(await picker.locator(".shot-picker-voice").count()).toBe(3);

    // A character bound elsewhere in the act can still be added.
    await entry(names[0]).click();
    await expect.poll(async () => (await listShots(id))[2].character_ids, { timeout: LIMIT }).toEqual([ids[0]]);
    await expect.poll(() => picker.locator(".shot-picker-names").textContent(), { timeout: LIMIT }).toBe(names[0]);

    // Act 2 is bound to nobody: the same characters are free there.
    const other = card(shots[3].id).locator(".shot-picker");
    await other.locator(".shot-picker-button").click();
    expect(await other.getByRole("option", { name: new RegExp("^" + names[2]) }).isDisabled()).toBe(false);
    expect(await other.getByRole("option", { name: new RegExp("^" + names[6]) }).isDisabled()).toBe(false);
  });

  it("shows act-less shots in fives and relays the host's refusal of a drop on one", { timeout: LIMIT }, async () => {
    const id = await videoProject("未分幕", TWO_ACTS + "\n\n傍晚雨停了。街灯一盏盏亮起。猫跳上屋顶。小镇安静下来。月亮升起来了。星星也出来了。");
    const shots = await listShots(id);
    expect(shots).toHaveLength(12);
    // No command makes a video shot act-less; storyboards of older versions hold such shots.
    const loose = shots.slice(6).map((shot) => `'${shot.id}'`);
    sql(`UPDATE shots SET act_index = NULL, act_title = NULL WHERE id IN (${loose.join(", ")});`);
    await openWorkspace(id, shots[11].id);
    expect(await page.locator(".shot-section-title").allTextContents()).toEqual(["第 1 幕", "第 2 幕", "未分幕镜头", "未分幕镜头"]);
    expect(await card(shots[6].id).locator(".shot-card-label").textContent()).toBe("镜头 7");
    expect(await page.locator(".shot-section").nth(2).locator("[data-shot-id]").count()).toBe(5);
    expect(await page.locator(".shot-section").nth(3).locator("[data-shot-id]").count()).toBe(1);

    await dragOnto(card(shots[0].id).getByRole("button", { name: "拖拽排序或移到其他幕" }), card(shots[7].id), 0.25);
    await toast("请将镜头拖到有幕号的卡片上").waitFor({ timeout: LIMIT });
    expect(named("reorder_shots")[0].args.body).toEqual({
      placement: { shot_id: shots[0].id, target_shot_id: shots[7].id, after: false },
    });
    expect(await cardIds()).toEqual(shots.map((shot) => shot.id));
    expect((await listShots(id)).map((shot) => shot.id)).toEqual(shots.map((shot) => shot.id));
    // The tab is usable again once the refusal came back.
    expect(await picture(shots[6].id).isDisabled()).toBe(false);
  });
});

describe("a script typed before the project has loaded", () => {
  it.each(["blur", "leave"] as const)("keeps the project's name and ratio on %s", { timeout: LIMIT }, async (how) => {
    const id = await project("先打字的项目", "comic");
    await native("update_project", { projectId: id, body: { aspect_ratio: "16:9" } });
    // The frame reads the project first to know its kind; the tab's own load after it is held back
    // until the script has been typed.
    const load = await holdCall("get_project", 2, "request");
    try {
      await openSignedIn(`/projects/workspace?id=${encodeURIComponent(id)}`);
      const script = page.locator("textarea.storyboard-script");
      await script.fill("加载前写下的脚本");
      if (how === "leave") {
        await page.goto("about:blank");
      } else {
        load.release();
        await expect
          .poll(() => page.locator(".storyboard-header").getByLabel("项目名称", { exact: true }).inputValue(), { timeout: LIMIT })
          .toBe("先打字的项目");
        expect(await script.inputValue()).toBe("加载前写下的脚本");
        await script.blur();
      }
      await expect
        .poll(async () => (await native<{ script: string }>("get_project", { projectId: id })).script, { timeout: LIMIT })
        .toBe("加载前写下的脚本");
      const stored = await native<{ name: string; aspect_ratio: string }>("get_project", { projectId: id });
      expect([stored.name, stored.aspect_ratio]).toEqual(["先打字的项目", "16:9"]);
    } finally {
      await load.end();
    }
  });
});

describe("a header written while the storyboard of a split loads", () => {
  it("keeps the written script on screen and stored", { timeout: LIMIT }, async () => {
    const id = await project("分镜后改脚本", "comic");
    await native("update_project", { projectId: id, body: { script: "一。\n\n二。" } });
    await openSignedIn(`/projects/workspace?id=${encodeURIComponent(id)}`);
    const header = page.locator(".storyboard-header");
    const name = header.getByLabel("项目名称", { exact: true });
    const script = page.locator("textarea.storyboard-script");
    await expect.poll(() => name.inputValue(), { timeout: LIMIT }).toBe("分镜后改脚本");
    // The load that follows the finished split reads the project at once; its answer is held on its
    // way back until the script typed meanwhile has been written.
    const load = await holdCall("get_project", 1, "answer");
    try {
      await header.getByRole("button", { name: "智能分镜" }).click();
      await expect.poll(() => load.calls(), { timeout: LIMIT }).toBe(1);
      await script.fill("分镜之后改写的脚本");
      await script.blur();
      await expect
        .poll(async () => (await native<{ script: string }>("get_project", { projectId: id })).script, { timeout: LIMIT })
        .toBe("分镜之后改写的脚本");
      load.release();
      await expect.poll(() => page.locator("[data-shot-id]").count(), { timeout: LIMIT }).toBe(2);
      expect(await script.inputValue()).toBe("分镜之后改写的脚本");
      // The next write sends the header on screen: the script written during the load stays stored.
      await name.fill("分镜后改名");
      await name.blur();
      await expect.poll(async () => (await native<{ name: string }>("get_project", { projectId: id })).name, { timeout: LIMIT }).toBe("分镜后改名");
      expect((await native<{ script: string }>("get_project", { projectId: id })).script).toBe("分镜之后改写的脚本");
    } finally {
      await load.end();
    }
  });

  it("reads the project after a header write still under way when the split ends", { timeout: LIMIT }, async () => {
    const id = await project("分镜中改脚本", "comic");
    await native("update_project", { projectId: id, body: { script: "一。\n\n二。" } });
    // The model's answer is held back until the script has been typed during the split.
    await cloud.control("POST", "/__control/faults", { path: "/llm/storyboard", method: "POST", hold: true, times: 1 });
    await openSignedIn(`/projects/workspace?id=${encodeURIComponent(id)}`);
    const header = page.locator(".storyboard-header");
    const splitButton = header.locator(".storyboard-split button");
    const script = page.locator("textarea.storyboard-script");
    await expect.poll(() => header.getByLabel("项目名称", { exact: true }).inputValue(), { timeout: LIMIT }).toBe("分镜中改脚本");
    // The write of the script typed during the split is held on its way to the host until the split
    // has ended and its storyboard is being loaded.
    const write = await holdCall("update_project", 1, "request");
    try {
      await splitButton.click();
      await expect.poll(() => splitButton.textContent(), { timeout: LIMIT }).toBe("分镜中…");
      await script.fill("分镜进行中写下的脚本");
      await script.blur();
      await expect.poll(() => cloud.release(), { timeout: LIMIT }).toBe(1);
      await expect.poll(() => splitButton.textContent(), { timeout: LIMIT }).toBe("智能分镜");
      write.release();
      await expect
        .poll(async () => (await native<{ script: string }>("get_project", { projectId: id })).script, { timeout: LIMIT })
        .toBe("分镜进行中写下的脚本");
      await expect.poll(() => page.locator("[data-shot-id]").count(), { timeout: LIMIT }).toBe(2);
      expect(await script.inputValue()).toBe("分镜进行中写下的脚本");
    } finally {
      await write.end();
    }
  });
});

describe("text typed and not yet blurred", () => {
  interface Case {
    kind: "comic" | "video";
    field: string;
    /** The field in the page, for the project's first shot. */
    locate(shotId: string): Locator;
    /** The value the native core holds for it. */
    stored(projectId: string, shotId: string): Promise<string | null>;
    /** How the page goes away: reloaded (the next page opens a new workspace session first) or left. */
    leave: "reload" | "leave";
  }
  const shotField = (name: keyof Shot) => async (projectId: string, shotId: string) =>
    (await listShots(projectId)).find((shot) => shot.id === shotId)![name] as string | null;
  const headerField = (name: "name" | "script") => async (projectId: string) =>
    (await native<Record<string, string>>("get_project", { projectId }))[name];
  const byPlaceholder = (text: string) => (shotId: string) => card(shotId).getByPlaceholder(text);
  const header = (label: string) => () => page.locator(".storyboard-header").getByLabel(label, { exact: true });
  const cases: Case[] = [
    { kind: "comic", field: "comic shot content", locate: (shotId) => content(shotId), stored: shotField("content"), leave: "reload" },
    { kind: "comic", field: "comic shot content", locate: (shotId) => content(shotId), stored: shotField("content"), leave: "leave" },
    { kind: "comic", field: "project name", locate: header("项目名称"), stored: headerField("name"), leave: "reload" },
    { kind: "comic", field: "script", locate: () => page.locator("textarea.storyboard-script"), stored: headerField("script"), leave: "reload" },
    { kind: "video", field: "script", locate: () => page.locator("textarea.storyboard-script"), stored: headerField("script"), leave: "leave" },
    { kind: "video", field: "picture", locate: (shotId) => picture(shotId), stored: shotField("content"), leave: "reload" },
    { kind: "video", field: "shot size", locate: byPlaceholder("景别（如 中景 Medium Shot）"), stored: shotField("shot_size"), leave: "reload" },
    { kind: "video", field: "camera", locate: byPlaceholder("运镜（如 推镜头 Push In）"), stored: shotField("camera"), leave: "reload" },
    {
      kind: "video",
      field: "sound",
      locate: byPlaceholder("声音/台词（【音效】：… 角色名：… 旁白：…）"),
      stored: shotField("audio"),
      leave: "leave",
    },
    {
      kind: "video",
      field: "act scene",
      locate: byPlaceholder("场景与时段（如 客厅沙发区｜夜晚）"),
      stored: shotField("act_scene"),
      leave: "reload",
    },
    {
      kind: "video",
      field: "act mood",
      locate: byPlaceholder("基调与氛围（如 温暖怀旧，金色逆光）"),
      stored: shotField("act_mood"),
      leave: "reload",
    },
  ];

  it.each(cases)("is kept when the page is $leave: $kind $field", { timeout: LIMIT }, async ({ kind, field, locate, stored, leave }) => {
    const typed = `未失焦就${leave === "reload" ? "刷新" : "离开"}的${field}`;
    let id: string;
    let shotId: string;
    if (kind === "comic") {
      const made = await comicProject("未失焦 " + field, ["第一格。", "第二格。"]);
      id = made.id;
      shotId = made.shots[0];
    } else {
      id = await videoProject("未失焦 " + field, TWO_ACTS);
      shotId = (await listShots(id))[0].id;
    }
    await openWorkspace(id, shotId);
    const input = locate(shotId);
    await input.fill(typed);
    // Typed, focus still in the field: nothing written yet.
    await page.waitForTimeout(500);
    expect(await input.evaluate((element) => element === document.activeElement)).toBe(true);
    expect(await stored(id, shotId)).not.toBe(typed);

    if (leave === "reload") {
      await page.reload();
    } else {
      // The page goes away with no page of the app loading after it: the text is written on the way out.
      await page.goto("about:blank");
      await expect.poll(() => stored(id, shotId), { timeout: LIMIT }).toBe(typed);
      await page.goto(host.origin + `/projects/workspace?id=${encodeURIComponent(id)}`);
    }
    await page.locator(`[data-shot-id="${shotId}"]`).waitFor({ timeout: LIMIT });
    await expect.poll(() => locate(shotId).inputValue(), { timeout: LIMIT }).toBe(typed);
    expect(await stored(id, shotId)).toBe(typed);
  });
});
