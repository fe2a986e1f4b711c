// The Replace module against the headless host's wire form: fetch is the boundary, played by a fake
// that answers the host's /invoke/<command> and the cloud service, so the module runs through the
// real command and cloud client.
import { readFileSync } from "node:fs";
import { resolve } from "node:path";

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { ApiError, openLocalWorkspace, resetClientForTests, setTokens } from "./api.ts";
import {
  MAX_PERSON_IMAGES,
  MAX_REPLACEMENT_SEGMENT_FRAMES,
  TASK_QUERY_TIMEOUT_MESSAGE,
  UNREADABLE_PRICES_MESSAGE,
  UNREADABLE_TASK_MESSAGE,
  VIDEO_FPS,
  adoptReplacementDraft,
  assignReplacementRoles,
  cloudTaskPath,
  downloadReplacementResult,
  fetchTaskWithTimeout,
  isUuidText,
  legacyDraftKey,
  loadReplacementPrices,
  markTrack,
  normalizeUuid,
  planReplacementSegments,
  priceFromTable,
  readCloudTask,
  readLegacyDraft,
  replacementRequestPath,
  replacementSegmentDuration,
  resetReplaceForTests,
  saveReplacementDraft,
  trackReplacementAction,
  waitForReplacementProject,
  waitForReplacementSave,
} from "./replace.ts";
import type { Mark, ReplacementPrices, ShotSelection } from "./replace-types.ts";

const CLOUD = "http://127.0.0.1:9/api/v1";
const TASK_ID = "3f2a9c4e-8b1d-4e6f-a0c2-5d7e9f1b3a64";

interface Sent {
  url: string;
  body: Record<string, unknown> | undefined;
  cache: RequestCache | undefined;
  signal: AbortSignal | undefined;
}

type Handler = (sent: Sent) => Response | Promise<Response>;

let sent: Sent[] = [];
let handlers: Record<string, Handler> = {};

function json(status: number, body: unknown): Response {
  return new Response(JSON.stringify(body), { status, headers: { "Content-Type": "application/json" } });
}

/** A native failure as the headless host answers it. */
function nativeFailure(message: string, code = "error"): Response {
  return json(422, { message, code });
}

/** A response the test hands out later: `settle` answers it. */
function deferred(): { promise: Promise<Response>; settle: (response: Response) => void } {
  let settle!: (response: Response) => void;
  const promise = new Promise<Response>((resolve) => {
    settle = resolve;
  });
  return { promise, settle };
}

const fetchFake = vi.fn(async (input: RequestInfo | URL, init?: RequestInit) => {
  const full = String(input);
  const record: Sent = {
    url: full.startsWith(CLOUD) ? full.slice(CLOUD.length) : full,
    body: typeof init?.body === "string" && init.body !== "" ? JSON.parse(init.body) : undefined,
    cache: init?.cache,
    signal: init?.signal ?? undefined,
  };
  sent.push(record);
  const handler = handlers[record.url];
  if (!handler) return json(404, { message: "no route " + record.url, code: "not_found" });
  return handler(record);
});

const calls = (url: string) => sent.filter((request) => request.url === url);

/** Lets every queued promise callback run. */
async function flush(): Promise<void> {
  for (let i = 0; i < 20; i += 1) await Promise.resolve();
}

async function signedIn(): Promise<void> {
  setTokens("access-1", "refresh-1");
  handlers["/invoke/open_workspace"] = () => json(200, { session_id: "ws-1", offer_import: false });
  await openLocalWorkspace("u-1", "13800000000");
  sent = [];
}

