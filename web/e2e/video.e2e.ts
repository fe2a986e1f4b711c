// The two video tabs of the workspace in Debian's Chromium, against the headless host and the cloud
// stand-in: a batch through queued, processing and completed, found again after the page was
// opened anew, with cards that agree with the native segment list and finished segments that play
// through the media URL; a refusal on content review, the act rewrite it offers and the notice after
// it; a merge that leaves two of five segments out after asking, the finished video and a segment
// saved into the dialog folder; and a refused start told as it is.
import { existsSync, statSync } from "node:fs";
import path from "node:path";

import { beforeAll, beforeEach, describe, expect, it } from "vitest";

import { LIMIT, cloud, host, named, native, page, saveDir, signIn, sql, tokens, toast, useSignedInBrowser } from "./browser-harness.ts";

// The host's video jobs wait for the stand-in in units of this many milliseconds (a second each
// without it): queued tasks are asked every 5 units, tasks in generation every 30.
process.env.DRAWLARK_VIDEO_POLL_UNIT_MS = "200";

const MODERATION = "OutputVideoSensitiveContentDetected: the generated video may contain sensitive information";
const MODERATION_TEXT = "当前内容不合规，请编辑内容后重新生成";

interface Shot {
  id: string;
  index: number;
  content: string;
}

interface Segment {
  id: string;
  group_index: number;
  shot_ids: string[];
  status: string;
  storage_key: string | null;
  error: string | null;
}

let styleId: string;

useSignedInBrowser({ saveDirPrefix: "drawlark-e2e-video-", viewport: { width: 1400, height: 1000 } });

beforeAll(async () => {
  const styles = await native<{ id: string; status: string }[]>("list_styles", {});
  styleId = styles.find((style) => style.status === "active")!.id;
}, LIMIT);

beforeEach(async () => {
  await cloud.control("DELETE", "/__control/videos/scripts");
  await cloud.control("DELETE", "/__control/llm/scripts");
});

/**
 * A video project with one shot per content, the test's style unless `styled` is false, and the
 * acts given per shot as [act_index, act_title] (none for a shot left out).
 */
async function videoProject(
  name: string,
  contents: string[],
  acts: Record<number, [number, string]> = {},
  styled = true,
): Promise<{ id: string; shots: Shot[] }> {
  const project = await native<{ id: string }>("create_project", { body: { name, type: "video", aspect_ratio: "16:9" } });
  if (styled) await native("update_project", { projectId: project.id, body: { style_id: styleId } });
  const shots: Shot[] = [];
  for (const content of contents) shots.push(await native<Shot>("add_shot", { projectId: project.id, body: { content } }));
  for (const [position, [act, title]] of Object.entries(acts)) {
    sql(`UPDATE shots SET act_index = ${act}, act_title = '${title}' WHERE id = '${shots[Number(position)].id}';`);
  }
  return { id: project.id, shots: await native<Shot[]>("list_shots", { projectId: project.id }) };
}

/** A task script of the stand-in: new tasks whose prompt contains `marker` (any when absent) follow it. */
async function videoScript(submit: string, polls: (string | { status: string; error: string })[], marker?: string): Promise<void> {
  await cloud.control("POST", "/__control/videos/scripts", {
    submit_status: submit,
    polls,
    ...(marker === undefined ? {} : { prompt_contains: marker }),
  });
}

async function openTab(projectId: string, tab: "视频分段" | "合并导出"): Promise<void> {
  await signIn();
  await page.goto(`${host.origin}/projects/workspace?id=${encodeURIComponent(projectId)}`);
  await page.getByRole("tab", { name: tab }).click();
}

const card = (index: number) => page.locator(`.video-card[data-group-index="${index}"]`);
const chips = () => page.locator(".video-chip").allTextContents();
const batchButton = () => page.locator(".video-segments-head button");
const progressTitle = () => page.locator(".video-progress-title").textContent();

/** Waits until the native job ends and answers its status. */
async function jobEnd(jobId: string): Promise<string> {
  let status = "";
  await expect
    .poll(
      async () => {
        status = (await native<{ status: string }>("get_job", { jobId })).status;
        return status === "done" || status === "failed";
      },
      { timeout: LIMIT, interval: 500 },
    )
    .toBe(true);
  return status;
}

