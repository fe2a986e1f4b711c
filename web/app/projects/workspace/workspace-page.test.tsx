// The workspace page against the real router, sign-in state and command client, with the commands
// answered in the headless host's wire form: an unreadable project, a failed header write and the
// writes after it, a load that keeps a header being edited, the writes on leaving the tab, and a
// split poll whose ticks wait for the unanswered get_job.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { LibraryHarness, Refusal, deferred } from "../../library-harness.tsx";
import { shotView } from "./workspace-fixtures.ts";
import { JOB_POLL_MS, SHOT_CARD_ATTRIBUTE, type ProjectSummary, type ShotView } from "./workspace-types.ts";

function shot(n: number): ShotView {
  return shotView({ id: "s-" + n, index: n - 1, content: "第" + n + "镜" });
}

const page = new LibraryHarness();
let stored: ProjectSummary;
let shots: ShotView[];
/** The interval callbacks of split polling, run by hand; no clock is involved. */
let ticks: (() => void)[];

beforeEach(() => {
  page.setUp();
  page.calls = [];
  ticks = [];
  stored = {
    id: "p-1",
    name: "第一话",
    script: "清晨，小鹿醒来。",
    type: "comic",
    aspect_ratio: "3:4",
    style_id: "s-1",
    style_name: "水彩",
    narrator_voice_id: null,
    status: "draft",
    shot_count: 0,
    cover_storage_key: null,
    created_at: "2026-01-01T00:00:00Z",
    updated_at: "2026-01-01T00:00:00Z",
  };
  shots = [];
  const realSetInterval = globalThis.setInterval;
  vi.spyOn(globalThis, "setInterval").mockImplementation(((handler: () => void, delay?: number) => {
    if (delay !== JOB_POLL_MS) return realSetInterval(handler, delay);
    ticks.push(handler);
    return realSetInterval(() => undefined, 3_600_000);
  }) as typeof setInterval);
  page.handlers = {
    get_project: () => stored,
    list_shots: () => shots,
    list_characters: () => [],
    list_styles: () => [{ id: "s-1", name: "水彩", type: "system", status: "active", preview_storage_key: "" }],
    list_active_jobs: () => [],
    update_project: (args) => {
      stored = { ...stored, ...(args.body as Partial<ProjectSummary>) };
      return stored;
    },
    split_storyboard: () => ({ id: "job-1", type: "split", status: "pending", total: 0 }),
  };
});

afterEach(async () => {
  vi.restoreAllMocks();
  await page.tearDown();
});

const q = <T extends Element>(selector: string) => page.container.querySelector<T>(selector);
const nameField = () => q<HTMLInputElement>(".storyboard-header input[type=text]")!;
const scriptField = () => q<HTMLTextAreaElement>(".storyboard-script")!;
const tabs = () => Array.from(page.container.querySelectorAll('[role="tab"]')).map((tab) => tab.textContent);
const headerWrites = () => page.named("update_project").map((call) => call.args.body);

async function openWorkspace(): Promise<void> {
  await page.open("/projects/workspace?id=p-1");
  await page.until(() => nameField()?.value === stored.name && page.named("list_active_jobs").length === 1);
}

async function blur(element: HTMLElement): Promise<void> {
  await act(async () => element.dispatchEvent(new FocusEvent("focusout", { bubbles: true })));
  await page.settle();
}

async function tick(): Promise<void> {
  await act(async () => ticks.at(-1)!());
}

describe("opening", () => {
  it("shows the comic tabs and the native message for a project that is not there", async () => {
    page.handlers.get_project = () => {
      throw new Refusal("项目不存在", "not_found");
    };
    await page.open("/projects/workspace?id=p-1");
    await page.until(() => page.toasts("error").includes("项目不存在"));
    expect(tabs()).toEqual(["脚本分镜", "生图工作台", "导出"]);
    expect(page.buttons("重新读取项目")).toEqual([]);
  });

  it("shows why an unreadable project cannot open, and reads it again on request", async () => {
    let failing = true;
    page.handlers.get_project = () => {
      if (failing) throw new Refusal("数据库文件损坏", "error");
      return { ...stored, type: "video" };
    };
    await page.open("/projects/workspace?id=p-1");
    await page.until(() => q('[role="alert"]')?.textContent === "数据库文件损坏");
    // No guessed comic frame: no tabs, no storyboard, nothing else asked.
    expect(tabs()).toEqual([]);
    expect(page.calls.map((call) => call.name)).toEqual(["get_project"]);

    failing = false;
    await page.click(page.button("重新读取项目"));
    await page.until(() => tabs().length === 3);
    expect(tabs()).toEqual(["脚本分镜", "视频分段", "合并导出"]);
  });
});

