// The workspace's pure rules: the page a project belongs on, the tab sets and the active tab, the
// script limit counted in code points, what a load keeps of the screen and of a picker's save, when
// leaving writes the header, when a split may start, and the texts of a failed split and of the
// act-rewrite banner.
import { describe, expect, it } from "vitest";

import { ApiError } from "../../../lib/api.ts";
import {
  LOAD_FAILED,
  WORKSPACE_TABS,
  activeStyles,
  activeTab,
  backHref,
  codePointCount,
  counterText,
  hasUsableStyle,
  headerAfterLoad,
  headerBody,
  overLimit,
  overLimitMessage,
  pageKey,
  pickerCharacters,
  projectAfterLoad,
  redirectFor,
  resolutionAfterFailure,
  rewriteBanner,
  rewriteBusy,
  splitButtonLabel,
  splitFailureMessage,
  splitRefusal,
  workspaceKind,
  writesOnLeave,
  type TabKey,
  type WorkspaceKind,
} from "./workspace-model.ts";
import type { ActRewrite, ProjectSummary } from "./workspace-types.ts";

// An older store may hold no ratio at all, hence the null the answer's type does not admit.
type ProjectFields = Partial<Omit<ProjectSummary, "aspect_ratio">> & { aspect_ratio?: string | null };
const project = (fields: ProjectFields = {}): ProjectSummary =>
  ({
    id: "p-1",
    name: "第一话",
    script: "清晨。",
    status: "draft",
    type: "comic",
    aspect_ratio: "3:4",
    style_id: "s-1",
    style_name: "水彩",
    narrator_voice_id: null,
    shot_count: 0,
    cover_storage_key: null,
    created_at: "2026-01-01T00:00:00Z",
    updated_at: "2026-01-01T00:00:00Z",
    ...fields,
  }) as ProjectSummary;

describe("the frame", () => {
  it.each([
    ["image", "p-1", "/projects/image-creation?id=p-1"],
    ["replacement", "p-1", "/projects/video-replacement?id=p-1"],
    ["image", "a b/c?d", "/projects/image-creation?id=a%20b%2Fc%3Fd"],
    ["comic", "p-1", null],
    ["video", "p-1", null],
    [null, "p-1", null],
    ["storybook", "p-1", null],
  ])("a project of type %s with id %s goes to %s", (type, id, target) => {
    expect(redirectFor(type, id)).toBe(target);
  });

  it.each([
    ["video", "video"],
    ["comic", "comic"],
    [null, "comic"],
    [undefined, "comic"],
    ["storybook", "comic"],
  ] as const)("type %s opens the %s tabs", (type, kind) => {
    expect(workspaceKind(type)).toBe(kind);
  });

  it("has the two tab sets in their order", () => {
    expect(WORKSPACE_TABS.comic.map((tab) => [tab.key, tab.label])).toEqual([
      ["storyboard", "脚本分镜"],
      ["generate", "生图工作台"],
      ["export", "导出"],
    ]);
    expect(WORKSPACE_TABS.video.map((tab) => [tab.key, tab.label])).toEqual([
      ["storyboard", "脚本分镜"],
      ["video", "视频分段"],
      ["export", "合并导出"],
    ]);
  });

  it.each<[WorkspaceKind, TabKey, TabKey]>([
    ["comic", "generate", "generate"],
    ["comic", "export", "export"],
    ["comic", "video", "storyboard"],
    ["video", "video", "video"],
    ["video", "export", "export"],
    ["video", "generate", "storyboard"],
    ["video", "storyboard", "storyboard"],
  ])("in the %s tabs the chosen %s shows %s", (kind, chosen, shown) => {
    expect(activeTab(kind, chosen)).toBe(shown);
  });

  it.each([
    ["u-1", "p-1", "u-1:p-1"],
    ["u-1", null, null],
    [null, "p-1", null],
    ["", "p-1", null],
  ])("user %s and project %s make the page key %s", (user, id, key) => {
    expect(pageKey(user, id)).toBe(key);
  });

  it("leads back to the projects tab of its kind", () => {
    expect([backHref("comic"), backHref("video")]).toEqual(["/projects?tab=comic", "/projects?tab=video"]);
  });

  it.each([
    ["a missing project", new ApiError(0, "项目不存在", "not_found"), { key: "k", kind: "comic" }],
    ["a dropped answer", new ApiError(0, "", "cancelled"), { key: "k", kind: "comic" }],
    ["a database failure", new ApiError(0, "读取项目失败：磁盘错误", "error"), { key: "k", error: "读取项目失败：磁盘错误" }],
    ["an error without code", new ApiError(0, "no route", undefined), { key: "k", error: "no route" }],
    ["an empty message", new ApiError(0, "", "error"), { key: "k", error: LOAD_FAILED }],
    ["a thrown text", new TypeError("boom"), { key: "k", error: LOAD_FAILED }],
  ])("after %s the frame shows %j", (_case, failure, resolution) => {
    expect(resolutionAfterFailure("k", failure)).toEqual(resolution);
  });
});

