import { describe, expect, it } from "vitest";

import { ApiError, VIDEO_GENERATION_FAILURE, VIDEO_GENERATION_FALLBACK, videoGenerationErrorMessage } from "../../../lib/api.ts";
import {
  ACT_NUMBER_PREFIX,
  ALL_REUSED,
  BATCH_DONE,
  REWRITE_NOT_STARTED,
  REWRITE_UNREADABLE,
  actTitle,
  cardErrorBlock,
  cardErrorText,
  cardState,
  durationLabel,
  errorsAfterResults,
  everyGroupDone,
  groupHeading,
  jobEndToast,
  loadVideoParams,
  mergeButtonLabel,
  mergeConfirmation,
  mergeCounts,
  mergeFigure,
  mergeHint,
  mergeJobSnapshot,
  offersRewrite,
  planSegmentGroups,
  progressOf,
  progressText,
  progressTitle,
  resumedRewrite,
  rewriteAfterJob,
  rewriteLabel,
  rewriteNoticeText,
  rewriteReadError,
  rewriteStartError,
  startRefused,
  trackJob,
  type SegmentGroup,
  type TrackedJob,
  type VideoSegmentView,
} from "./video-segments-model.ts";
import { shotView } from "./workspace-fixtures.ts";
import type { ActRewrite, ShotView } from "./workspace-types.ts";

const MODERATION = "OutputVideoSensitiveContentDetected: the output video may contain sensitive information";

/** Shots 0…count-1 in index order; `acts` gives [act_index, act_title] per shot index. */
function shots(count: number, acts: Record<number, [number, string | null]> = {}): ShotView[] {
  return Array.from({ length: count }, (_, index) =>
    shotView({ id: "s" + index, index, act_index: acts[index]?.[0] ?? null, act_title: acts[index]?.[1] ?? null }),
  );
}

function segment(group_index: number, status: string, fields: Partial<VideoSegmentView> = {}): VideoSegmentView {
  return { id: "seg-" + group_index, group_index, status, storage_key: null, error: null, ...fields };
}

function group(status: string | null, fields: Partial<VideoSegmentView> = {}, shotCount = 3): SegmentGroup {
  return {
    index: 1,
    isAct: false,
    seq: 0,
    title: "",
    shots: shots(shotCount),
    segment: status === null ? null : segment(1, status, fields),
  };
}

function job(fields: Partial<TrackedJob>): TrackedJob {
  return { id: "j", status: "running", total: 1, done: 0, failed: 0, group_index: null, results: null, error: null, ...fields };
}

describe("the error text of a failed video generation", () => {
  it.each([
    ["a content-review refusal", [MODERATION], VIDEO_GENERATION_FAILURE],
    ["a refusal among other texts, not the first", ["网络超时", "生成的视频可能包含敏感信息"], VIDEO_GENERATION_FAILURE],
    ["the customer-service text, in upper-case ID", ["任务处理失败，请稍后重试；如持续失败，请联系客服并提供任务ID"], VIDEO_GENERATION_FAILURE],
    ["a refused start without login", ["请先登录后使用视频生成"], "请先登录后使用视频生成"],
    ["a busy project", ["该分段或批量视频生成任务进行中，请等待完成后再试"], "该分段或批量视频生成任务进行中，请等待完成后再试"],
    ["the first non-blank text, without its transport prefix", [null, "  ", "视频请求失败: HTTP 500: 服务繁忙", "其他"], "服务繁忙"],
    ["no text at all", [], VIDEO_GENERATION_FALLBACK],
    ["only blanks and nothing", [null, undefined, " "], VIDEO_GENERATION_FALLBACK],
  ])("%s", (_case, texts, shown) => {
    expect(videoGenerationErrorMessage(...texts)).toBe(shown);
  });
});

describe("the stored model choice", () => {
  it.each([
    ["a missing key", null, "mini", "720p"],
    ["an empty object", "{}", "mini", "720p"],
    ["text that is no JSON", "mini", "mini", "720p"],
    ["a JSON value that is not an object", "42", "mini", "720p"],
    ["a resolution of the other model", '{"model":"standard","resolution":"720p"}', "standard", "1080p"],
    ["a valid choice", '{"model":"standard","resolution":"4K"}', "standard", "4K"],
    ["an unknown model", '{"model":"pro","resolution":"480p"}', "mini", "480p"],
    ["a resolution that is no text", '{"model":"mini","resolution":480}', "mini", "720p"],
  ])("%s", (_case, raw, model, resolution) => {
    expect(loadVideoParams(raw)).toEqual({ model, resolution });
  });
});

