// The storyboard's shot list in Debian's Chromium, against the headless host and the cloud stand-in:
// comic cards edited, written on blur and read again, a failed write written again by the next blur,
// an edit written on leaving the tab, adding, deleting with index gaps and a drag that reorders;
// video act sections from a split, an emptied field stored as null, a drop on the lower half of a
// card in another act, the per-act character limits in the picker and a drop refused by the host.
import { execFileSync } from "node:child_process";
import path from "node:path";

import type { BrowserContext, Locator, Page, Request } from "playwright-core";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";

import { startChromium } from "../scripts/chromium.mjs";
import { saveScreenshot, startHeadlessHost, startStandin, type HeadlessHost, type Standin } from "./headless-host.ts";

const PHONE = "13800000000";
const PASSWORD = "password123";
/** Limits for a slow, busy machine, not measurements: nothing here asserts on time. */
const LIMIT = 120_000;

let cloud: Standin;
let host: HeadlessHost;
let dataDir: string;
let chromium: Awaited<ReturnType<typeof startChromium>>;
let context: BrowserContext;
let page: Page;
let problems: string[] = [];
let tokens: { access_token: string; refresh_token: string };
let userId: string;
let styleId: string;
/** The commands the page sent, in order, with their arguments. */
let sent: { name: string; args: Record<string, unknown> }[] = [];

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

/**
 * A command sent straight to the host, as another part of the application would, in a workspace
 * session of its own (a page load ends every session, so each call opens one).
 */
async function native<T>(name: string, args: Record<string, unknown>): Promise<T> {
  const call = async (command: string, body: Record<string, unknown>) => {
    const response = await fetch(`${host.origin}/invoke/${command}`, {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Host-Key": host.key },
      body: JSON.stringify(body),
    });
    const text = await response.text();
    if (response.status !== 200) throw new Error(`${command}: ${response.status} ${text}`);
    return JSON.parse(text) as unknown;
  };
  const opened = (await call("open_workspace", { token: tokens.access_token, expectedUserId: userId })) as { session_id: string };
  return (await call(name, { ...args, workspaceSession: opened.session_id })) as T;
}

/** Changes the account database behind the host's back (what no command can bring about). */
function sql(statement: string): void {
  execFileSync("sqlite3", ["-cmd", ".timeout 10000", path.join(dataDir, "accounts", userId, "vexa.db"), statement]);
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
  await page.goto(host.url);
  await page.evaluate((login) => {
    localStorage.setItem("vexa_access_token", login.access_token);
    localStorage.setItem("vexa_refresh_token", login.refresh_token);
    localStorage.setItem("vexa_auth_session", crypto.randomUUID());
  }, tokens);
  await page.goto(`${host.origin}/projects/workspace?id=${encodeURIComponent(projectId)}`);
  await page.locator(`[data-shot-id="${firstShot}"]`).waitFor({ timeout: LIMIT });
}

const named = (name: string) => sent.filter((call) => call.name === name);
const card = (id: string) => page.locator(`[data-shot-id="${id}"]`);
const cardIds = () => page.locator("[data-shot-id]").evaluateAll((all) => all.map((c) => c.getAttribute("data-shot-id")));
const badges = () => page.locator(".shot-badge").allTextContents();
const content = (id: string) => card(id).getByPlaceholder("分镜内容（幕原文，生图时直接作为画面描述）");
const picture = (id: string) => card(id).getByPlaceholder("画面内容（电影级视觉描述：构图、光影、动作、微表情）");
const toast = (text: string) => page.locator(".toast", { hasText: text });

/** Drags a card by its handle onto `target`, at `fraction` of the target's height. */
async function dragOnto(handle: Locator, target: Locator, fraction = 0.5): Promise<void> {
  const box = await target.boundingBox();
  expect(box).not.toBeNull();
  await handle.dragTo(target, { targetPosition: { x: box!.width / 2, y: Math.round(box!.height * fraction) } });
}

beforeAll(async () => {
  cloud = await startStandin();
  host = await startHeadlessHost({
    cloudBase: cloud.base,
    prepare: (dir) => {
      dataDir = dir;
    },
  });
  chromium = await startChromium();
  context = chromium.context;
  const login = await fetch(cloud.base + "/auth/login", {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ phone: PHONE, password: PASSWORD }),
  });
  expect(login.status).toBe(200);
  tokens = (await login.json()) as typeof tokens;
  const me = await fetch(cloud.base + "/auth/me", { headers: { Authorization: "Bearer " + tokens.access_token } });
  userId = ((await me.json()) as { id: string }).id;
  const styles = await native<{ id: string; status: string }[]>("list_styles", {});
  styleId = styles.find((style) => style.status === "active")!.id;
}, LIMIT);

afterAll(async () => {
  await chromium?.close();
  if (host) expect(await host.stop()).toBe(0);
  if (cloud) expect(await cloud.stop()).toBe(0);
});

beforeEach(async () => {
  problems = [];
  sent = [];
  await cloud.control("DELETE", "/__control/faults");
  page = await context.newPage();
  // Tall enough for the cards of a drag to be on screen together: nothing scrolls while the
  // pointer is held.
  await page.setViewportSize({ width: 1400, height: 6400 });
  page.on("request", (request: Request) => {
    const url = new URL(request.url());
    if (request.method() !== "POST" || !url.pathname.startsWith("/invoke/")) return;
    const name = decodeURIComponent(url.pathname.slice("/invoke/".length));
    sent.push({ name, args: JSON.parse(request.postData() ?? "{}") as Record<string, unknown> });
  });
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  page.on("requestfailed", (request) => {
    if (request.failure()?.errorText !== "net::ERR_ABORTED") problems.push(`request failed: ${request.url()}`);
  });
  page.on("console", (message) => {
    // A command refused by the native core (422) is an answer the page shows, not a fault.
    if (message.type() === "error" && !/status of 422\b/.test(message.text())) problems.push(`console: ${message.text()}`);
  });
});

afterEach(async () => {
  await saveScreenshot(page);
  await page.close();
  expect(problems).toEqual([]);
});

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
    expect(named("update_shot").map((call) => call.args)).toEqual([{ shotId: shots[1], body: { content: "离开前打的字。" }, workspaceSession: expect.any(String) }]);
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
    const voices = (await (
      await fetch(cloud.base + "/voices", { headers: { Authorization: "Bearer " + tokens.access_token } })
    ).json()) as { id: string }[];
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