describe("the script limit", () => {
  const emoji = "😀";
  it.each([
    ["", 0],
    ["abc", 3],
    ["分镜脚本", 4],
    [emoji, 1],
    [emoji.repeat(3) + "a", 4],
    ["👨‍👩‍👧", 5], // a family: three people joined by two zero-width joiners
    ["\ud83d", 1], // a lone surrogate still counts once
    ["\ude00x", 2],
    ["字".repeat(4999) + emoji, 5000],
    ["字".repeat(5000) + emoji, 5001],
  ])("%j counts %i code points", (text, count) => {
    expect(codePointCount(text)).toBe(count);
    expect(codePointCount(text)).toBe([...text].length);
  });

  it.each([
    [4999, false],
    [5000, false],
    [5001, true],
  ])("%i code points over the limit: %s", (count, over) => {
    expect(overLimit(count)).toBe(over);
  });

  it("tells the count in the counter and in the refusal", () => {
    expect(counterText(5001)).toBe("5001 / 5000 字");
    expect(overLimitMessage(5001)).toBe("脚本最多支持 5000 字，当前 5001 字，请精简后再试");
  });
});

describe("a load", () => {
  const shown = { name: "正在改的名字", script: "正在写的脚本", aspect_ratio: "16:9" };

  it.each([
    ["nothing", [], { name: "第一话", script: "清晨。", aspect_ratio: "3:4" }],
    ["everything", ["name", "script", "aspect_ratio"], shown],
    // A script typed before the project came: the blank name on screen then is no edit.
    ["the script alone", ["script"], { name: "第一话", script: "正在写的脚本", aspect_ratio: "3:4" }],
    ["the ratio alone", ["aspect_ratio"], { name: "第一话", script: "清晨。", aspect_ratio: "16:9" }],
  ] as const)("with %s edited shows %j", (_case, edited, fields) => {
    expect(headerAfterLoad(shown, project(), new Set(edited))).toEqual(fields);
  });

  it("shows 1:1 for a project without a ratio", () => {
    expect(headerAfterLoad(shown, project({ aspect_ratio: null }), new Set()).aspect_ratio).toBe("1:1");
  });

  it.each([
    ["loaded, the script edited", true, ["script"], shown],
    ["not loaded, the script edited", false, ["script"], { script: "正在写的脚本" }],
    ["not loaded, name and ratio edited", false, ["name", "aspect_ratio"], { name: "正在改的名字", aspect_ratio: "16:9" }],
    ["not loaded, nothing edited", false, [], {}],
  ] as const)("a header write %s sends %j", (_case, loaded, edited, body) => {
    expect(headerBody(shown, loaded, new Set(edited))).toEqual(body);
  });

  const stored = project({ style_id: "s-new", style_name: "赛博", narrator_voice_id: "v-new", name: "旧名" });
  const loaded = project({ style_id: "s-old", style_name: "水彩", narrator_voice_id: "v-old", name: "新名", script: "新脚本" });

  it.each([
    ["nothing stored yet", null, true, loaded],
    ["no picker save meanwhile", stored, false, loaded],
    ["another project stored", { ...stored, id: "p-2" }, true, loaded],
    ["a picker save meanwhile", stored, true, { ...loaded, style_id: "s-new", style_name: "赛博", narrator_voice_id: "v-new" }],
  ])("with %s keeps the right style and voice", (_case, current, saved, result) => {
    expect(projectAfterLoad(current, loaded, saved)).toEqual(result);
  });
});

describe("leaving the tab", () => {
  const within = "短脚本";
  const over = "字".repeat(5001);
  it.each([
    ["a typed name or script", { loaded: true, dirty: true, typed: true, script: within }, true],
    ["a ratio picked and nothing typed", { loaded: true, dirty: true, typed: false, script: within }, false],
    ["nothing unwritten", { loaded: true, dirty: false, typed: false, script: within }, false],
    ["a script over the limit", { loaded: true, dirty: true, typed: true, script: over }, false],
    ["a project never loaded", { loaded: false, dirty: true, typed: true, script: within }, false],
  ])("with %s writes: %s", (_case, state, writes) => {
    expect(writesOnLeave(state)).toBe(writes);
  });
});