describe("the act number before an act title", () => {
  it.each([
    ["第一幕：雨夜", "雨夜"],
    ["第 12 幕 - 决战", "决战"],
    ["第３幕、清晨", "清晨"],
    ["第二十幕·尾声", "尾声"],
    ["第一幕", ""],
    ["序幕", "序幕"],
    ["雨夜 第一幕", "雨夜 第一幕"],
  ])("%s gives %s", (title, kept) => {
    expect(title.replace(ACT_NUMBER_PREFIX, "")).toBe(kept);
  });

  it("takes the first act title that is not blank, trimmed", () => {
    const list = shots(3, { 0: [1, "  "], 1: [1, " 第二幕：黄昏 "], 2: [1, "别的"] });
    expect(actTitle(list)).toBe("黄昏");
  });
});

describe("the segment plan", () => {
  const plan = (list: ShotView[], segments: VideoSegmentView[] = []) =>
    planSegmentGroups(list, segments).map((entry) => ({
      ids: entry.shots.map((shot) => shot.id),
      ...groupHeading(entry),
      seq: entry.seq,
    }));

  it.each([
    [
      "twelve shots without act",
      shots(12),
      [
        { ids: ["s0", "s1", "s2", "s3", "s4"], title: "第 1 段 · 分镜 1–5", detail: "", seq: 0 },
        { ids: ["s5", "s6", "s7", "s8", "s9"], title: "第 2 段 · 分镜 6–10", detail: "", seq: 0 },
        { ids: ["s10", "s11"], title: "第 3 段 · 分镜 11–12", detail: "", seq: 0 },
      ],
    ],
    ["a single shot", shots(1), [{ ids: ["s0"], title: "第 1 段 · 分镜 1", detail: "", seq: 0 }]],
    [
      "an act of seven shots with a numbered title",
      shots(7, { 0: [1, null], 1: [1, "第一幕：雨夜"], 2: [1, null], 3: [1, null], 4: [1, null], 5: [1, null], 6: [1, null] }),
      [
        { ids: ["s0", "s1", "s2", "s3", "s4"], title: "第 1 幕 · 雨夜", detail: "第 1 段 · 镜头 1–5", seq: 1 },
        { ids: ["s5", "s6"], title: "第 1 幕 · 雨夜（续）", detail: "第 2 段 · 镜头 6–7", seq: 1 },
      ],
    ],
    [
      "an act of seven shots without title",
      shots(7, { 0: [2, null], 1: [2, ""], 2: [2, null], 3: [2, null], 4: [2, null], 5: [2, null], 6: [2, null] }),
      [
        { ids: ["s0", "s1", "s2", "s3", "s4"], title: "第 1 幕", detail: "第 1 段 · 镜头 1–5", seq: 1 },
        { ids: ["s5", "s6"], title: "第 1 幕 · （续）", detail: "第 2 段 · 镜头 6–7", seq: 1 },
      ],
    ],
    [
      "acts ordered by their first shot, not their act number",
      shots(6, { 0: [3, "甲"], 1: [3, null], 2: [3, null], 3: [3, null], 4: [3, null], 5: [1, "乙"] }),
      [
        { ids: ["s0", "s1", "s2", "s3", "s4"], title: "第 1 幕 · 甲", detail: "第 1 段 · 镜头 1–5", seq: 1 },
        { ids: ["s5"], title: "第 2 幕 · 乙", detail: "第 2 段 · 镜头 6", seq: 2 },
      ],
    ],
    [
      "acts as groups, not runs",
      shots(6, { 0: [1, "一"], 1: [1, null], 2: [2, "二"], 3: [2, null], 4: [2, null], 5: [1, null] }),
      [
        { ids: ["s0", "s1", "s5"], title: "第 1 幕 · 一", detail: "第 1 段 · 镜头 1–6", seq: 1 },
        { ids: ["s2", "s3", "s4"], title: "第 2 幕 · 二", detail: "第 2 段 · 镜头 3–5", seq: 2 },
      ],
    ],
    [
      "shots without act after every act, whatever their index",
      shots(4, { 2: [5, "终"], 3: [5, null] }),
      [
        { ids: ["s2", "s3"], title: "第 1 幕 · 终", detail: "第 1 段 · 镜头 3–4", seq: 1 },
        { ids: ["s0", "s1"], title: "第 2 段 · 分镜 1–2", detail: "", seq: 0 },
      ],
    ],
    ["no shots", [], []],
  ])("%s", (_case, list, expected) => {
    expect(plan(list)).toEqual(expected);
  });

  it("sorts an act's shots by index when the list is not in index order", () => {
    const list = [shotView({ id: "b", index: 1, act_index: 1 }), shotView({ id: "a", index: 0, act_index: 1 })];
    expect(plan(list)[0].ids).toEqual(["a", "b"]);
  });

  it("matches segments to groups by group index alone, the first one winning", () => {
    const groups = planSegmentGroups(shots(7), [
      segment(1, "failed", { id: "first" }),
      segment(1, "done", { id: "second" }),
      segment(4, "done", { id: "outside" }),
    ]);
    expect(groups.map((entry) => entry.segment?.id ?? null)).toEqual([null, "first"]);
  });

  it.each([
    [{ isAct: true, seq: 2, index: 4 }, "第 2 幕"],
    [{ isAct: false, seq: 0, index: 4 }, "第 5 段"],
  ])("names the rewrite target of %o as %s", (fields, label) => {
    expect(rewriteLabel({ ...group(null), ...fields })).toBe(label);
  });
});

