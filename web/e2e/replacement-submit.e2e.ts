// The "换人设置" half of the replacement page in Debian's Chromium, against the headless host, its
// stand-in model worker and the cloud stand-in: people from a picked picture and from the character
// library, people removed (with the marks' person numbers moved up) and assigned to tracks by hand,
// the grey preview with its progress on a slowed worker, a preview that no longer matches the marks,
// a short clip submitted after its price was confirmed and followed from queued to completed, the
// result played in ranges of at most 2 MiB and exported, a failing task, a submission cut off after
// the cloud took it (found again without paying twice), and missing prices.
import { execFileSync } from "node:child_process";
import { randomUUID } from "node:crypto";
import { copyFileSync, mkdtempSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";

import type { Locator, Response } from "playwright-core";
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";

import type { ImportedClip as Clip, Mark } from "../lib/replace-types.ts";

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
  setWorkerFaults,
  toast,
  tokens,
  userId,
  useSignedInBrowser,
} from "./browser-harness.ts";
import { SCREENSHOT_DIR } from "./headless-host.ts";

useSignedInBrowser({ saveDirPrefix: "drawlark-replacement-export-", workerFaults: true });

/** The longest answer the host gives to one range request of a stored video. */
const MAX_RANGE = 2 * 1024 * 1024;

interface Draft {
  clip: Clip;
  shots: { end: number; marks: Mark[] }[];
  people: { id?: string; name: string; characterId?: string | null }[];
  depthVersion?: string | null;
  duration: number;
  // The native core stores an empty optional field as null.
  submission?: { id: string } | null;
  task?: { id: string; status: string; error?: string } | null;
}

interface StandinSubmission {
  client_request_id: string;
  duration: number;
  expected_price: number;
  task_id: string;
}

let media: string;
let clipFile: string;
let fourByThreeClipFile: string;
let pictureFile: string;
let sheetFile: string;
/** Pictures of four people, named after their files 甲.jpg, 乙.jpg, 丙.jpg and 丁.jpg. */
let cast: string[];

beforeAll(() => {
  media = mkdtempSync(path.join(tmpdir(), "drawlark-replacement-media-"));
  clipFile = path.join(media, "walk.mp4");
  fourByThreeClipFile = path.join(media, "walk-4x3.mp4");
  pictureFile = path.join(media, "actor.jpg");
  sheetFile = path.join(media, "sheet.png");
  const ffmpeg = (args: string[]) => execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-nostdin", "-y", ...args]);
  // 5.2 s at 24 frames a second: one submission of round(5.2) = 5 s, 50 by the stand-in's table.
  // The 16:9 clip is imported at 1280 x 720, a quarter fewer pixels than a 4:3 one for the import and
  // the model worker to go through frame by frame; the 4:3 clip (1280 x 960) is for the result that
  // must be larger than the largest range answer.
  const clip = (size: string, file: string) =>
    ffmpeg(["-f", "lavfi", "-i", `testsrc2=size=${size}:rate=24:duration=5.2`, "-c:v", "libx264", "-pix_fmt", "yuv420p", file]);
  clip("320x180", clipFile);
  clip("320x240", fourByThreeClipFile);
  // Person pictures need both sides within 300–6000 pixels.
  ffmpeg(["-f", "lavfi", "-i", "color=c=orange:size=400x600", "-frames:v", "1", pictureFile]);
  ffmpeg(["-f", "lavfi", "-i", "color=c=purple:size=640x360", "-frames:v", "1", sheetFile]);
  cast = [
    ["甲", "teal"],
    ["乙", "gold"],
    ["丙", "tomato"],
    ["丁", "slateblue"],
  ].map(([name, colour]) => {
    const file = path.join(media, name + ".jpg");
    ffmpeg(["-f", "lavfi", "-i", `color=c=${colour}:size=400x600`, "-frames:v", "1", file]);
    return file;
  });
});

afterAll(() => {
  if (media) rmSync(media, { recursive: true, force: true });
});

beforeEach(async () => {
  await cloud.control("POST", "/__control/replacement", { complete_after_ms: 4000 });
});

