// The "换人设置" half of the replacement page in Debian's Chromium, against the headless host, its
// stand-in model worker and the cloud stand-in: people from a picked picture and from the character
// library, the grey preview with its progress, a short clip submitted after its price was confirmed
// and followed from queued to completed, the result played and exported, a failing task, a
// submission cut off after the cloud took it (found again without paying twice), and missing prices.
import { execFileSync } from "node:child_process";
import { copyFileSync, mkdtempSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";

import type { Locator } from "playwright-core";
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";

import type { ImportedClip as Clip } from "../lib/replace-types.ts";

import {
  answerDialog,
  cloud,
  dataDir,
  LIMIT,
  named,
  native,
  openSignedIn,
  page,
  saveDir,
  toast,
  tokens,
  userId,
  useSignedInBrowser,
} from "./browser-harness.ts";

useSignedInBrowser({ saveDirPrefix: "drawlark-replacement-export-" });

interface Draft {
  clip: Clip;
  shots: { end: number; marks: Record<string, unknown>[] }[];
  people: { id?: string; name: string; characterId?: string | null }[];
  depthVersion?: string;
  duration: number;
  // The native core stores an empty optional field as null.
  submission?: { id: string } | null;
  task?: { id: string; status: string; error?: string };
}

interface StandinSubmission {
  client_request_id: string;
  duration: number;
  expected_price: number;
  task_id: string;
}

let media: string;
let clipFile: string;
let pictureFile: string;
let sheetFile: string;

beforeAll(() => {
  media = mkdtempSync(path.join(tmpdir(), "drawlark-replacement-media-"));
  clipFile = path.join(media, "walk.mp4");
  pictureFile = path.join(media, "actor.jpg");
  sheetFile = path.join(media, "sheet.png");
  const ffmpeg = (args: string[]) => execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-nostdin", "-y", ...args]);
  // 5.2 s at 24 frames a second: one submission of round(5.2) = 5 s, 50 by the stand-in's table.
  ffmpeg(["-f", "lavfi", "-i", "testsrc2=size=320x240:rate=24:duration=5.2", "-c:v", "libx264", "-pix_fmt", "yuv420p", clipFile]);
  // Person pictures need both sides within 300–6000 pixels.
  ffmpeg(["-f", "lavfi", "-i", "color=c=orange:size=400x600", "-frames:v", "1", pictureFile]);
  ffmpeg(["-f", "lavfi", "-i", "color=c=purple:size=640x360", "-frames:v", "1", sheetFile]);
});

afterAll(() => {
  if (media) rmSync(media, { recursive: true, force: true });
});

beforeEach(async () => {
  await cloud.control("POST", "/__control/replacement", { complete_after_ms: 4000 });
});

/**
 * A replacement project with the test clip imported through the host's dialog and one box on its
 * first frame; with `person`, one replacement person picked from a file as well.
 */
async function replacementProject(name: string, person = true): Promise<{ id: string; clip: Clip }> {
  const project = await native<{ id: string }>("create_project", { body: { name, type: "replacement" } });
  await answerDialog([clipFile]);
  const clip = await native<Clip>("import_replacement_video", {});
  const ends = [...clip.cuts.slice(1), clip.frames];
  const shots = ends.map((end, index) => ({
    end,
    marks: index === 0 ? [{ frame: 0, box: [0.25, 0.2, 0.6, 0.9], track: 1, person: 1, automatic: true }] : [],
  }));
  const draft: Draft = { clip, shots, people: [], duration: Math.min(15, Math.round(clip.frames / 24)) };
  await native("save_replacement_project", { projectId: project.id, draft });
  if (person) {
    await answerDialog([pictureFile]);
    const people = await native<Draft["people"]>("select_replacement_people", { projectId: project.id, characterIds: null });
    await native("save_replacement_project", { projectId: project.id, draft: { ...draft, people } });
  }
  return { id: project.id, clip };
}

async function storedDraft(projectId: string): Promise<Draft> {
  return (await native<{ draft: Draft }>("get_replacement_project", { projectId })).draft;
}

async function submissions(): Promise<StandinSubmission[]> {
  return (await cloud.control<{ submissions: StandinSubmission[] }>("GET", "/__control/replacement")).submissions;
}

async function openProject(id: string): Promise<void> {
  await openSignedIn("/projects/video-replacement?id=" + encodeURIComponent(id));
  await settings().waitFor({ timeout: LIMIT });
}

const settings = () => page.getByRole("region", { name: "换人设置" });
const mainButton = () => settings().getByRole("button", { name: /^(生成成片|重试提交|正在提交|正在生成灰度预览|成片生成中)$/ });
const personRows = () => settings().locator(".replacement-person");

/** True once `video` has decoded a frame and moves forward when played (muted, so it may play). */
async function plays(video: Locator): Promise<boolean> {
  await video.waitFor({ state: "visible", timeout: LIMIT });
  return video.evaluate(async (element) => {
    const player = element as HTMLVideoElement;
    player.muted = true;
    await player.play();
    const start = player.currentTime;
    await new Promise((resolve) => setTimeout(resolve, 600));
    player.pause();
    return player.readyState >= 2 && player.currentTime > start;
  });
}

/** Clicks "生成成片" and accepts the price question; answers the question's text. */
async function submitConfirmed(): Promise<string> {
  await expect.poll(() => mainButton().isEnabled(), { timeout: LIMIT }).toBe(true);
  await mainButton().click();
  const question = page.getByRole("alertdialog");
  await question.waitFor({ timeout: LIMIT });
  const text = (await question.textContent()) ?? "";
  await question.getByRole("button", { name: "确认生成" }).click();
  return text;
}

describe("people", () => {
  it("adds a person from a picked picture and one from the character library", { timeout: 3 * LIMIT }, async () => {
    const styles = await native<{ id: string; status: string }[]>("list_styles", {});
    const styleId = styles.find((style) => style.status === "active")!.id;
    const character = await native<{ id: string }>("create_character", {
      body: { name: "库中演员", appearance: "短发，穿风衣", kind: "person", style_id: styleId, voice_id: null },
      token: tokens.access_token,
    });
    await expect
      .poll(async () => (await native<{ id: string; status: string }[]>("list_characters", {})).find((c) => c.id === character.id)?.status, {
        timeout: LIMIT,
        interval: 250,
      })
      .toBe("pending");
    await native("finalize_character", { characterId: character.id });
    // The stand-in draws its 16:9 sheets 512 pixels wide, so 288 high: too small for a person
    // picture. The saved sheet is swapped for one of a usable size, as a real sheet would be.
    const saved = await native<{ primary_image: { storage_key: string } | null }>("get_character", { characterId: character.id });
    copyFileSync(sheetFile, path.join(dataDir, "accounts", userId, "storage", saved.primary_image!.storage_key));

    const { id } = await replacementProject("添加角色", false);
    await openProject(id);
    await settings().getByText("上传角色图，或从角色库选择。").waitFor({ timeout: LIMIT });
    expect(await settings().getByText("0/5 张").count()).toBe(1);

    await answerDialog([pictureFile]);
    await settings().getByRole("button", { name: "上传图片" }).click();
    await expect.poll(() => personRows().count(), { timeout: LIMIT }).toBe(1);
    await settings().getByText("用于 1 个镜头").waitFor({ timeout: LIMIT });

    await settings().getByRole("button", { name: "从角色库选择" }).click();
    const dialog = page.getByRole("dialog", { name: "从角色库选择" });
    await dialog.getByRole("button", { name: "库中演员" }).click();
    await dialog.getByRole("button", { name: "添加 1 个角色" }).click();
    await dialog.waitFor({ state: "detached", timeout: LIMIT });
    await expect.poll(() => personRows().count(), { timeout: LIMIT }).toBe(2);
    expect(await settings().getByText("2/5 张").count()).toBe(1);

    const draft = await storedDraft(id);
    expect(draft.people).toHaveLength(2);
    expect(draft.people[1]).toMatchObject({ name: "库中演员", characterId: character.id });
    // The second person takes no shot yet: the one marked shot keeps person 1.
    expect(draft.shots[0].marks[0]).toMatchObject({ person: 1 });
    expect(named("select_replacement_people").map((call) => call.args.characterIds)).toEqual([null, [character.id]]);
  });
});

describe("grey preview", () => {
  it("shows the worker's progress, then plays the depth view", { timeout: 3 * LIMIT }, async () => {
    const { id, clip } = await replacementProject("灰度预览");
    await openProject(id);
    const prepare = page.getByRole("button", { name: "生成灰度预览" });
    await expect.poll(() => prepare.isEnabled(), { timeout: LIMIT }).toBe(true);
    await prepare.click();
    await page.getByText(/^正在[^·]+ · \d+\/\d+ 帧$/).first().waitFor({ timeout: LIMIT });

    const depth = page.getByLabel("灰度参考视频");
    expect(await plays(depth)).toBe(true);
    const draft = await storedDraft(id);
    expect(draft.depthVersion).toMatch(/^[0-9a-f-]{36}$/);
    expect(await depth.getAttribute("src")).toContain(encodeURIComponent(clip.id + "_depth.mp4") + "?v=" + draft.depthVersion);
    const call = named("prepare_replacement_video")[0];
    expect(call.args).toMatchObject({ draftId: clip.id, personCount: 1, operationId: draft.depthVersion });
    await page.getByRole("button", { name: "重新生成灰度预览" }).waitFor({ timeout: LIMIT });
  });
});

describe("single submission", () => {
  it("asks for the price, follows the task to completion, plays and exports the result", { timeout: 4 * LIMIT }, async () => {
    for (const file of readdirSync(saveDir)) rmSync(path.join(saveDir, file), { force: true });
    const { id, clip } = await replacementProject("短片提交");
    await openProject(id);
    const before = (await submissions()).length;

    const question = await submitConfirmed();
    expect(question).toContain("50 积分");
    await settings().getByText("正在排队").waitFor({ timeout: 2 * LIMIT });
    await settings().getByText("成片已生成").waitFor({ timeout: 2 * LIMIT });

    const sentNow = (await submissions()).slice(before);
    expect(sentNow).toHaveLength(1);
    expect(sentNow[0]).toMatchObject({ duration: 5, expected_price: 50 });
    const draft = await storedDraft(id);
    expect(draft.task).toMatchObject({ id: sentNow[0].task_id.toLowerCase(), status: "completed" });
    expect(draft.submission ?? null).toBeNull();
    expect(named("submit_replacement_video")[0].args).toMatchObject({ projectId: id, duration: 5, expectedPrice: 50 });

    const result = page.getByLabel("换人成片");
    expect(await plays(result)).toBe(true);
    expect(await result.getAttribute("src")).toContain(encodeURIComponent(clip.id + "_result.mp4"));
    expect(named("download_replacement_video")).toHaveLength(1);

    await page.getByRole("button", { name: "导出成片" }).click();
    await expect.poll(() => toast("换人成片已导出").count(), { timeout: LIMIT }).toBe(1);
    const saved = readdirSync(saveDir);
    expect(saved).toHaveLength(1);
    expect(saved[0]).toMatch(/\.mp4$/);
    expect(named("export_replacement_video")[0].args).toMatchObject({ projectId: id, draftId: clip.id, taskId: draft.task!.id });
  });

  it("tells a failed task with its reason", { timeout: 4 * LIMIT }, async () => {
    await cloud.control("POST", "/__control/replacement", { fail: { error: "云端渲染中断" } });
    const { id } = await replacementProject("失败任务");
    await openProject(id);
    await submitConfirmed();
    await settings().getByText("成片生成失败").waitFor({ timeout: 2 * LIMIT });
    await settings().getByText("云端渲染中断").waitFor({ timeout: LIMIT });
    expect((await storedDraft(id)).task).toMatchObject({ status: "failed", error: "云端渲染中断" });
  });

  it("finds a submission cut off after the cloud took it with 重试提交, without paying twice", { timeout: 4 * LIMIT }, async () => {
    const { id } = await replacementProject("提交中断");
    await openProject(id);
    const before = (await submissions()).length;
    await cloud.control("POST", "/__control/replacement", { cut_off: 1 });
    await submitConfirmed();

    const retry = settings().getByRole("button", { name: "重试提交" });
    await retry.waitFor({ timeout: 2 * LIMIT });
    const pending = await storedDraft(id);
    expect(pending.submission?.id).toMatch(/^[0-9a-f-]{36}$/);
    expect((await submissions()).length - before).toBe(1);

    // Reopened, the page still offers the retry, which asks nothing and looks the request up.
    const submitted = named("submit_replacement_video").length;
    await openProject(id);
    await expect.poll(() => retry.isEnabled(), { timeout: LIMIT }).toBe(true);
    await retry.click();
    expect(await page.getByRole("alertdialog").count()).toBe(0);
    await settings().getByText(/^(正在排队|成片已生成)$/).waitFor({ timeout: 2 * LIMIT });

    const all = (await submissions()).slice(before);
    expect(all).toHaveLength(1);
    const draft = await storedDraft(id);
    expect(draft.submission ?? null).toBeNull();
    expect(draft.task?.id).toBe(all[0].task_id.toLowerCase());
    expect(all[0].client_request_id.toLowerCase()).toBe(pending.submission!.id);
    // The reopened page found the request at the cloud and sent no second submission.
    expect(named("submit_replacement_video")).toHaveLength(submitted);
  });

  it("keeps 生成成片 disabled without prices until they are read again", { timeout: 2 * LIMIT }, async () => {
    // An answer without a price table, once (a refused status would be a console error of its own).
    await cloud.control("POST", "/__control/faults", {
      path: "/videos/replacement/prices",
      status: 200,
      body: JSON.stringify({ table: null }),
      content_type: "application/json",
      times: 1,
    });
    const { id } = await replacementProject("没有价格");
    await openProject(id);
    await settings().getByText("暂时无法读取价格").waitFor({ timeout: LIMIT });
    expect(await mainButton().isDisabled()).toBe(true);
    await settings().getByRole("button", { name: "重新读取价格" }).click();
    await settings().getByText("50 积分").waitFor({ timeout: LIMIT });
    await expect.poll(() => mainButton().isEnabled(), { timeout: LIMIT }).toBe(true);
  });
});