describe("a segment card", () => {
  const caption = "3 个镜头 · 15 秒 · 含音频";
  it.each([
    ["done with a file", "done", "a.mp4", { text: "已完成", icon: "check" }, null, "a.mp4", true],
    ["done with a blank file name", "done", " ", { text: "已完成", icon: "check" }, null, " ", false],
    ["done without a file", "done", null, { text: "已完成", icon: "check" }, { text: "待生成", icon: "film", caption }, null, false],
    [
      "processing",
      "processing",
      null,
      { text: "云端生成中", icon: "spinner" },
      { text: "云端生成中…", icon: "spinner", caption: "请耐心等待" },
      null,
      false,
    ],
    ["queued", "queued", null, { text: "排队等待生成", icon: null }, { text: "排队等待生成", icon: "film", caption: null }, null, false],
    ["pending", "pending", null, { text: "等待提交", icon: null }, { text: "等待提交", icon: "film", caption }, null, false],
    ["failed", "failed", "old.mp4", { text: "失败", icon: "warning" }, { text: "生成失败", icon: "warning", caption }, null, false],
    ["idle", "idle", null, { text: "待生成", icon: null }, { text: "待生成", icon: "film", caption }, null, false],
    ["an unknown word", "stale", "a.mp4", null, { text: "待生成", icon: "film", caption }, null, false],
    ["no stored segment", null, null, { text: "待生成", icon: null }, { text: "待生成", icon: "film", caption }, null, false],
  ])("%s", (_case, status, key, chip, placeholder, video, downloadable) => {
    const state = cardState(group(status, { storage_key: key }));
    expect(state.chip).toEqual(chip);
    expect(
      state.placeholder === null ? null : { text: state.placeholder.text, icon: state.placeholder.icon, caption: state.placeholder.caption },
    ).toEqual(placeholder);
    expect(state.video).toBe(video);
    expect(state.downloadable).toBe(downloadable);
  });

  it.each([
    ["a failed segment's stored error", "failed", MODERATION, {}, MODERATION, { text: VIDEO_GENERATION_FAILURE, kept: false }, true],
    ["a job's error over the stored one", "failed", "网络错误", { 1: MODERATION }, MODERATION, { text: VIDEO_GENERATION_FAILURE, kept: false }, true],
    ["a refused regeneration that kept its video", "done", null, { 1: MODERATION }, MODERATION, { text: VIDEO_GENERATION_FAILURE, kept: true }, true],
    ["a done segment with an old non-review error", "done", "网络错误", {}, "网络错误", { text: "网络错误", kept: true }, false],
    ["a done segment without error", "done", null, {}, null, null, false],
    ["a failed segment without error", "failed", null, {}, null, { text: VIDEO_GENERATION_FALLBACK, kept: false }, false],
    ["a processing segment ignores its stored error", "processing", MODERATION, {}, null, null, false],
    ["a processing segment with a job's error", "processing", null, { 1: MODERATION }, MODERATION, null, false],
  ])("%s", (_case, status, stored, errors, text, block, rewrite) => {
    const entry = group(status, { error: stored, storage_key: status === "done" ? "a.mp4" : null });
    const shown = cardErrorText(entry, errors);
    expect(shown).toBe(text);
    expect(cardErrorBlock(entry, shown)).toEqual(block);
    expect(offersRewrite(entry, shown)).toBe(rewrite);
  });

  it.each([
    [[], false],
    [["done", "done"], true],
    [["done", "failed"], false],
    [["done", null], false],
  ])("every group of %o done: %s", (statuses, all) => {
    const groups = statuses.map((status, index) => ({ ...group(status), index }));
    expect(everyGroupDone(groups)).toBe(all);
  });
});