describe("the split", () => {
  it.each([
    ["no usable style", false, "脚本", { silent: true }],
    ["no usable style and a blank script", false, "  ", { silent: true }],
    ["a blank script", true, " \n\t ", { message: "请先填写脚本再分镜" }],
    ["a script over the limit", true, "字".repeat(5001), { message: "脚本最多支持 5000 字，当前 5001 字，请精简后再试" }],
    ["a script at the limit", true, "字".repeat(5000), null],
  ])("with %s refuses with %j", (_case, usable, script, refusal) => {
    expect(splitRefusal(usable, script)).toEqual(refusal);
  });

  const styles = activeStyles([
    { id: "s-1", name: "水彩", type: "system", status: "active", preview_storage_key: "a.png" },
    { id: "s-2", name: "草稿", type: "custom", status: "generating", preview_storage_key: null },
  ]);

  it("offers only the active styles", () => {
    expect(styles).toEqual([{ id: "s-1", name: "水彩", type: "system", preview_storage_key: "a.png" }]);
  });

  it.each([
    ["an active style", project({ style_id: "s-1" }), true],
    ["a style still generating", project({ style_id: "s-2" }), false],
    ["no style", project({ style_id: null }), false],
    ["no project", null, false],
  ])("a project with %s has a usable style: %s", (_case, given, usable) => {
    expect(hasUsableStyle(given, styles)).toBe(usable);
  });

  it.each([
    [null, "分镜失败，请稍后重试或修改脚本"],
    ["   ", "分镜失败，请稍后重试或修改脚本"],
    ["  模型超时  ", "模型超时"],
    ["LLM 请求失败: HTTP 502: 上游错误", "上游错误"],
  ])("a failed job with the error %j tells %s", (error, message) => {
    expect(splitFailureMessage(error)).toBe(message);
  });

  it("names the button by the running split", () => {
    expect([splitButtonLabel(false), splitButtonLabel(true)]).toEqual(["智能分镜", "分镜中…"]);
  });

  it("reduces characters to what the list needs", () => {
    expect(
      pickerCharacters([
        { id: "c-1", name: "小鹿", status: "active", voice_id: "v-1", kind: "person", primary_image: { storage_key: "k.png" } },
        { id: "c-2", name: "水杯", status: "failed", kind: "product", primary_image: null },
      ]),
    ).toEqual([
      { id: "c-1", name: "小鹿", status: "active", voice_id: "v-1", kind: "person", primary_image_storage_key: "k.png" },
      { id: "c-2", name: "水杯", status: "failed", voice_id: null, kind: "product", primary_image_storage_key: null },
    ]);
  });
});

describe("the act-rewrite banner", () => {
  const rewrite = (status: ActRewrite["status"], error?: string): ActRewrite => ({
    projectId: "p-1",
    requestId: "r-1",
    status,
    groupIndex: 1,
    shotIds: ["s-1"],
    label: "第 2 幕",
    ...(error === undefined ? {} : { error }),
  });

  it.each([
    [null, false, null],
    [rewrite("done"), false, null],
    [rewrite("starting"), true, { alert: false, spinner: true, title: "正在自动改写第 2 幕脚本…", text: "正在读取本幕最新脚本并提交改写，请稍候。" }],
    [
      rewrite("running"),
      true,
      {
        alert: false,
        spinner: true,
        title: "正在自动改写第 2 幕脚本…",
        text: "正在等待文本模型改写。完成后会自动覆盖本幕脚本，镜头数量和顺序保持不变，请稍候。",
      },
    ],
    [rewrite("failed", "改写失败：超时"), false, { alert: true, spinner: false, title: "第 2 幕脚本改写未完成", text: "改写失败：超时" }],
    [
      rewrite("failed"),
      false,
      { alert: true, spinner: false, title: "第 2 幕脚本改写未完成", text: "原脚本和角色选择已保留，请返回「视频分段」重新操作。" },
    ],
  ])("%j: busy %s, banner %j", (state, busy, banner) => {
    expect(rewriteBusy(state)).toBe(busy);
    expect(rewriteBanner(state)).toEqual(banner);
  });
});