describe("the header", () => {
  it("writes again after a failed write: on the next blur, and before a split", async () => {
    let refusals = 2;
    const save = page.handlers.update_project;
    page.handlers.update_project = (args) => {
      if (refusals > 0) {
        refusals -= 1;
        throw new Refusal("磁盘已满", "error");
      }
      return save(args);
    };
    await openWorkspace();
    await page.type(scriptField(), "夜里下起了雨。");
    await blur(scriptField());
    await page.until(() => page.toasts("error").length === 1);
    // The next blur writes the same values again, without a further edit.
    await blur(nameField());
    await page.until(() => page.toasts("error").length === 2);
    const written = { name: "第一话", script: "夜里下起了雨。", aspect_ratio: "3:4" };
    expect(headerWrites()).toEqual([written, written]);

    // The split writes them once more first, and splits only after that write went through.
    await page.click(page.button("智能分镜"));
    await page.until(() => page.named("split_storyboard").length === 1);
    expect(headerWrites()).toEqual([written, written, written]);
    const order = page.calls.map((call) => call.name).filter((name) => name === "update_project" || name === "split_storyboard");
    expect(order).toEqual(["update_project", "update_project", "update_project", "split_storyboard"]);
    expect(stored.script).toBe("夜里下起了雨。");
  });

  it("never splits when the write before it fails", async () => {
    page.handlers.update_project = () => {
      throw new Refusal("磁盘已满", "error");
    };
    await openWorkspace();
    await page.type(scriptField(), "夜里下起了雨。");
    await page.click(page.button("智能分镜"));
    await page.until(() => page.toasts("error").includes("磁盘已满"));
    expect(page.named("split_storyboard")).toEqual([]);
    expect(page.button("智能分镜").disabled).toBe(false);
  });

  it("waits for a write under way before splitting", async () => {
    const answer = deferred<ProjectSummary>();
    const save = page.handlers.update_project;
    page.handlers.update_project = async (args) => {
      save(args);
      return answer.promise;
    };
    await openWorkspace();
    await page.type(scriptField(), "新的脚本。");
    await blur(scriptField());
    await page.click(page.button("智能分镜"));
    expect(page.named("split_storyboard")).toEqual([]);
    answer.resolve(stored);
    await page.until(() => page.named("split_storyboard").length === 1);
    expect(headerWrites()).toHaveLength(1);
  });

  it.each([
    ["a typed name", async () => page.type(nameField(), "第二话"), [{ name: "第二话", script: "清晨，小鹿醒来。", aspect_ratio: "3:4" }]],
    [
      "a typed script and a ratio",
      async () => {
        await page.type(scriptField(), "黄昏。");
        await page.click(page.button("16:9"));
      },
      [{ name: "第一话", script: "黄昏。", aspect_ratio: "16:9" }],
    ],
    ["a ratio alone", async () => page.click(page.button("16:9")), []],
    ["a script over the limit", async () => page.type(scriptField(), "字".repeat(5001)), []],
  ])("leaving the tab with %s writes what was typed", async (_case, change, writes) => {
    await openWorkspace();
    await change();
    await page.click(page.button("生图工作台"));
    await page.settle();
    expect(headerWrites()).toEqual(writes);
  });
});

describe("the split", () => {
  it("skips ticks while get_job is unanswered, then reloads once, keeping the header being edited", async () => {
    shots = [shot(1)];
    const job = deferred<unknown>();
    page.handlers.get_job = () => job.promise;
    await openWorkspace();
    await page.click(page.button("智能分镜"));
    await page.answerConfirm(true);
    await page.until(() => ticks.length === 1);
    expect(page.button("分镜中…").disabled).toBe(true);

    await tick();
    await tick();
    await tick();
    expect(page.named("get_job")).toHaveLength(1);

    // Typed meanwhile, not yet written; the stored project changes underneath.
    await page.type(nameField(), "改名中");
    await page.type(scriptField(), "还在写的脚本");
    await page.click(page.button("4:3"));
    stored = { ...stored, name: "服务端名字", script: "拆分后的脚本", aspect_ratio: "1:1" };
    shots = [shot(1), shot(2), shot(3)];
    const loadsBefore = page.named("get_project").length;
    job.resolve({ id: "job-1", type: "split", status: "done", total: 3, done: 3, failed: 0 });
    await page.until(() => page.named("list_shots").length === 2);
    await page.settle();
    expect(page.named("get_project").length).toBe(loadsBefore + 1);
    expect(page.button("智能分镜").disabled).toBe(false);
    expect([nameField().value, scriptField().value]).toEqual(["改名中", "还在写的脚本"]);
    expect(page.button("4:3").getAttribute("aria-pressed")).toBe("true");
    expect(Array.from(page.container.querySelectorAll(`[${SHOT_CARD_ATTRIBUTE}]`)).map((card) => card.getAttribute(SHOT_CARD_ATTRIBUTE))).toEqual([
      "s-1",
      "s-2",
      "s-3",
    ]);
  });

  it("tells a failed job once and keeps the storyboard", async () => {
    const job = deferred<unknown>();
    page.handlers.get_job = () => job.promise;
    await openWorkspace();
    await page.click(page.button("智能分镜"));
    await page.until(() => ticks.length === 1);
    await tick();
    await tick();
    job.resolve({ id: "job-1", type: "split", status: "failed", total: 0, done: 0, failed: 0, error: "  " });
    await page.settle();
    expect(page.toasts("error")).toEqual(["分镜失败，请稍后重试或修改脚本"]);
    expect(page.named("list_shots")).toHaveLength(1);
  });

  it("picks a running split up again when the tab opens", async () => {
    page.handlers.list_active_jobs = () => [{ id: "job-7", type: "split", status: "running", total: 0, done: 0, failed: 0 }];
    page.handlers.get_job = () => ({ id: "job-7", type: "split", status: "running", total: 0, done: 0, failed: 0 });
    await openWorkspace();
    await page.until(() => page.buttons("分镜中…").length === 1);
    await tick();
    await page.settle();
    expect(page.named("get_job")).toEqual([{ name: "get_job", args: { jobId: "job-7" } }]);
  });
});