describe("the jobs of the segment tab", () => {
  it.each([
    ["none active: all dropped", [job({ id: "a", status: "done", group_index: 1 })], ["new"]],
    [
      "one active: active ones and other groups stay",
      [
        job({ id: "a", status: "running", group_index: 2 }),
        job({ id: "b", status: "failed", group_index: 1 }),
        job({ id: "c", status: "done", group_index: 3 }),
      ],
      ["a", "c", "new"],
    ],
    ["the same job followed again is not doubled", [job({ id: "new", status: "running", group_index: 1 })], ["new"]],
  ])("%s", (_case, tracked, ids) => {
    expect(trackJob(tracked, job({ id: "new", group_index: 1 })).map((entry) => entry.id)).toEqual(ids);
  });

  it("merges a snapshot, keeping the group of the record when the snapshot has none", () => {
    const record = job({ id: "a", group_index: 3, total: 1 });
    const merged = mergeJobSnapshot(record, {
      id: "a",
      type: "video_generate",
      status: "done",
      total: 1,
      done: 1,
      failed: 0,
      results: { "3": { status: "ok" } },
    });
    expect(merged).toEqual({ ...record, status: "done", done: 1, results: { "3": { status: "ok" } } });
    expect(
      mergeJobSnapshot(job({ group_index: null }), { id: "j", type: "video_generate", status: "running", total: 4, done: 1, failed: 0 }).group_index,
    ).toBeNull();
  });

  it("records reported errors and clears groups reported ok", () => {
    const next = errorsAfterResults(
      { 0: "旧错误", 1: "旧错误", 5: "别的" },
      { "0": { status: "ok" }, "1": { status: "error", error: MODERATION }, "2": { status: "error", error: "超时" } },
    );
    expect(next).toEqual({ 1: MODERATION, 2: "超时", 5: "别的" });
  });

  it.each([
    ["a failed job", job({ status: "failed", error: "请先登录后使用视频生成" }), "error", "请先登录后使用视频生成"],
    [
      "a done job with a refused group",
      job({ status: "done", failed: 1, results: { "0": { status: "error", error: MODERATION } } }),
      "error",
      VIDEO_GENERATION_FAILURE,
    ],
    ["a batch that reused everything", job({ status: "done", results: {} }), "info", ALL_REUSED],
    ["a batch without results at all", job({ status: "done", results: null }), "info", ALL_REUSED],
    ["one group", job({ status: "done", group_index: 2, done: 1, results: { "2": { status: "ok" } } }), "success", "第 3 段视频生成完成。"],
    ["a batch", job({ status: "done", done: 2, results: { "0": { status: "ok" } } }), "success", BATCH_DONE],
  ])("ends %s with one toast", (_case, ended, type, message) => {
    expect(jobEndToast(ended)).toEqual({ type, message });
  });

  it.each<[string, number | "batch", (number | "batch")[], (number | null)[], boolean]>([
    ["a group while nothing runs", 1, [], [], false],
    ["a group while another group starts and runs", 1, [2], [3], false],
    ["a group while the same group starts", 1, [1], [], true],
    ["a group while the same group is polled", 1, [], [1], true],
    ["a group while a batch starts", 1, ["batch"], [], true],
    ["a group while a batch is polled", 1, [], [null], true],
    ["the batch while nothing runs", "batch", [], [], false],
    ["the batch while a group starts", "batch", [0], [], true],
    ["the batch while a group is polled", "batch", [], [4], true],
  ])("refuses %s: %s", (_case, target, keys, polled, refused) => {
    expect(startRefused(target, new Set(keys), polled)).toBe(refused);
  });
});

