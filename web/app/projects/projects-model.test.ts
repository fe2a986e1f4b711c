// The projects page's rules: tabs, filtering, addresses, status and count labels, relative times,
// the arguments of create_project and the local list changes.
import { describe, expect, it } from "vitest";

import {
  countLabel,
  createProjectArgs,
  defaultCreateType,
  formatRelativeTime,
  projectHref,
  putFirst,
  statusLabel,
  tabFromQuery,
  typeInfo,
  visibleProjects,
  withoutProject,
  type TabKey,
} from "./projects-model.ts";

const item = (id: string, type: string) => ({ id, type });

describe("tabs", () => {
  it.each([
    ["image", "image"],
    ["comic", "comic"],
    ["video", "video"],
    ["replacement", "replacement"],
    ["all", "all"],
    ["bogus", "all"],
    ["", "all"],
    [null, "all"],
    ["Image", "all"],
  ])("query tab %j shows the tab %s", (query, tab) => {
    expect(tabFromQuery(query)).toBe(tab);
  });

  it.each([
    ["all", "comic"],
    ["image", "image"],
    ["video", "video"],
    ["replacement", "replacement"],
    ["comic", "comic"],
  ] as [TabKey, string][])("the dialog opened on tab %s starts with type %s", (tab, type) => {
    expect(defaultCreateType(tab)).toBe(type);
  });
});

describe("filtering by tab", () => {
  const items = [item("a", "video"), item("b", "image"), item("c", "comic"), item("d", "video"), item("e", "replacement"), item("f", "legacy")];

  it.each([
    ["all", ["a", "b", "c", "d", "e", "f"]],
    ["video", ["a", "d"]],
    ["image", ["b"]],
    ["comic", ["c"]],
    ["replacement", ["e"]],
  ] as [TabKey, string[]][])("tab %s keeps %j in list order", (tab, ids) => {
    expect(visibleProjects(items, tab).map((project) => project.id)).toEqual(ids);
  });
});

describe("project address", () => {
  it.each([
    ["image", "p1", "/projects/image-creation?id=p1"],
    ["replacement", "p1", "/projects/video-replacement?id=p1"],
    ["comic", "p1", "/projects/workspace?id=p1"],
    ["video", "p1", "/projects/workspace?id=p1"],
    ["something-else", "p1", "/projects/workspace?id=p1"],
    ["comic", "a b/c?d&e", "/projects/workspace?id=a%20b%2Fc%3Fd%26e"],
  ])("a %s project with id %j opens at %s", (type, id, href) => {
    expect(projectHref({ id, type })).toBe(href);
  });
});

describe("card labels", () => {
  it.each([
    ["completed", "已完成", "success"],
    ["failed", "生成失败", "danger"],
    ["generating", "生成中", "primary"],
    ["draft", "草稿，尚未标记完成", "primary"],
    ["processing", "草稿，尚未标记完成", "primary"],
  ])("status %s reads %s with the %s dot", (status, text, tone) => {
    expect(statusLabel(status)).toEqual({ text, tone });
  });

  it.each([
    ["image", 3, "3 张"],
    ["comic", 12, "12 幅"],
    ["video", 0, "0 镜"],
    ["replacement", 4, null],
    ["unknown", 2, "2 幅"],
  ])("a %s project with %i counted items shows %j", (type, shot_count, label) => {
    expect(countLabel({ type, shot_count })).toBe(label);
  });

  it("an unknown type takes the comic texts", () => {
    expect(typeInfo("unknown")).toEqual(typeInfo("comic"));
    expect(typeInfo("replacement").emptyScript).toBe("尚未导入参考视频");
    expect(typeInfo("image").deleteMessage).toContain("参考图");
  });
});

describe("relative time", () => {
  const now = Date.parse("2025-03-10T12:00:00Z");
  const ago = (ms: number) => new Date(now - ms).toISOString();
  const second = 1000;
  const minute = 60 * second;
  const hour = 60 * minute;
  const day = 24 * hour;

  it.each([
    [59 * second, "刚刚"],
    [-5 * minute, "刚刚"],
    [60 * second, "1 分钟前"],
    [59 * minute + 59 * second, "59 分钟前"],
    [60 * minute, "1 小时前"],
    [23 * hour + 59 * minute, "23 小时前"],
    [24 * hour, "1 天前"],
    [29 * day + 23 * hour, "29 天前"],
  ])("%i ms ago reads %s", (elapsed, text) => {
    expect(formatRelativeTime(ago(elapsed), now)).toBe(text);
  });

  it("30 days ago and more reads the calendar date", () => {
    const then = now - 30 * day;
    expect(formatRelativeTime(new Date(then).toISOString(), now)).toBe(new Date(then).toLocaleDateString());
  });

  it("a stored time without a zone is UTC", () => {
    expect(formatRelativeTime("2025-03-10 10:00:00", now)).toBe("2 小时前");
    expect(formatRelativeTime("2025-03-10T11:30:00", now)).toBe("30 分钟前");
  });
});

describe("create_project arguments", () => {
  it.each([
    ["  夏日海报  ", "image", { body: { name: "夏日海报", type: "image" } }],
    ["第一话", "comic", { body: { name: "第一话", type: "comic" } }],
    ["第一集", "video", { body: { name: "第一集", type: "video", aspect_ratio: "16:9" } }],
    ["\t模特换装\n", "replacement", { body: { name: "模特换装", type: "replacement" } }],
    ["   ", "comic", null],
    ["", "video", null],
  ] as const)("name %j of type %s sends %j", (name, type, args) => {
    expect(createProjectArgs(name, type)).toEqual(args);
  });

  it("never sends a script", () => {
    for (const type of ["image", "comic", "video", "replacement"] as const) {
      expect(createProjectArgs("x", type)?.body).not.toHaveProperty("script");
    }
  });
});

describe("local list changes", () => {
  const items = [item("a", "comic"), item("b", "image"), item("c", "video")];

  it("puts a new project first and drops an older item of its id", () => {
    expect(putFirst(items, item("n", "video")).map((p) => p.id)).toEqual(["n", "a", "b", "c"]);
    expect(putFirst(items, item("b", "image")).map((p) => p.id)).toEqual(["b", "a", "c"]);
  });

  it("removes a deleted project only", () => {
    expect(withoutProject(items, "b").map((p) => p.id)).toEqual(["a", "c"]);
    expect(withoutProject(items, "zz")).toEqual(items);
  });
});