interface ProjectSetup {
  /** The pictures the replacement people are picked from, in order; by default one person. */
  pictures?: string[];
  /** The marks on the first shot; by default one box of track 1 for person 1. */
  marks?: Mark[];
  /** The clip imported; by default the 16:9 one. */
  clip?: string;
}

/** A box of track `track` on the first frame, given to `person` (by hand unless `automatic`). */
function firstFrameMark(track: number, person: number, automatic = false): Mark {
  const left = 0.05 + (track - 1) * 0.3;
  return { frame: 0, box: [left, 0.2, left + 0.25, 0.9], track, person, automatic };
}

/**
 * A replacement project with the test clip imported through the host's dialog, boxes on its first
 * frame and replacement people picked from files.
 */
async function replacementProject(name: string, setup: ProjectSetup = {}): Promise<{ id: string; clip: Clip }> {
  const pictures = setup.pictures ?? [pictureFile];
  const marks = setup.marks ?? [{ frame: 0, box: [0.25, 0.2, 0.6, 0.9], track: 1, person: 1, automatic: true }];
  const project = await native<{ id: string }>("create_project", { body: { name, type: "replacement" } });
  await answerDialog([setup.clip ?? clipFile]);
  const clip = await native<Clip>("import_replacement_video", {});
  const ends = [...clip.cuts.slice(1), clip.frames];
  const shots = ends.map((end, index) => ({ end, marks: index === 0 ? marks : [] }));
  const draft: Draft = { clip, shots, people: [], duration: Math.min(15, Math.round(clip.frames / 24)) };
  // Marks may name only people the project has: with people, they come with them.
  const unmarked = { ...draft, shots: ends.map((end) => ({ end, marks: [] })) };
  await native("save_replacement_project", { projectId: project.id, draft: pictures.length > 0 ? unmarked : draft });
  if (pictures.length > 0) {
    await answerDialog(pictures);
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
const shownNames = () => personRows().locator(".replacement-person-text > span:first-child").allTextContents();
const screenshot = (name: string) => page.screenshot({ path: path.join(SCREENSHOT_DIR, name + ".png"), fullPage: true });

type Role = Pick<Mark, "track" | "person" | "automatic">;

/** The progress line of the grey preview as the page showed it: its text and its bar. */
interface ProgressState {
  text: string;
  value: number;
  max: number;
}

/** The track, person and automatic flag of each mark of the stored first shot, in the order of the marks. */
async function storedRoles(projectId: string): Promise<Role[]> {
  return (await storedDraft(projectId)).shots[0].marks.map(({ track, person, automatic }) => ({ track, person, automatic }));
}

async function storedNames(projectId: string): Promise<string[]> {
  return (await storedDraft(projectId)).people.map((person) => person.name);
}

const prepareButton = () => page.getByRole("button", { name: "生成灰度预览" });

/** Clicks "生成灰度预览" once it may be clicked. */
async function startPreview(): Promise<void> {
  await expect.poll(() => prepareButton().isEnabled(), { timeout: LIMIT }).toBe(true);
  await prepareButton().click();
}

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

    const { id } = await replacementProject("添加角色", { pictures: [] });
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

  it("removes people, asking first for one in use, and moves the later people's marks up", { timeout: 3 * LIMIT }, async () => {
    // One shot of three tracks given by hand to 丙, 乙 and 甲; 丁 takes no shot.
    const { id } = await replacementProject("移除角色", {
      pictures: cast,
      marks: [firstFrameMark(1, 3), firstFrameMark(2, 2), firstFrameMark(3, 1)],
    });
    await openProject(id);
    await expect.poll(shownNames, { timeout: LIMIT }).toEqual(["甲.jpg", "乙.jpg", "丙.jpg", "丁.jpg"]);
    await settings().getByText("暂未使用").waitFor({ timeout: LIMIT });
    const question = page.getByRole("alertdialog");
    const remove = (k: number, name: string) =>
      settings()
        .getByRole("button", { name: `移除角色 ${k}，${name}` })
        .click();

    // A person no shot uses goes without a question; the others keep their numbers.
    await remove(4, "丁.jpg");
    await expect.poll(shownNames, { timeout: LIMIT }).toEqual(["甲.jpg", "乙.jpg", "丙.jpg"]);
    expect(await question.count()).toBe(0);
    await expect.poll(() => storedNames(id), { timeout: LIMIT }).toEqual(["甲.jpg", "乙.jpg", "丙.jpg"]);
    expect(await storedRoles(id)).toEqual([
      { track: 1, person: 3, automatic: false },
      { track: 2, person: 2, automatic: false },
      { track: 3, person: 1, automatic: false },
    ]);

    // A person in use is removed only once that is confirmed.
    await remove(2, "乙.jpg");
    await question.waitFor({ timeout: LIMIT });
    expect(await question.getByText("移除「乙.jpg」").count()).toBe(1);
    expect(await question.getByText("保留 1 个镜头的标记框，并重新分配其中使用此角色的人物。").count()).toBe(1);
    await question.getByRole("button", { name: "取消" }).click();
    await question.waitFor({ state: "detached", timeout: LIMIT });
    const removeSecond = settings().getByRole("button", { name: "移除角色 2，乙.jpg" });
    await expect.poll(() => removeSecond.isEnabled(), { timeout: LIMIT }).toBe(true);
    expect(await shownNames()).toEqual(["甲.jpg", "乙.jpg", "丙.jpg"]);
    expect(await storedNames(id)).toEqual(["甲.jpg", "乙.jpg", "丙.jpg"]);

    await remove(2, "乙.jpg");
    await question.getByRole("button", { name: "移除角色" }).click();
    await expect.poll(shownNames, { timeout: LIMIT }).toEqual(["甲.jpg", "丙.jpg"]);
    // 丙's track now names person 2; 乙's track falls back to automatic and takes its turn in the
    // rotation (the second track: person 2); 甲's track keeps person 1.
    await expect
      .poll(() => storedRoles(id), { timeout: LIMIT })
      .toEqual([
        { track: 1, person: 2, automatic: false },
        { track: 2, person: 2, automatic: true },
        { track: 3, person: 1, automatic: false },
      ]);
    expect(await storedNames(id)).toEqual(["甲.jpg", "丙.jpg"]);
    expect(await settings().getByText("用于 1 个镜头").count()).toBe(2);
  });

  it("assigns a person to a track in the assignment dialog and hands them out in order again", { timeout: 3 * LIMIT }, async () => {
    // Two tracks on the first shot, handed out by rotation: track 1 to 甲, track 2 to 乙.
    const { id } = await replacementProject("调整分配", {
      pictures: cast.slice(0, 2),
      marks: [firstFrameMark(1, 1, true), firstFrameMark(2, 2, true)],
    });
    await openProject(id);
    await expect.poll(shownNames, { timeout: LIMIT }).toEqual(["甲.jpg", "乙.jpg"]);
    await settings().getByRole("button", { name: "调整分配" }).click();
    const dialog = page.getByRole("dialog", { name: "调整角色分配" });
    await dialog.waitFor({ timeout: LIMIT });
    const choice = (track: number) => dialog.getByRole("combobox", { name: `镜头 1，人物 ${track} 的替换角色` });
    expect(await choice(1).inputValue()).toBe("1");
    expect(await choice(2).inputValue()).toBe("2");
    // The choices lie inside the dialog, not past its edge behind a scroll bar.
    const frame = (await dialog.boundingBox())!;
    for (const track of [1, 2]) {
      const box = (await choice(track).boundingBox())!;
      expect(box.x).toBeGreaterThanOrEqual(frame.x);
      expect(box.x + box.width).toBeLessThanOrEqual(frame.x + frame.width);
    }

    const steps: { act: () => Promise<unknown>; roles: Role[]; unused: number }[] = [
      // 乙 chosen for track 1: that track keeps it; track 2 still takes the second turn, 乙 again.
      {
        act: () => choice(1).selectOption({ label: "乙.jpg" }),
        roles: [
          { track: 1, person: 2, automatic: false },
          { track: 2, person: 2, automatic: true },
        ],
        unused: 1,
      },
      {
        act: () => dialog.getByRole("button", { name: "按顺序重新分配" }).click(),
        roles: [
          { track: 1, person: 1, automatic: true },
          { track: 2, person: 2, automatic: true },
        ],
        unused: 0,
      },
    ];
    for (const step of steps) {
      await step.act();
      await expect.poll(() => storedRoles(id), { timeout: LIMIT }).toEqual(step.roles);
      await expect.poll(() => choice(1).inputValue(), { timeout: LIMIT }).toBe(String(step.roles[0].person));
      expect(await choice(2).inputValue()).toBe(String(step.roles[1].person));
      expect(await settings().getByText("暂未使用").count()).toBe(step.unused);
      if (step.unused > 0) await screenshot("replacement-settings--people");
    }
    await dialog.getByRole("button", { name: "关闭" }).click();
    await dialog.waitFor({ state: "detached", timeout: LIMIT });
    expect(await settings().getByText("用于 1 个镜头").count()).toBe(2);
  });
});