describe("the progress panel", () => {
  it.each([
    ["nothing tracked or starting", [], [], false, { visible: false, status: "done", total: 0, percent: 0, running: false }],
    ["a batch being started", [], [], true, { visible: true, status: "running", total: 1, percent: 0, running: true, batchRunning: true }],
    [
      "a running batch halfway",
      [job({ total: 4, done: 1, failed: 1 })],
      [],
      false,
      { visible: true, status: "running", total: 4, done: 1, failed: 1, percent: 50, batchRunning: true },
    ],
    [
      "an ended job hidden while a new start is pending",
      [job({ status: "done", total: 2, done: 2, group_index: 0 })],
      [1],
      false,
      { visible: true, status: "running", total: 1, done: 0, busy: [1], batchRunning: false },
    ],
    [
      "a failed job with nothing done",
      [job({ status: "failed", total: 3, error: "请先到「脚本分镜」选择项目画风" })],
      [],
      false,
      { visible: true, status: "failed", running: false },
    ],
    [
      "a failed job next to a done one with work done",
      [job({ id: "a", status: "failed", total: 1, group_index: 0 }), job({ id: "b", status: "done", total: 1, done: 1, group_index: 1 })],
      [],
      false,
      { status: "done", done: 1, total: 2, percent: 50 },
    ],
    ["a percentage capped at 100", [job({ status: "done", total: 1, done: 2 })], [], false, { percent: 100 }],
    [
      "busy groups from starts and active single jobs",
      [job({ id: "a", status: "running", group_index: 3 }), job({ id: "b", status: "done", group_index: 4 })],
      [1],
      false,
      { busy: [1, 3], running: true, batchRunning: false },
    ],
  ])("%s", (_case, tracked, starting, batch, expected) => {
    const progress = progressOf(tracked, starting, batch);
    const { busy, ...fields } = expected as Record<string, unknown> & { busy?: number[] };
    expect(progress).toMatchObject(fields);
    if (busy) expect([...progress.busyGroups].sort()).toEqual(busy);
  });

  it.each([
    [job({ total: 4, done: 1 }), "分段生成中 1/4", "视频生成中，请勿退出App"],
    [
      job({ status: "done", total: 4, done: 3, failed: 1, results: { "2": { status: "error", error: "超时" } } }),
      "分段完成 3/4 · 失败 1",
      "本次生成已结束，已完成分段可前往「合并导出」",
    ],
    [job({ status: "failed", total: 2, failed: 2, results: { "0": { status: "error", error: MODERATION } } }), "任务失败", VIDEO_GENERATION_FAILURE],
    [job({ status: "failed", total: 1, error: "请先登录后使用视频生成" }), "任务失败", "请先登录后使用视频生成"],
  ])("titles %o", (tracked, title, text) => {
    const progress = progressOf([tracked], [], false);
    expect(progressTitle(progress)).toBe(title);
    expect(progressText(progress)).toBe(text);
  });
});

describe("the act rewrite", () => {
  const state: ActRewrite = { projectId: "p", requestId: "r", status: "running", groupIndex: 1, shotIds: ["a"], label: "第 2 幕", jobId: "j" };

  it.each([
    ["a running job with its targets", { status: "running", target_shot_ids: ["a", "b"] }, { ...state, shotIds: ["a", "b"] }],
    ["a running job without targets", { status: "pending" }, state],
    ["a finished job", { status: "done", target_shot_ids: ["a", "b"] }, { ...state, status: "done", shotIds: ["a", "b"] }],
    [
      "a failed job with its error",
      { status: "failed", error: "改写结果不完整，原脚本和角色选择已保留，请重试" },
      { ...state, status: "failed", error: "改写结果不完整，原脚本和角色选择已保留，请重试" },
    ],
  ])("after %s", (_case, snapshot, expected) => {
    expect(rewriteAfterJob(state, { id: "j", type: "video_rewrite", total: 1, done: 0, failed: 0, ...snapshot })).toEqual(expected);
  });

  it("picks a running rewrite up under the label 本幕", () => {
    const job = { id: "j9", type: "video_rewrite", status: "running", total: 1, done: 0, failed: 0, group_index: 3, target_shot_ids: ["x"] };
    expect(resumedRewrite("p", job)).toEqual({
      projectId: "p",
      requestId: "j9",
      jobId: "j9",
      status: "running",
      groupIndex: 3,
      shotIds: ["x"],
      label: "本幕",
    });
    expect(resumedRewrite("p", { ...job, group_index: null, target_shot_ids: null })).toMatchObject({ groupIndex: 0, shotIds: [] });
  });

  it.each([
    [
      new ApiError(0, "本幕镜头已变化，请刷新视频分段后再试", "error"),
      "本幕镜头已变化，请刷新视频分段后再试",
      "本幕镜头已变化，请刷新视频分段后再试",
    ],
    [new ApiError(0, "", "cancelled"), REWRITE_NOT_STARTED, ""],
    [new TypeError("Failed to fetch"), REWRITE_NOT_STARTED, REWRITE_UNREADABLE],
  ])("words the failure %o", (failure, start, read) => {
    expect(rewriteStartError(failure)).toBe(start);
    expect(rewriteReadError(failure)).toBe(read);
  });

  it("tells what to do after the rewrite", () => {
    expect(rewriteNoticeText("第 1 幕")).toBe("第 1 幕脚本已改写并替换。请对照新脚本重新选择该幕的角色，再到「视频分段」重新生成视频。");
  });
});