/** Waits until `video` has read the metadata of its file through the host's media URL. */
async function playable(video: ReturnType<typeof page.locator>): Promise<void> {
  await video.evaluate(
    (element: HTMLVideoElement) =>
      new Promise<void>((resolve, reject) => {
        if (element.readyState >= 1) resolve();
        element.addEventListener("loadedmetadata", () => resolve(), { once: true });
        element.addEventListener("error", () => reject(new Error("the video could not be read: " + element.error?.code)), { once: true });
      }),
  );
  expect(await video.evaluate((element: HTMLVideoElement) => element.duration)).toBeGreaterThan(0);
}

describe("the segment tab", () => {
  it("runs a batch through queued, processing and completed, found again after reopening", { timeout: 4 * LIMIT }, async () => {
    const contents = ["雨夜的街口", "路灯下的猫", "猫跳上屋檐", "远处的钟声", "雨停了", "街口只剩水洼", "黎明的海"];
    const { id, shots } = await videoProject("雨夜的猫", contents, {
      0: [4, "第一幕：雨夜"],
      1: [4, "第一幕：雨夜"],
      2: [4, ""],
      3: [4, ""],
      4: [4, ""],
      5: [4, ""],
      6: [9, "黎明"],
    });
    await videoScript("queued", [...Array(10).fill("queued"), "processing", "processing", "processing", "completed"]);
    await openTab(id, "视频分段");
    await expect.poll(() => page.locator(".video-card").count(), { timeout: LIMIT }).toBe(3);
    expect(await page.locator(".video-segments-head h2").textContent()).toBe("视频分段（3）");

    // The cards are the native plan: the same groups, in the same order, with the page's titles.
    const planned = await native<Segment[]>("list_video_segments", { projectId: id });
    const position = new Map(shots.map((shot) => [shot.id, shot.index + 1]));
    const ranges = planned.map((segment) => {
      const first = position.get(segment.shot_ids[0])!;
      const last = position.get(segment.shot_ids.at(-1)!)!;
      return last > first ? `${first}–${last}` : String(first);
    });
    expect(planned.map((segment) => segment.group_index)).toEqual([0, 1, 2]);
    expect(await page.locator(".video-card-title").allTextContents()).toEqual([
      `第 1 幕 · 雨夜第 1 段 · 镜头 ${ranges[0]}`,
      `第 1 幕 · 雨夜（续）第 2 段 · 镜头 ${ranges[1]}`,
      `第 2 幕 · 黎明第 3 段 · 镜头 ${ranges[2]}`,
    ]);
    expect(ranges).toEqual(["1–5", "6", "7"]);
    expect(await chips()).toEqual(["待生成", "待生成", "待生成"]);
    expect(await page.locator(".video-placeholder-caption").allTextContents()).toEqual([
      "5 个镜头 · 15 秒 · 含音频",
      "1 个镜头 · 15 秒 · 含音频",
      "1 个镜头 · 15 秒 · 含音频",
    ]);

    await page.getByRole("button", { name: "高级版", exact: true }).click();
    await page.getByRole("button", { name: "高级版 4K" }).click();
    await batchButton().click();
    await expect.poll(() => batchButton().textContent(), { timeout: LIMIT }).toBe("生成中…");
    expect(await batchButton().isDisabled()).toBe(true);
    expect(named("generate_videos").map((call) => call.args)).toEqual([
      expect.objectContaining({ projectId: id, model: "standard", resolution: "4K", token: tokens.access_token }),
    ]);
    expect(await page.evaluate((key) => localStorage.getItem(key), "vexa_video_params:" + id)).toBe('{"model":"standard","resolution":"4K"}');
    await expect.poll(chips, { timeout: LIMIT }).toContain("排队等待生成");
    // The segments are submitted side by side: the first card may still be waiting for its answer.
    await expect.poll(() => card(0).locator(".video-placeholder-text").textContent(), { timeout: LIMIT }).toBe("排队等待生成");

    // Opened anew while the job runs: the job is found again, with its progress and busy cards.
    await page.reload();
    await page.getByRole("tab", { name: "视频分段" }).click();
    await expect.poll(() => batchButton().textContent(), { timeout: LIMIT }).toBe("生成中…");
    expect(named("list_active_jobs").length).toBeGreaterThan(0);
    await expect.poll(progressTitle, { timeout: LIMIT }).toMatch(/^分段生成中 \d+\/3$/);
    expect(await page.locator(".video-progress-text").textContent()).toBe("视频生成中，请勿退出App");
    // A batch holds every card: none can be started on its own meanwhile.
    expect(await page.locator(".video-regenerate").evaluateAll((buttons) => buttons.map((button) => (button as HTMLButtonElement).disabled))).toEqual(
      [true, true, true],
    );
    // The stored choice is the one the batch started with.
    expect(await page.getByRole("button", { name: "高级版 4K" }).getAttribute("aria-pressed")).toBe("true");

    await expect.poll(chips, { timeout: LIMIT }).toContain("云端生成中");
    expect(await page.locator(".video-placeholder-text", { hasText: "云端生成中…" }).count()).toBeGreaterThan(0);
    await expect.poll(chips, { timeout: 2 * LIMIT }).toEqual(["已完成", "已完成", "已完成"]);
    await toast("本次视频分段生成完成，可前往「合并导出」。").waitFor({ timeout: LIMIT });
    expect(await progressTitle()).toBe("分段完成 3/3");
    expect(await page.locator(".video-progress-percent").textContent()).toBe("100%");
    expect(await batchButton().textContent()).toBe("批量生成");

    // A finished segment plays its stored file through the host's media URL.
    const stored = await native<Segment[]>("list_video_segments", { projectId: id });
    expect(stored.map((segment) => segment.status)).toEqual(["done", "done", "done"]);
    const video = card(0).locator("video");
    expect(await video.getAttribute("src")).toContain(stored[0].storage_key!);
    await playable(video);
  });

  it("offers the rewrite after a refusal on content review; the rewrite ends with its notice", { timeout: 2 * LIMIT }, async () => {
    const { id, shots } = await videoProject("敏感片段", ["海边的少年", "少年望向远方", "浪花拍岸"]);
    await videoScript("queued", [{ status: "failed", error: MODERATION }]);
    await openTab(id, "视频分段");
    await card(0).getByRole("button", { name: "重新生成第 1 段视频" }).click();
    await toast(MODERATION_TEXT).waitFor({ timeout: LIMIT });
    expect(named("regenerate_video_segment").map((call) => call.args)).toEqual([
      expect.objectContaining({ projectId: id, groupIndex: 0, shotIds: shots.map((shot) => shot.id), model: "mini", resolution: "720p" }),
    ]);
    await expect.poll(chips, { timeout: LIMIT }).toEqual(["失败"]);
    expect(await card(0).locator(".video-card-error").textContent()).toBe(MODERATION_TEXT);
    expect(await card(0).locator(".video-placeholder-text").textContent()).toBe("生成失败");
    expect(await progressTitle()).toBe("任务失败");
    expect(await card(0).locator(".video-rewrite-hint").textContent()).toBe("将前往脚本分镜，自动改写本幕并清除本幕角色选择，镜头数量保持不变。");

    await card(0).getByRole("button", { name: "重新生成当前幕脚本" }).click();
    // No confirmation: the storyboard tab opens and the rewrite starts at once.
    expect(await page.getByRole("tab", { name: "脚本分镜" }).getAttribute("aria-selected")).toBe("true");
    await expect.poll(() => named("rewrite_video_act").length, { timeout: LIMIT }).toBe(1);
    expect(named("rewrite_video_act")[0].args).toEqual(
      expect.objectContaining({ projectId: id, groupIndex: 0, shotIds: shots.map((shot) => shot.id), token: tokens.access_token }),
    );

    const notice = page.getByRole("dialog", { name: "请重新选择角色" });
    await notice.waitFor({ timeout: LIMIT });
    expect(await notice.locator(".rewrite-notice-text").textContent()).toBe(
      "第 1 段脚本已改写并替换。请对照新脚本重新选择该幕的角色，再到「视频分段」重新生成视频。",
    );
    expect(await notice.getByRole("button", { name: "我知道了" }).evaluate((button) => button === document.activeElement)).toBe(true);
    const rewritten = await native<Shot[]>("list_shots", { projectId: id });
    expect(rewritten.map((shot) => shot.id)).toEqual(shots.map((shot) => shot.id));
    rewritten.forEach((shot, n) => expect(shot.content).not.toBe(shots[n].content));
    // The storyboard shows the new script once the rewrite ended.
    await expect.poll(() => page.locator(".rewrite-banner").count(), { timeout: LIMIT }).toBe(0);

    await page.keyboard.press("Escape");
    await notice.waitFor({ state: "hidden", timeout: LIMIT });
    await page.getByRole("tab", { name: "视频分段" }).click();
    await expect.poll(chips, { timeout: LIMIT }).toEqual(["失败"]);
    expect(await page.getByRole("dialog", { name: "请重新选择角色" }).count()).toBe(0);
  });

  it("tells a refused start as it is, not as a content problem", { timeout: LIMIT }, async () => {
    const { id } = await videoProject("没有画风", ["第一镜", "第二镜"], {}, false);
    await openTab(id, "视频分段");
    await expect.poll(() => page.locator(".video-card").count(), { timeout: LIMIT }).toBe(1);
    await batchButton().click();
    await toast("请先到「脚本分镜」选择项目画风").waitFor({ timeout: LIMIT });
    expect(await toast(MODERATION_TEXT).count()).toBe(0);
    await expect.poll(() => batchButton().isEnabled(), { timeout: LIMIT }).toBe(true);
    expect(await batchButton().textContent()).toBe("批量生成");
    expect(await page.locator(".video-progress").count()).toBe(0);
    expect(named("list_shots").length).toBeGreaterThan(1);
  });
});