describe("grey preview", () => {
  it("shows the worker's progress, then plays the depth view", { timeout: 3 * LIMIT }, async () => {
    const { id, clip } = await replacementProject("灰度预览");
    await openProject(id);
    await startPreview();
    await page
      .getByText(/^正在[^·]+ · \d+\/\d+ 帧$/)
      .first()
      .waitFor({ timeout: LIMIT });

    const depth = page.getByLabel("灰度参考视频");
    expect(await plays(depth)).toBe(true);
    const draft = await storedDraft(id);
    expect(draft.depthVersion).toMatch(/^[0-9a-f-]{36}$/);
    expect(await depth.getAttribute("src")).toContain(encodeURIComponent(clip.id + "_depth.mp4") + "?v=" + draft.depthVersion);
    const call = named("prepare_replacement_video")[0];
    expect(call.args).toMatchObject({ draftId: clip.id, personCount: 1, operationId: draft.depthVersion });
    await page.getByRole("button", { name: "重新生成灰度预览" }).waitFor({ timeout: LIMIT });
  });

  it("follows a slow worker's stages and frames as they arrive", { timeout: 3 * LIMIT }, async () => {
    // 40 ms after each frame it tracks or draws: each of the two stages lasts some seconds.
    setWorkerFaults({ render: { frame_delay: 0.04 } });
    try {
      const { id, clip } = await replacementProject("慢速预览");
      await openProject(id);
      // Every state of the progress line the page shows, as it shows it.
      await page.evaluate(() => {
        const seen: ProgressState[] = [];
        (window as unknown as { progressSeen: ProgressState[] }).progressSeen = seen;
        new MutationObserver(() => {
          const line = document.querySelector(".replacement-progress");
          const bar = line?.querySelector("progress");
          if (!line || !bar) return;
          const text = line.querySelector("span")?.textContent ?? "";
          const last = seen.at(-1);
          if (last?.text !== text || last.value !== bar.value) seen.push({ text, value: bar.value, max: bar.max });
        }).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
      });
      await startPreview();

      const bar = page.getByRole("progressbar", { name: "灰度预览进度" });
      const barValue = () => bar.evaluate((element) => (element as HTMLProgressElement).value).catch(() => -1);
      const line = (stage: string) => page.getByText(new RegExp(`^${stage} · ([1-9]\\d*)/${clip.frames} 帧$`));
      for (const stage of ["正在追踪所选人物", "正在生成人物灰度深度"]) {
        await line(stage).waitFor({ timeout: LIMIT });
        const first = await barValue();
        // The bar moves on while the same stage runs.
        await expect.poll(barValue, { timeout: LIMIT, interval: 100 }).toBeGreaterThan(first);
        if (stage === "正在生成人物灰度深度") await screenshot("replacement-settings--depth-progress");
      }
      await page.getByRole("button", { name: "重新生成灰度预览" }).waitFor({ timeout: 2 * LIMIT });
      expect(await bar.count()).toBe(0);

      const seen = await page.evaluate(() => (window as unknown as { progressSeen: ProgressState[] }).progressSeen);
      const parsed = seen.map(({ text, value, max }) => {
        const match = /^(正在[^·]+) · (\d+)\/(\d+) 帧$/.exec(text);
        expect(match, text).not.toBeNull();
        // The bar shows the numbers of the line.
        expect([value, max]).toEqual([Number(match![2]), Number(match![3])]);
        return { stage: match![1], frames: Number(match![2]), total: Number(match![3]) };
      });
      const order = ["正在加载本地模型", "正在追踪所选人物", "正在生成人物灰度深度", "正在合成参考视频"];
      const stages = parsed.map((step) => step.stage).filter((stage, index, all) => stage !== all[index - 1]);
      // Each stage once, in the worker's order, tracking and drawing among them.
      const places = stages.map((stage) => order.indexOf(stage));
      expect(places).toEqual([...places].sort((a, b) => a - b));
      expect(new Set(stages).size).toBe(stages.length);
      expect(stages).toEqual(expect.arrayContaining(["正在追踪所选人物", "正在生成人物灰度深度"]));
      for (const stage of ["正在追踪所选人物", "正在生成人物灰度深度"]) {
        const frames = parsed.filter((step) => step.stage === stage).map((step) => step.frames);
        expect(frames).toEqual([...frames].sort((a, b) => a - b));
        // Several lines between the first and the last frame.
        expect(frames.filter((count) => count > 0 && count < clip.frames).length).toBeGreaterThanOrEqual(3);
      }
      expect((await storedDraft(id)).depthVersion).toMatch(/^[0-9a-f-]{36}$/);
    } finally {
      setWorkerFaults({});
    }
  });

  it("refuses a submission whose preview no longer matches the marks, sends nothing and makes it again", { timeout: 4 * LIMIT }, async () => {
    const { id, clip } = await replacementProject("预览过期");
    await openProject(id);
    await startPreview();
    await page.getByRole("button", { name: "重新生成灰度预览" }).waitFor({ timeout: 2 * LIMIT });
    const shown = await storedDraft(id);
    expect(shown.depthVersion).toMatch(/^[0-9a-f-]{36}$/);

    // Another window of the project makes the clip's preview for a box moved to the right: the
    // preview this page shows no longer follows its marks.
    const movedMark: Mark = { frame: 0, box: [0.5, 0.2, 0.95, 0.9], track: 1, person: 1, automatic: true };
    const moved = shown.shots.map((shot, index) => (index === 0 ? { ...shot, marks: [movedMark] } : shot));
    const elsewhere = { draftId: clip.id, shots: moved, personCount: 1, operationId: randomUUID() };
    await native("prepare_replacement_video", elsewhere);

    const before = (await submissions()).length;
    await submitConfirmed();
    await page
      .getByRole("alert")
      .getByText("灰度预览需要更新，请再次点击生成成片")
      .waitFor({ timeout: 2 * LIMIT });
    expect(named("submit_replacement_video")).toHaveLength(1);
    expect((await submissions()).length).toBe(before);
    // The preview is dropped: the page offers to make it and says it will before generating.
    await prepareButton().waitFor({ timeout: LIMIT });
    await settings().getByText("生成成片前会自动更新灰度预览。").waitFor({ timeout: LIMIT });
    const refused = await storedDraft(id);
    expect(refused.depthVersion ?? null).toBeNull();
    expect(refused.submission ?? null).toBeNull();
    expect(refused.task ?? null).toBeNull();
    expect(refused.shots).toEqual(shown.shots);

    // The next try makes the preview of this page's marks first, and then the cloud takes it once.
    await submitConfirmed();
    await settings()
      .getByText(/^(正在排队|成片已生成)$/)
      .waitFor({ timeout: 2 * LIMIT });
    expect((await submissions()).length - before).toBe(1);
    expect(named("prepare_replacement_video")).toHaveLength(2);
    expect(named("submit_replacement_video")).toHaveLength(2);
    const taken = await storedDraft(id);
    expect(taken.depthVersion).toBe(named("prepare_replacement_video")[1].args.operationId);
    expect(taken.shots).toEqual(shown.shots);
  });
});