describe("the merge tab", () => {
  const five = (unfinished: Record<number, Partial<VideoSegmentView>>) =>
    [0, 1, 2, 3, 4].map((index) => segment(index, "done", { storage_key: `k${index}.mp4`, ...unfinished[index] }));

  it.each([
    ["five finished", five({}), false, null],
    [
      "segments 2 and 4 unfinished",
      five({ 1: { status: "failed" }, 3: { status: "idle", id: "", storage_key: null } }),
      false,
      "当前共 5 段视频，第 2、4 段生成失败或尚未完成。继续后将跳过这 2 段，按原顺序合并已完成的 3 段视频，成片内容将不完整。",
    ],
    [
      "a done segment with a blank key, with a clip",
      five({ 0: { storage_key: "  " } }),
      true,
      "当前共 5 段视频，第 1 段生成失败或尚未完成。继续后将跳过这 1 段，按原顺序合并已完成的 4 段视频，成片内容将不完整。重新合并会替换当前成片。",
    ],
    [
      "numbers in numeric order",
      [segment(9, "failed"), segment(8, "processing"), segment(0, "done", { storage_key: "a.mp4" })],
      false,
      "当前共 3 段视频，第 9、10 段生成失败或尚未完成。继续后将跳过这 2 段，按原顺序合并已完成的 1 段视频，成片内容将不完整。",
    ],
  ])("%s", (_case, segments, hasClip, message) => {
    const confirmation = mergeConfirmation(segments, hasClip);
    if (message === null) {
      expect(confirmation).toBeNull();
      return;
    }
    expect(confirmation).toEqual({
      title: "部分分段未完成，仍要合并？",
      message,
      confirmText: "仅合并已完成分段",
      cancelText: "取消",
      danger: false,
    });
  });

  it.each([
    ["not loaded", null, "尚未生成分段", "请到「视频分段」生成视频，至少一段成功后即可合并导出。", false],
    ["none finished", [segment(0, "idle"), segment(1, "failed")], "0 / 2 段已完成", "请到「视频分段」生成视频，至少一段成功后即可合并导出。", false],
    [
      "some finished",
      [segment(0, "done", { storage_key: "a.mp4" }), segment(1, "failed")],
      "1 / 2 段已完成",
      "可合并已完成的视频；失败或未完成的分段将在确认后跳过。",
      false,
    ],
    ["all finished", [segment(0, "done", { storage_key: "a.mp4" })], "1 / 1 段已完成", "全部分段就绪，可合并为一个成片视频。", true],
  ])("the status card when %s", (_case, segments, figure, hint, ready) => {
    const counts = mergeCounts(segments);
    expect(mergeFigure(counts)).toBe(figure);
    expect(mergeHint(counts)).toBe(hint);
    expect(counts.allReady).toBe(ready);
  });

  it.each([
    [75, "约 1 分 15 秒"],
    [45, "约 45 秒"],
    [120, "约 2 分 0 秒"],
    [59.6, "约 60 秒"],
    [0, "约 0 秒"],
  ])("a clip of %s seconds shows %s", (seconds, label) => {
    expect(durationLabel(seconds)).toBe(label);
  });

  it.each([
    [true, false, "合并中…"],
    [true, true, "合并中…"],
    [false, true, "重新合并导出"],
    [false, false, "合并导出"],
  ])("merging %s with a clip %s reads %s", (merging, hasClip, label) => {
    expect(mergeButtonLabel(merging, hasClip)).toBe(label);
  });
});