describe("the merge tab", () => {
  it("asks before leaving two of five segments out, merges the rest and saves into the dialog folder", { timeout: 3 * LIMIT }, async () => {
    const contents = Array.from({ length: 25 }, (_, n) => (Math.floor(n / 5) % 2 === 1 ? `缺段镜头${n + 1}` : `灯塔镜头${n + 1}`));
    const { id } = await videoProject("我的 视频", contents);
    await videoScript("queued", ["completed"]);
    await videoScript("queued", [{ status: "failed", error: "云端排队超时" }], "缺段镜头");
    const ticket = await native<{ id: string }>("generate_videos", { projectId: id, token: tokens.access_token, model: "mini", resolution: "480p" });
    await jobEnd(ticket.id);
    const stored = await native<Segment[]>("list_video_segments", { projectId: id });
    expect(stored.map((segment) => segment.status)).toEqual(["done", "failed", "done", "failed", "done"]);

    await openTab(id, "合并导出");
    await expect.poll(() => page.locator(".video-merge-figure").textContent(), { timeout: LIMIT }).toBe("3 / 5 段已完成");
    expect(await page.locator(".video-merge-hint").textContent()).toBe("可合并已完成的视频；失败或未完成的分段将在确认后跳过。");
    await page.getByRole("button", { name: "合并导出" }).click();
    const confirmation = page.getByRole("alertdialog");
    await confirmation.waitFor({ timeout: LIMIT });
    expect(await confirmation.locator(".confirm-title").textContent()).toBe("部分分段未完成，仍要合并？");
    expect(await confirmation.locator(".confirm-message").textContent()).toBe(
      "当前共 5 段视频，第 2、4 段生成失败或尚未完成。继续后将跳过这 2 段，按原顺序合并已完成的 3 段视频，成片内容将不完整。",
    );
    expect(named("export_video")).toEqual([]);
    await confirmation.getByRole("button", { name: "仅合并已完成分段" }).click();
    await toast("成片已合并完成").waitFor({ timeout: LIMIT });
    expect(named("export_video").map((call) => call.args)).toEqual([expect.objectContaining({ projectId: id, allowPartial: true })]);
    expect(await page.locator(".video-merge-duration").textContent()).toBe("约 45 秒");
    expect(await page.getByRole("button", { name: "重新合并导出" }).count()).toBe(1);
    const clips = await native<{ storage_key: string }[]>("list_video_clips", { projectId: id });
    expect(clips).toHaveLength(1);
    const player = page.locator(".video-merge-player");
    expect(await player.getAttribute("src")).toContain(clips[0].storage_key);
    await playable(player);

    await page.getByRole("button", { name: "导出成片" }).click();
    const exported = path.join(saveDir, "我的 视频-成片.mp4");
    await toast("成片已导出到：" + exported).waitFor({ timeout: LIMIT });
    expect(existsSync(exported) && statSync(exported).size).toBeGreaterThan(0);

    // A finished segment is saved from its card into the same folder.
    await page.getByRole("tab", { name: "视频分段" }).click();
    await card(0).getByRole("button", { name: "下载第 1 段视频" }).click();
    const segmentFile = path.join(saveDir, "我的 视频-第01段.mp4");
    await toast("视频分段已保存到：" + segmentFile).waitFor({ timeout: LIMIT });
    expect(statSync(segmentFile).size).toBeGreaterThan(0);
    expect(named("export_video_segment").map((call) => call.args)).toEqual([expect.objectContaining({ projectId: id, segmentId: stored[0].id })]);
  });
});
