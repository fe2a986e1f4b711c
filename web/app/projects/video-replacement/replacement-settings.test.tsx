// The settings half of the replacement page on a small page core of its own, with the real command
// client, Replace module and toast store; fetch is the boundary, answering commands in the headless
// host's wire form and the cloud's task, request and price routes. What a submission stores and
// sends (first, after a cut-off, after a refusal), what the polling of the task shows, the price
// question and missing prices, and the removal of a used person.
import { act, useRef, useState } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { isCancelled, openLocalWorkspace, resetClientForTests, VIDEO_GENERATION_FAILURE } from "../../../lib/api.ts";
import { resetReplaceForTests, saveReplacementDraft } from "../../../lib/replace.ts";
import type { ProjectDraft } from "../../../lib/replace-types.ts";
import { getSnapshot, resolveConfirm } from "../../../lib/toast.ts";
import type { ActionName, ReplacementPageCore, ReplacementView } from "./page-contract.ts";
import { useReplacementSettings } from "./replacement-settings.ts";
import { ReplacementSettingsCard } from "./replacement-settings-view.tsx";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const CLOUD = "http://127.0.0.1:9/api/v1";
const USER_ID = "0b8f6c2e-4d1a-4f3e-9c5b-2a7d8e1f0c3b";
const TASK = "6f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f";
const PRICES = { table: [{ seconds: 5, price: 50 }], per_second: 10 };

interface Call {
  name: string;
  args: Record<string, unknown>;
}

type Answer = { status: number; body: unknown };
type Handler = (args: Record<string, unknown>) => unknown;

/** A refusal of the native core: the command fails with this error. */
class Refusal {
  constructor(
    readonly message: string,
    readonly code = "error",
  ) {}
}

let calls: Call[];
let cloudCalls: string[];
let handlers: Record<string, Handler>;
let cloudRoutes: Record<string, () => Answer>;
let container: HTMLElement;
let root: Root;
let stored: ProjectDraft | null;

function jwt(): string {
  const encode = (value: unknown) => btoa(JSON.stringify(value)).replace(/=+$/, "");
  return `${encode({ alg: "HS256" })}.${encode({ sub: USER_ID, exp: Date.now() / 1000 + 3600 })}.sig`;
}

const json = (status: number, body: unknown) => new Response(JSON.stringify(body), { status, headers: { "Content-Type": "application/json" } });