describe("single submission", () => {
  it("asks for the price, follows the task to completion, plays the result in ranges and exports it", { timeout: 4 * LIMIT }, async () => {
    for (const file of readdirSync(saveDir)) rmSync(path.join(saveDir, file), { force: true });
    const { id, clip } = await replacementProject("短片提交", { clip: fourByThreeClipFile });
    const resultAnswers: Response[] = [];
    page.on("response", (response) => {
      if (new URL(response.url()).pathname.endsWith("_result.mp4")) resultAnswers.push(response);
    });
    await openProject(id);
    const before = (await submissions()).length;

    const question = await submitConfirmed();
    expect(question).toContain("50 积分");
    await settings()
      .getByText("正在排队")
      .waitFor({ timeout: 2 * LIMIT });
    await settings()
      .getByText("成片已生成")
      .waitFor({ timeout: 2 * LIMIT });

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
    await screenshot("replacement-settings--result");

    // The player read the result in ranges, each answer at most 2 MiB, together the whole file.
    expect(resultAnswers.length).toBeGreaterThan(0);
    const ranges = await Promise.all(
      resultAnswers.map(async (response) => {
        const [asked, answered] = await Promise.all([response.request().allHeaders(), response.allHeaders()]);
        expect(asked.range).toMatch(/^bytes=\d+-\d*$/);
        expect(response.status()).toBe(206);
        const match = /^bytes (\d+)-(\d+)\/(\d+)$/.exec(answered["content-range"] ?? "");
        expect(match, answered["content-range"]).not.toBeNull();
        const [first, last, size] = match!.slice(1).map(Number);
        expect(Number(answered["content-length"])).toBe(last - first + 1);
        expect(last - first + 1).toBeLessThanOrEqual(MAX_RANGE);
        return { first, last, size };
      }),
    );
    const size = ranges[0].size;
    expect(ranges.every((range) => range.size === size)).toBe(true);
    let covered = 0;
    for (const range of [...ranges].sort((a, b) => a.first - b.first)) {
      if (range.first <= covered) covered = Math.max(covered, range.last + 1);
    }
    expect(covered).toBe(size);

    // The result is smaller than one range; the clip's own video, served the same way, is not: an
    // open range is cut at 2 MiB, and the rest comes with the next one.
    const source = (await result.getAttribute("src"))!.replace(/_result\.mp4\?.*$/, "_source.mp4");
    const fetchRange = (range: string) =>
      page.evaluate(
        async ([url, value]) => {
          const answer = await fetch(url, { headers: { Range: value } });
          const bytes = (await answer.arrayBuffer()).byteLength;
          const { status, headers } = answer;
          return { status, range: headers.get("Content-Range"), length: headers.get("Content-Length"), bytes };
        },
        [source, range] as const,
      );
    const head = await fetchRange("bytes=0-");
    const total = Number(/\/(\d+)$/.exec(head.range ?? "")?.[1]);
    expect(total).toBeGreaterThan(MAX_RANGE);
    expect(head).toEqual({
      status: 206,
      range: `bytes 0-${MAX_RANGE - 1}/${total}`,
      length: String(MAX_RANGE),
      bytes: MAX_RANGE,
    });
    const rest = await fetchRange(`bytes=${MAX_RANGE}-`);
    const restLength = Math.min(MAX_RANGE, total - MAX_RANGE);
    expect(rest).toEqual({
      status: 206,
      range: `bytes ${MAX_RANGE}-${MAX_RANGE + restLength - 1}/${total}`,
      length: String(restLength),
      bytes: restLength,
    });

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
    await settings()
      .getByText("成片生成失败")
      .waitFor({ timeout: 2 * LIMIT });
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
    await settings()
      .getByText(/^(正在排队|成片已生成)$/)
      .waitFor({ timeout: 2 * LIMIT });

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