beforeEach(() => {
  localStorage.clear();
  resetClientForTests();
  resetReplaceForTests();
  sent = [];
  handlers = { "/invoke/close_workspace": () => json(200, null) };
  vi.stubGlobal("fetch", fetchFake);
  window.__DRAWLARK_HOST__ = Object.freeze({
    kind: "headless",
    cloudApiBase: CLOUD,
    mediaBase: "/vexa-asset/",
    videoBase: "",
  });
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

// ---------------------------------------------------------------------------------------------

describe("constants", () => {
  it("hold the limits of replacement videos", () => {
    expect([MAX_PERSON_IMAGES, MAX_REPLACEMENT_SEGMENT_FRAMES, VIDEO_FPS]).toEqual([5, 360, 24]);
  });
});

describe("markTrack", () => {
  it.each([
    [{ track: 3, person: 2 }, 3],
    [{ person: 2 }, 2],
    [{}, 1],
    [{ track: 4 }, 4],
  ])("%o is on track %i", (mark, track) => {
    expect(markTrack(mark as Mark)).toBe(track);
  });
});

describe("assignReplacementRoles", () => {
  const box: Mark["box"] = [0.1, 0.1, 0.5, 0.5];
  const mark = (frame: number, fields: Partial<Mark> = {}): Mark => ({ frame, box, ...fields });
  const persons = (shots: ShotSelection[]) => shots.map((shot) => shot.marks.map((m) => m.person));

  it("hands people out by rotation, one shot after the other", () => {
    const shots = [100, 200, 300].map((end) => ({ end, marks: [mark(end - 50, { track: 1, automatic: true })] }));
    expect(persons(assignReplacementRoles(shots, 2))).toEqual([[1], [2], [1]]);
  });

  it("keeps the person of an assigned track, which still takes its turn", () => {
    const shots = [
      { end: 100, marks: [mark(10, { track: 1, automatic: true })] },
      { end: 200, marks: [mark(110, { track: 1, person: 2, automatic: false })] },
      { end: 300, marks: [mark(210, { track: 1, automatic: true })] },
    ];
    const out = assignReplacementRoles(shots, 2);
    expect(persons(out)).toEqual([[1], [2], [1]]);
    expect(out.map((shot) => shot.marks[0].automatic)).toEqual([true, false, true]);
  });

  it("treats no people as one: every automatic track gets person 1", () => {
    const shots = [{ end: 100, marks: [mark(1, { track: 1, automatic: true }), mark(2, { track: 2, automatic: true })] }];
    expect(persons(assignReplacementRoles(shots, 0))).toEqual([[1, 1]]);
  });

  it("takes the tracks of a shot in ascending order, whatever the order of the marks", () => {
    const shots = [
      {
        end: 100,
        marks: [mark(1, { track: 3, automatic: true }), mark(2, { track: 1, automatic: true }), mark(3, { track: 2, automatic: true })],
      },
    ];
    const out = assignReplacementRoles(shots, 3);
    expect(out[0].marks.map((m) => [m.track, m.person])).toEqual([
      [3, 3],
      [1, 1],
      [2, 2],
    ]);
  });

  it("lets a later assigned mark of a track win over an automatic first one, for every mark of the track", () => {
    const shots = [
      {
        end: 200,
        marks: [mark(1, { track: 1, person: 1, automatic: true }), mark(50, { track: 1, person: 3, automatic: false })],
      },
    ];
    const out = assignReplacementRoles(shots, 3);
    expect(out[0].marks.map((m) => [m.person, m.automatic])).toEqual([
      [3, false],
      [3, false],
    ]);
  });

  it("reads an absent flag as the default, and sets track on marks that had only a person", () => {
    const shots = [
      { end: 100, marks: [mark(1, { person: 2 })] },
      { end: 200, marks: [mark(101, { person: 2 })] },
    ];
    const assigned = assignReplacementRoles(shots, 2);
    expect(assigned.map((shot) => shot.marks[0])).toEqual([
      { frame: 1, box, track: 2, person: 2, automatic: false },
      { frame: 101, box, track: 2, person: 2, automatic: false },
    ]);
    const automatic = assignReplacementRoles(shots, 2, true);
    expect(persons(automatic)).toEqual([[1], [2]]);
    expect(shots[0].marks[0]).toEqual({ frame: 1, box, person: 2 });
  });

  it("keeps shots without marks and the ends of every shot", () => {
    const shots = [
      { end: 100, marks: [] },
      { end: 250, marks: [mark(120, { automatic: true })] },
    ];
    const out = assignReplacementRoles(shots, 2);
    expect(out.map((shot) => shot.end)).toEqual([100, 250]);
    expect(out[0].marks).toEqual([]);
    expect(out[1].marks[0].person).toBe(1);
  });
});

// ---------------------------------------------------------------------------------------------
// The plan table shared with the native draft check's test.

interface PlanCase {
  name: string;
  shots: { end: number; marked: boolean }[];
  plan: { start: number; end: number; generate: boolean; duration?: number }[];
}

const planTable = JSON.parse(readFileSync(resolve(import.meta.dirname, "../../tests/fixtures/replacement-plans.json"), "utf8")) as {
  cases: PlanCase[];
};

function shotsOf(entries: { end: number; marked: boolean }[]): ShotSelection[] {
  let start = 0;
  return entries.map(({ end, marked }) => {
    const shot = { end, marks: marked ? [{ frame: start, box: [0.1, 0.1, 0.5, 0.5] as Mark["box"] }] : [] };
    start = end;
    return shot;
  });
}

describe("planReplacementSegments", () => {
  it("has cases to read", () => {
    expect(planTable.cases.length).toBeGreaterThanOrEqual(10);
  });

  it.each(planTable.cases.map((c) => [c.name, c] as const))("%s", (_name, c) => {
    const plan = planReplacementSegments(shotsOf(c.shots));
    expect(plan).toEqual(c.plan.map(({ start, end, generate }) => ({ start, end, generate })));
    for (const segment of c.plan) {
      if (segment.generate) expect(replacementSegmentDuration(segment.end - segment.start)).toBe(segment.duration);
      else expect(segment.duration).toBeUndefined();
    }
  });

  it.each(planTable.cases.map((c) => [c.name, c] as const))("%s: windows of at most 360 frames, without gaps", (_name, c) => {
    const plan = planReplacementSegments(shotsOf(c.shots));
    let end = 0;
    for (const segment of plan) {
      expect(segment.start).toBe(end);
      expect(segment.end - segment.start).toBeGreaterThan(0);
      expect(segment.end - segment.start).toBeLessThanOrEqual(360);
      end = segment.end;
    }
    expect(end).toBe(c.shots[c.shots.length - 1].end);
  });

  it.each([
    ["no shots", [], []],
    ["a short video in one window", [{ end: 120, marked: true }], [{ start: 0, end: 120, generate: true }]],
    [
      "a video of exactly 360 frames",
      [
        { end: 200, marked: false },
        { end: 360, marked: false },
      ],
      [{ start: 0, end: 360, generate: false }],
    ],
  ])("%s", (_name, shots, plan) => {
    expect(planReplacementSegments(shotsOf(shots))).toEqual(plan);
  });
});

describe("replacementSegmentDuration", () => {
  it.each([
    [1, 5],
    [100, 5],
    [120, 5],
    [121, 6],
    [336, 14],
    [337, 15],
    [360, 15],
  ])("%i frames ask %i seconds", (frames, seconds) => {
    expect(replacementSegmentDuration(frames)).toBe(seconds);
  });
});

// ---------------------------------------------------------------------------------------------

describe("saveReplacementDraft", () => {
  it("sends two quick saves in the order of the calls, the second after the first failed", async () => {
    await signedIn();
    const first = deferred();
    const answers = [first.promise, Promise.resolve(json(200, null))];
    handlers["/invoke/save_replacement_project"] = () => answers.shift()!;

    const one = saveReplacementDraft("p1", { n: 1 });
    const two = saveReplacementDraft("p1", { n: 2 });
    const oneFailed = expect(one).rejects.toMatchObject({ message: "保存失败" });
    await flush();
    expect(calls("/invoke/save_replacement_project").map((call) => call.body?.draft)).toEqual([{ n: 1 }]);
    expect(waitForReplacementSave("p1")).toBe(two);

    first.settle(nativeFailure("保存失败"));
    await oneFailed;
    await two;
    expect(calls("/invoke/save_replacement_project").map((call) => call.body)).toEqual([
      { projectId: "p1", draft: { n: 1 }, workspaceSession: "ws-1" },
      { projectId: "p1", draft: { n: 2 }, workspaceSession: "ws-1" },
    ]);
    await flush();
    expect(waitForReplacementSave("p1")).toBeUndefined();
  });

  it("does not hold the saves of one project behind another's", async () => {
    await signedIn();
    const first = deferred();
    handlers["/invoke/save_replacement_project"] = (call) => (call.body?.projectId === "p1" ? first.promise : json(200, null));
    const one = saveReplacementDraft("p1", { n: 1 });
    await saveReplacementDraft("p2", { n: 2 });
    expect(calls("/invoke/save_replacement_project").map((call) => call.body?.projectId)).toEqual(["p1", "p2"]);
    first.settle(json(200, null));
    await one;
  });

  it("fails a save queued before the sign-in changed with cancelled, without sending it to the new workspace", async () => {
    await signedIn();
    const first = deferred();
    handlers["/invoke/save_replacement_project"] = () => first.promise;
    const one = saveReplacementDraft("p1", { n: 1 });
    const two = saveReplacementDraft("p1", { n: 2 });
    await flush();
    setTokens("access-2", "refresh-2");
    handlers["/invoke/open_workspace"] = () => json(200, { session_id: "ws-2", offer_import: false });
    await openLocalWorkspace("u-2", "13800000001");
    first.settle(json(200, null));
    await one.catch(() => undefined);
    await expect(two).rejects.toMatchObject({ code: "cancelled", message: "" });
    expect(calls("/invoke/save_replacement_project")).toHaveLength(1);
  });
});

describe("waitForReplacementProject", () => {
  it("waits for the tracked action, then for the save pending at that moment, ignoring both failures", async () => {
    await signedIn();
    const save = deferred();
    handlers["/invoke/save_replacement_project"] = () => save.promise;
    let failAction!: (error: unknown) => void;
    const action = trackReplacementAction(
      "p1",
      new Promise<void>((_, reject) => {
        failAction = reject;
      }),
    );
    action.catch(() => undefined);

    let done = false;
    const waiting = waitForReplacementProject("p1").then(() => {
      done = true;
    });
    const saving = saveReplacementDraft("p1", { n: 1 });
    saving.catch(() => undefined);
    failAction(new Error("action failed"));
    await flush();
    expect(done).toBe(false);

    save.settle(nativeFailure("保存失败"));
    await waiting;
    expect(done).toBe(true);
  });

  it("settles at once for a project with nothing running, and forgets an action once it settled", async () => {
    await expect(waitForReplacementProject("idle")).resolves.toBeUndefined();
    let finish!: () => void;
    const action = trackReplacementAction(
      "p1",
      new Promise<void>((resolve) => {
        finish = resolve;
      }),
    );
    let done = false;
    const waiting = waitForReplacementProject("p1").then(() => {
      done = true;
    });
    await flush();
    expect(done).toBe(false);
    finish();
    await action;
    await waiting;
    expect(done).toBe(true);
  });
});

// ---------------------------------------------------------------------------------------------

describe("legacy drafts", () => {
  it.each([
    [null, false],
    ["not json", false],
    ["null", false],
    ["[]", false],
    [JSON.stringify({ shots: [{}] }), false],
    [JSON.stringify({ clip: {}, shots: [{}] }), false],
    [JSON.stringify({ clip: { id: "" }, shots: [{}] }), false],
    [JSON.stringify({ clip: { id: "c1" } }), false],
    [JSON.stringify({ clip: { id: "c1" }, shots: [] }), false],
    [JSON.stringify({ clip: { id: "c1" }, shots: {} }), false],
    [JSON.stringify({ clip: { id: "c1" }, shots: [{ end: 10 }] }), true],
  ])("%s is adoptable: %s", (text, adoptable) => {
    expect(readLegacyDraft(text) !== null).toBe(adoptable);
  });

  it("answers null and keeps an entry that cannot be adopted, without a native call", async () => {
    await signedIn();
    localStorage.setItem(legacyDraftKey("u1"), JSON.stringify({ clip: { id: "c1" }, shots: [] }));
    expect(await adoptReplacementDraft("u1")).toBeNull();
    expect(await adoptReplacementDraft("u2")).toBeNull();
    expect(localStorage.getItem("vexa_video_replacement_u1")).not.toBeNull();
    expect(sent).toEqual([]);
  });

  it("adopts a stored draft into a project and removes the entry", async () => {
    await signedIn();
    const draft = { clip: { id: "c1" }, shots: [{ end: 10, marks: [] }] };
    localStorage.setItem("vexa_video_replacement_u1", JSON.stringify(draft));
    handlers["/invoke/adopt_replacement_draft"] = () => json(200, "project-7");
    expect(await adoptReplacementDraft("u1")).toBe("project-7");
    expect(calls("/invoke/adopt_replacement_draft")[0].body).toEqual({ draft, workspaceSession: "ws-1" });
    expect(localStorage.getItem("vexa_video_replacement_u1")).toBeNull();
    expect(await adoptReplacementDraft("u1")).toBeNull();
    expect(calls("/invoke/adopt_replacement_draft")).toHaveLength(1);
  });

  it("passes a failed adoption on and keeps the entry for the next try", async () => {
    await signedIn();
    const text = JSON.stringify({ clip: { id: "c1" }, shots: [{ end: 10 }] });
    localStorage.setItem(legacyDraftKey("u1"), text);
    handlers["/invoke/adopt_replacement_draft"] = () => nativeFailure("本地参考视频已丢失，请重新选择", "not_found");
    const failure = await adoptReplacementDraft("u1").catch((error: unknown) => error);
    expect(failure).toBeInstanceOf(ApiError);
    expect(failure).toMatchObject({ message: "本地参考视频已丢失，请重新选择", code: "not_found" });
    expect(localStorage.getItem(legacyDraftKey("u1"))).toBe(text);
  });
});

describe("downloadReplacementResult", () => {
  it("shares a running download between callers with the same arguments", async () => {
    await signedIn();
    const answer = deferred();
    handlers["/invoke/download_replacement_video"] = () => answer.promise.then((response) => response.clone());
    const one = downloadReplacementResult("c1", TASK_ID);
    const two = downloadReplacementResult("c1", TASK_ID, false);
    const other = downloadReplacementResult("c1", TASK_ID, true);
    expect(two).toBe(one);
    expect(other).not.toBe(one);
    await flush();
    expect(calls("/invoke/download_replacement_video").map((call) => call.body)).toEqual([
      { draftId: "c1", taskId: TASK_ID, matchSourceDuration: false, token: "access-1", refreshToken: "refresh-1", workspaceSession: "ws-1" },
      { draftId: "c1", taskId: TASK_ID, matchSourceDuration: true, token: "access-1", refreshToken: "refresh-1", workspaceSession: "ws-1" },
    ]);
    answer.settle(json(200, null));
    await Promise.all([one, other]);
  });

  it("downloads again once the earlier download ended, also after a failure", async () => {
    await signedIn();
    const answers = [nativeFailure("下载失败"), json(200, null)];
    handlers["/invoke/download_replacement_video"] = () => answers.shift()!;
    await expect(downloadReplacementResult("c1", TASK_ID)).rejects.toMatchObject({ message: "下载失败" });
    await flush();
    await expect(downloadReplacementResult("c1", TASK_ID)).resolves.toBeNull();
    expect(calls("/invoke/download_replacement_video")).toHaveLength(2);
  });
});

// ---------------------------------------------------------------------------------------------

describe("UUID texts", () => {
  it.each([
    [TASK_ID, TASK_ID],
    [TASK_ID.toUpperCase(), TASK_ID],
    ["{" + TASK_ID + "}", TASK_ID],
    [TASK_ID.replace(/-/g, ""), TASK_ID],
    ["urn:uuid:" + TASK_ID, TASK_ID],
    ["URN:UUID:" + TASK_ID.toUpperCase(), TASK_ID],
    ["", null],
    ["task-1", null],
    [TASK_ID.slice(1), null],
    [TASK_ID + "0", null],
    [TASK_ID.replace("3f", "3g"), null],
    [" " + TASK_ID, null],
    ["{" + TASK_ID.replace(/-/g, "") + "}", null],
    ["3f2a9c4e8b1d-4e6f-a0c2-5d7e9f1b3a64-", null],
  ])("%s", (text, normal) => {
    expect(normalizeUuid(text)).toBe(normal);
    expect(isUuidText(text)).toBe(normal !== null);
  });

  it("refuses what is not a text", () => {
    expect(isUuidText(42)).toBe(false);
    expect(isUuidText(null)).toBe(false);
  });
});

describe("readCloudTask", () => {
  it("keeps the id in lowercase hyphenated form, the status and a text error, and nothing else", () => {
    expect(readCloudTask({ id: TASK_ID.toUpperCase(), status: "queued", progress: 3 })).toEqual({
      id: TASK_ID,
      status: "queued",
    });
    expect(readCloudTask({ id: TASK_ID, status: "failed", error: "人物无法识别" })).toEqual({
      id: TASK_ID,
      status: "failed",
      error: "人物无法识别",
    });
    expect(readCloudTask({ id: TASK_ID, status: "completed", error: null })).toEqual({ id: TASK_ID, status: "completed" });
  });

  it.each([
    ["an id that is no UUID", { id: "task-1", status: "queued" }],
    ["a numeric id", { id: 7, status: "queued" }],
    ["no status", { id: TASK_ID }],
    ["a numeric status", { id: TASK_ID, status: 2 }],
    ["null", null],
    ["a list", [TASK_ID, "queued"]],
  ])("refuses %s", (_name, value) => {
    let failure: unknown;
    try {
      readCloudTask(value);
    } catch (error) {
      failure = error;
    }
    expect(failure).toBeInstanceOf(ApiError);
    expect(failure).toMatchObject({ status: 0, message: UNREADABLE_TASK_MESSAGE });
  });
});

describe("fetchTaskWithTimeout", () => {
  it("asks without cache and answers the read task; the paths percent-encode the ids", async () => {
    await signedIn();
    const path = replacementRequestPath("a/b c");
    expect(path).toBe("/videos/replacement/request/a%2Fb%20c");
    expect(cloudTaskPath(TASK_ID)).toBe("/videos/task/" + TASK_ID);
    handlers[path] = () => json(200, { id: TASK_ID.toUpperCase(), status: "queued", video_url: null });
    await expect(fetchTaskWithTimeout(path)).resolves.toEqual({ id: TASK_ID, status: "queued" });
    expect(calls(path)[0].cache).toBe("no-store");
  });

  it("passes the cloud's failures on, and refuses an unreadable answer", async () => {
    await signedIn();
    await expect(fetchTaskWithTimeout(replacementRequestPath(TASK_ID))).rejects.toMatchObject({ status: 404 });
    handlers[cloudTaskPath(TASK_ID)] = () => json(200, { id: "not-a-uuid", status: "queued" });
    await expect(fetchTaskWithTimeout(cloudTaskPath(TASK_ID))).rejects.toMatchObject({
      status: 0,
      message: UNREADABLE_TASK_MESSAGE,
    });
  });

  it("gives up after 20 s with status 408, aborting the request", async () => {
    await signedIn();
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const path = cloudTaskPath(TASK_ID);
    handlers[path] = (call) =>
      new Promise<Response>((_, reject) => {
        call.signal?.addEventListener("abort", () => reject(new DOMException("aborted", "AbortError")));
      });
    let outcome: unknown = "pending";
    const query = fetchTaskWithTimeout(path).catch((error: unknown) => {
      outcome = error;
    });
    await vi.advanceTimersByTimeAsync(19_999);
    expect(outcome).toBe("pending");
    expect(calls(path)[0].signal?.aborted).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    await query;
    expect(outcome).toBeInstanceOf(ApiError);
    expect(outcome).toMatchObject({ status: 408, message: TASK_QUERY_TIMEOUT_MESSAGE });
    expect(calls(path)[0].signal?.aborted).toBe(true);
  });

  it("leaves no timer behind once the answer came", async () => {
    await signedIn();
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    handlers[cloudTaskPath(TASK_ID)] = () => json(200, { id: TASK_ID, status: "completed" });
    await expect(fetchTaskWithTimeout(cloudTaskPath(TASK_ID))).resolves.toEqual({ id: TASK_ID, status: "completed" });
    expect(vi.getTimerCount()).toBe(0);
  });
});

// ---------------------------------------------------------------------------------------------

describe("prices", () => {
  const prices: ReplacementPrices = {
    table: [
      { seconds: 5, price: 50 },
      { seconds: 10, price: 100 },
    ],
    per_second: 12,
  };

  it("reads the account's prices afresh", async () => {
    await signedIn();
    handlers["/videos/replacement/prices"] = () => json(200, prices);
    await expect(loadReplacementPrices()).resolves.toEqual(prices);
    expect(calls("/videos/replacement/prices")[0].cache).toBe("no-store");
    handlers["/videos/replacement/prices"] = () => json(200, { table: [] });
    await expect(loadReplacementPrices()).resolves.toEqual({ table: [], per_second: null });
  });

  it.each([
    ["no table", { per_second: 10 }],
    ["a table that is no list", { table: {}, per_second: 10 }],
    ["a row without price", { table: [{ seconds: 5 }], per_second: 10 }],
    ["a negative price", { table: [{ seconds: 5, price: -1 }], per_second: 10 }],
    ["a fractional second", { table: [{ seconds: 5.5, price: 10 }], per_second: 10 }],
    ["a per-second price as text", { table: [], per_second: "10" }],
    ["a list", []],
  ])("refuses an answer with %s", async (_name, answer) => {
    await signedIn();
    handlers["/videos/replacement/prices"] = () => json(200, answer);
    await expect(loadReplacementPrices()).rejects.toMatchObject({ message: UNREADABLE_PRICES_MESSAGE });
  });

  it.each([
    ["a table entry", prices, 10, 100],
    ["the per-second price off the table", prices, 7, 84],
    ["the table before the per-second price", { table: [{ seconds: 7, price: 1 }], per_second: 12 }, 7, 1],
    ["a per-second price of 0", { table: [], per_second: 0 }, 7, null],
    ["no per-second price", { table: [{ seconds: 5, price: 50 }], per_second: null }, 7, null],
    ["no prices yet", null, 5, null],
  ])("%s", (_name, table, seconds, price) => {
    expect(priceFromTable(table, seconds)).toBe(price);
  });
});