const fetchStub = vi.fn(async (input: RequestInfo | URL, init?: RequestInit) => {
  const url = String(input);
  if (url.startsWith(CLOUD)) {
    const path = url.slice(CLOUD.length);
    cloudCalls.push(path);
    const route = cloudRoutes[path];
    if (!route) return json(404, { message: "not found" });
    const answer = route();
    return json(answer.status, answer.body);
  }
  const name = decodeURIComponent(url.replace(/^.*\/invoke\//, ""));
  const args = typeof init?.body === "string" ? (JSON.parse(init.body) as Record<string, unknown>) : {};
  if (name === "open_workspace") return json(200, { session_id: "ws-1" });
  const { workspaceSession: _session, ...rest } = args;
  calls.push({ name, args: rest });
  const handler = handlers[name];
  if (!handler) return json(422, { message: "no handler " + name, code: "error" });
  try {
    return json(200, (await handler(rest)) ?? null);
  } catch (failure) {
    if (failure instanceof Refusal) return json(422, { message: failure.message, code: failure.code });
    throw failure;
  }
});

/** The page core as page.tsx builds it, reduced to what the settings use. */
function TestPage({ initial }: { initial: ProjectDraft }) {
  const [draft, setDraft] = useState<ProjectDraft | null>(initial);
  const latest = useRef<ProjectDraft | null>(initial);
  const running = useRef(false);
  const [action, setAction] = useState<ActionName | "">("");
  const [errorText, setErrorText] = useState("");
  const [unsaved, setUnsaved] = useState(false);
  const [view, setView] = useState<ReplacementView | null>(null);

  const taskRunning = !!draft?.task && draft.task.status !== "failed" && draft.task.status !== "completed";
  const busy = taskRunning || !!draft?.submission || (!!draft?.batch && !draft.batch.paused);
  const markedShots = draft?.shots.filter((shot) => shot.marks.length > 0).length ?? 0;
  const depthReady = draft?.depthVersion !== undefined;
  const completed = draft?.task?.status === "completed";
  const saveDraft = async (next: ProjectDraft) => {
    latest.current = next;
    setDraft(next);
    try {
      await saveReplacementDraft("p-1", next);
      if (latest.current === next) setUnsaved(false);
    } catch (failure) {
      if (latest.current === next) setUnsaved(true);
      throw failure;
    }
  };
  const core: ReplacementPageCore = {
    projectId: "p-1",
    userId: USER_ID,
    draft,
    latest: () => latest.current,
    sourceAvailable: true,
    action,
    actionRunning: () => running.current,
    errorText,
    setErrorText,
    unsaved,
    mounted: () => true,
    stale: () => false,
    setView,
    saveDraft,
    replaceShownDraft: (next) => {
      latest.current = next;
      setDraft(next);
    },
    runAction: async (name, work) => {
      if (running.current) return;
      running.current = true;
      setAction(name);
      setErrorText("");
      try {
        await work();
      } catch (failure) {
        if (!isCancelled(failure)) setErrorText(failure instanceof Error ? failure.message : "操作失败，请稍后重试");
      } finally {
        running.current = false;
        setAction("");
      }
    },
    editDraft: (patch) => void saveDraft({ ...latest.current!, ...patch }).catch(() => undefined),
    derived: {
      taskRunning,
      busy,
      markedShots,
      hasMarks: markedShots > 0,
      depthReady,
      completed,
      peopleLocked: !draft || action !== "" || busy || unsaved,
      currentView: view === "depth" && depthReady ? "depth" : (view === "result" || view === null) && completed ? "result" : "source",
      seconds: draft ? draft.clip.frames / 24 : 0,
    },
  };
  const settings = useReplacementSettings(core, { startBatch: async () => undefined });
  return (
    <>
      <p className="test-error">{errorText}</p>
      <p className="test-view">{core.derived.currentView}</p>
      <ReplacementSettingsCard settings={settings} segmentList={null} />
    </>
  );
}

function draftOf(fields: Partial<ProjectDraft> = {}): ProjectDraft {
  return {
    clip: { id: "clip-1", name: "walk.mp4", frames: 130, width: 320, height: 240, cuts: [0] },
    shots: [{ end: 130, marks: [{ frame: 0, box: [0.2, 0.2, 0.6, 0.9], track: 1, person: 1, automatic: true }] }],
    people: [{ id: "a", name: "甲" }],
    duration: 5,
    depthVersion: "7d0f4a1b-2c3d-4e5f-8a9b-0c1d2e3f4a5b",
    ...fields,
  };
}

async function settle(): Promise<void> {
  for (let i = 0; i < 5; i++) await act(async () => new Promise((resolve) => setTimeout(resolve, 0)));
}

async function until(check: () => boolean): Promise<void> {
  for (let i = 0; i < 200; i++) {
    if (check()) return;
    await act(async () => new Promise((resolve) => setTimeout(resolve, 0)));
  }
  expect(check(), "the page never reached the expected state").toBe(true);
}

const text = () => container.textContent ?? "";
const named = (name: string) => calls.filter((call) => call.name === name);

function button(label: string): HTMLButtonElement {
  const found = Array.from(container.querySelectorAll("button")).find(
    (node) => node.textContent?.trim() === label || node.getAttribute("aria-label") === label,
  );
  expect(found, `a button "${label}"`).toBeDefined();
  return found!;
}

async function click(element: HTMLElement): Promise<void> {
  await act(async () => element.click());
  await settle();
}

async function answerConfirm(answer: boolean): Promise<string> {
  await until(() => getSnapshot().confirm !== null);
  const request = getSnapshot().confirm!;
  await act(async () => resolveConfirm(answer));
  await settle();
  return request.title + " " + request.message;
}

async function open(initial: ProjectDraft): Promise<void> {
  stored = initial;
  await act(async () => root.render(<TestPage initial={initial} />));
  await settle();
}

beforeEach(async () => {
  calls = [];
  cloudCalls = [];
  stored = null;
  localStorage.clear();
  resetClientForTests();
  resetReplaceForTests();
  vi.stubGlobal("fetch", fetchStub);
  window.__DRAWLARK_HOST__ = Object.freeze({ kind: "headless", cloudApiBase: CLOUD, mediaBase: "/vexa-asset/", videoBase: "" });
  localStorage.setItem("vexa_access_token", jwt());
  localStorage.setItem("vexa_refresh_token", "refresh");
  localStorage.setItem("vexa_auth_session", "auth-1");
  await openLocalWorkspace(USER_ID, "13800000000");
  handlers = {
    save_replacement_project: (args) => {
      stored = args.draft as ProjectDraft;
      return null;
    },
  };
  cloudRoutes = { "/videos/replacement/prices": () => ({ status: 200, body: PRICES }) };
  container = document.createElement("div");
  document.body.append(container);
  root = createRoot(container);
});

afterEach(async () => {
  resolveConfirm(false);
  await act(async () => root.unmount());
  container.remove();
  vi.unstubAllGlobals();
  delete window.__DRAWLARK_HOST__;
});

describe("a new submission", () => {
  it("asks with the price, stores the request before sending it, then keeps the task", async () => {
    const order: string[] = [];
    handlers.save_replacement_project = (args) => {
      stored = args.draft as ProjectDraft;
      order.push(stored.submission ? "save with request" : stored.task ? "save with task" : "save");
      return null;
    };
    handlers.submit_replacement_video = () => {
      order.push("submit");
      return { id: TASK.toUpperCase(), status: "queued" };
    };
    cloudRoutes["/videos/task/" + TASK] = () => ({ status: 200, body: { id: TASK, status: "queued" } });
    await open(draftOf());
    expect(text()).toContain("50 积分");

    await click(button("生成成片"));
    expect(await answerConfirm(false)).toContain("50 积分");
    expect(named("submit_replacement_video")).toEqual([]);

    await click(button("生成成片"));
    await answerConfirm(true);
    await until(() => text().includes("正在排队"));
    expect(order.slice(0, 3)).toEqual(["save with request", "submit", "save with task"]);
    const submitted = named("submit_replacement_video")[0].args;
    expect(submitted).toMatchObject({ projectId: "p-1", duration: 5, expectedPrice: 50, token: expect.any(String) });
    expect(submitted.requestId).toMatch(/^[0-9a-f-]{36}$/);
    expect(stored?.submission).toBeUndefined();
    expect(stored?.task).toEqual({ id: TASK, status: "queued", matchSourceDuration: true });
    expect(button("成片生成中").disabled).toBe(true);
  });

  it.each([
    ["a refused preview drops it", "replacement_preview_outdated", "灰度预览已过期", false, "灰度预览已过期"],
    ["a content refusal shows the review text", "video_provider_error", "OutputVideoSensitiveContentDetected", true, VIDEO_GENERATION_FAILURE],
    ["a provider failure shows its cleaned reason", "video_provider_error", "HTTP 500: 服务繁忙", true, "服务繁忙"],
  ])("%s and forgets the request", async (_name, code, message, keepsPreview, shown) => {
    handlers.submit_replacement_video = () => {
      throw new Refusal(message, code);
    };
    await open(draftOf());
    await click(button("生成成片"));
    await answerConfirm(true);
    await until(() => container.querySelector(".test-error")?.textContent === shown);
    expect(stored?.submission).toBeUndefined();
    expect(stored?.depthVersion !== undefined).toBe(keepsPreview);
    expect(text().includes("成片生成失败")).toBe(shown === VIDEO_GENERATION_FAILURE);
    // The prices are read again, so a changed price is asked about at the next try.
    expect(cloudCalls.filter((path) => path === "/videos/replacement/prices")).toHaveLength(2);
  });
});

describe("a submission whose outcome is unknown", () => {
  const pending = () => draftOf({ submission: { id: "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d", duration: 5, price: 50, matchSourceDuration: true } });

  it("stays pending after a cut-off and offers 重试提交", async () => {
    handlers.submit_replacement_video = () => {
      throw new Refusal("未能确认是否提交成功，请重试", "replacement_submit_unknown");
    };
    await open(draftOf());
    await click(button("生成成片"));
    await answerConfirm(true);
    await until(() => text().includes("重试提交"));
    expect(stored?.submission?.price).toBe(50);
    expect(container.querySelector(".test-error")?.textContent).toBe("未能确认是否提交成功，请重试");
  });

  it("is found by its request id without paying again or asking", async () => {
    const requestId = pending().submission!.id;
    cloudRoutes["/videos/replacement/request/" + requestId] = () => ({ status: 200, body: { id: TASK.toUpperCase(), status: "completed" } });
    await open(pending());
    await click(button("重试提交"));
    await until(() => text().includes("成片已生成"));
    expect(getSnapshot().confirm).toBeNull();
    expect(named("submit_replacement_video")).toEqual([]);
    expect(stored?.task).toEqual({ id: TASK, status: "completed", matchSourceDuration: true });
    expect(stored?.submission).toBeUndefined();
    expect(container.querySelector(".test-view")?.textContent).toBe("result");
  });

  it("is sent again under the same id and price when the cloud never received it", async () => {
    handlers.submit_replacement_video = () => ({ id: TASK, status: "queued" });
    cloudRoutes["/videos/task/" + TASK] = () => ({ status: 200, body: { id: TASK, status: "queued" } });
    await open(pending());
    await click(button("重试提交"));
    await until(() => named("submit_replacement_video").length === 1);
    expect(named("submit_replacement_video")[0].args).toMatchObject({ requestId: pending().submission!.id, expectedPrice: 50, duration: 5 });
  });

  it.each([
    ["a failed lookup", { status: 500, body: { message: "boom" } }],
    ["a lookup answering a task id that is no UUID", { status: 200, body: { id: "task-7", status: "queued" } }],
  ])("stays pending after %s", async (_name, answer) => {
    cloudRoutes["/videos/replacement/request/" + pending().submission!.id] = () => answer;
    await open(pending());
    await click(button("重试提交"));
    await until(() => container.querySelector(".test-error")?.textContent === "暂时无法确认提交结果，请稍后重试");
    expect(named("submit_replacement_video")).toEqual([]);
    expect(stored?.submission?.id).toBe(pending().submission!.id);
    expect(button("重试提交").disabled).toBe(false);
  });
});

describe("polling the task", () => {
  const running = () => draftOf({ task: { id: TASK, status: "queued", matchSourceDuration: true } });

  it("stores a changed status and shows the result view when it completes", async () => {
    cloudRoutes["/videos/task/" + TASK] = () => ({ status: 200, body: { id: TASK, status: "completed", progress: 100 } });
    await open(running());
    await until(() => text().includes("成片已生成"));
    expect(stored?.task).toEqual({ id: TASK, status: "completed", matchSourceDuration: true });
    expect(container.querySelector(".test-view")?.textContent).toBe("result");
  });

  it.each([
    ["a lost task", { status: 404, body: { message: "no task" } }, "云端任务暂时无法读取，请重试查询。"],
    ["an id that is no UUID", { status: 200, body: { id: "task-7", status: "completed" } }, "暂时无法查询云端进度，系统会自动重试。"],
    ["a failing service", { status: 502, body: { message: "bad gateway" } }, "暂时无法查询云端进度，系统会自动重试。"],
  ])("tells %s and asks again on 重试查询", async (_name, answer, message) => {
    let polls = 0;
    cloudRoutes["/videos/task/" + TASK] = () => {
      polls += 1;
      return answer;
    };
    await open(running());
    await until(() => text().includes(message));
    expect(stored?.task?.status).toBe("queued");
    const before = polls;
    await click(button("重试查询"));
    await until(() => polls === before + 1);
  });

  it("waits longer after each failure, and 5 s after an answer", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
    try {
      const answers: Answer[] = [
        { status: 503, body: {} },
        { status: 503, body: {} },
        { status: 200, body: { id: TASK, status: "queued" } },
        { status: 200, body: { id: TASK, status: "queued" } },
      ];
      const times: number[] = [];
      cloudRoutes["/videos/task/" + TASK] = () => {
        times.push(Date.now());
        return answers.shift() ?? { status: 200, body: { id: TASK, status: "queued" } };
      };
      stored = running();
      await act(async () => root.render(<TestPage initial={running()} />));
      for (let i = 0; i < 40 && times.length < 4; i++) {
        await act(async () => {
          await vi.advanceTimersByTimeAsync(1_000);
        });
      }
      const pauses = times.slice(1).map((time, index) => Math.round((time - times[index]) / 1000) * 1000);
      expect(pauses).toEqual([4_000, 8_000, 5_000]);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("prices", () => {
  it("keeps 生成成片 disabled without prices until they are read again", async () => {
    let refuse = true;
    cloudRoutes["/videos/replacement/prices"] = () => (refuse ? { status: 503, body: { message: "down" } } : { status: 200, body: PRICES });
    await open(draftOf());
    await until(() => text().includes("暂时无法读取价格"));
    expect(button("生成成片").disabled).toBe(true);
    refuse = false;
    await click(button("重新读取价格"));
    await until(() => !button("生成成片").disabled);
    expect(text()).not.toContain("暂时无法读取价格");
  });
});

describe("people", () => {
  it("asks before removing a used person and saves the renumbered marks", async () => {
    const two = draftOf({
      people: [
        { id: "a", name: "甲" },
        { id: "b", name: "乙" },
      ],
      shots: [
        { end: 60, marks: [{ frame: 0, box: [0.1, 0.1, 0.5, 0.5], track: 1, person: 2, automatic: false }] },
        { end: 130, marks: [{ frame: 70, box: [0.1, 0.1, 0.5, 0.5], track: 1, person: 1, automatic: false }] },
      ],
    });
    await open(two);
    expect(text()).toContain("2 个镜头使用 2 个角色");
    await click(button("移除角色 2，乙"));
    expect(await answerConfirm(false)).toBe("移除「乙」 保留 1 个镜头的标记框，并重新分配其中使用此角色的人物。");
    expect(named("save_replacement_project")).toEqual([]);

    await click(button("移除角色 2，乙"));
    await answerConfirm(true);
    await until(() => named("save_replacement_project").length === 1);
    expect(stored?.people).toEqual([{ id: "a", name: "甲" }]);
    expect(stored?.shots.map((shot) => shot.marks[0].person)).toEqual([1, 1]);
    expect(stored?.depthVersion).toBeUndefined();
  });
});
