// Owed writes against the headless host: fetch is the boundary, replaced by a fake that records
// each command and answers from a script; local storage is the page's own.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { dropWrite, oweWrite, persistOwedWrites, replayOwedWrites, resetOwedWritesForTests, settleWrite, type OwedWrite } from "./owed-writes.ts";

interface Call {
  command: string;
  args: Record<string, unknown>;
  keepalive: boolean;
}

let calls: Call[] = [];
/** The answer of the next commands, in order; a 200 with null once the list is empty. */
let answers: Array<() => Response> = [];

const fetchMock = vi.fn<typeof fetch>(async (url, init) => {
  calls.push({
    command: decodeURIComponent(String(url).slice("/invoke/".length)),
    args: JSON.parse(String(init?.body)) as Record<string, unknown>,
    keepalive: init?.keepalive === true,
  });
  return (answers.shift() ?? (() => new Response("null", { status: 200 })))();
});

const refusal = (code: string) => () => new Response(JSON.stringify({ message: "拒绝", code }), { status: 422 });
const unreachable = () => {
  throw new TypeError("Failed to fetch");
};

const shotWrite = (shotId: string, content: string): OwedWrite => ({ command: "update_shot", args: { shotId, body: { content } } });
const kept = (user: string) => JSON.parse(localStorage.getItem("drawlark_owed_writes:" + user) ?? "{}") as Record<string, OwedWrite>;
const settleFetches = () => new Promise((resolve) => setTimeout(resolve, 0));

beforeEach(() => {
  calls = [];
  answers = [];
  localStorage.clear();
  resetOwedWritesForTests();
  vi.stubGlobal("fetch", fetchMock);
  window.__DRAWLARK_HOST__ = Object.freeze({ kind: "headless", cloudApiBase: "", mediaBase: "/vexa-asset/", videoBase: "" });
});

afterEach(() => {
  vi.unstubAllGlobals();
  delete window.__DRAWLARK_HOST__;
});

describe("owed writes kept across page loads", () => {
  it("keeps the latest owed text per key until the write of exactly that text answers", async () => {
    await replayOwedWrites("u1", "s1");
    oweWrite("shot:a", shotWrite("a", "一"));
    oweWrite("shot:a", shotWrite("a", "一二"));
    oweWrite("shot:b", shotWrite("b", "乙"));
    persistOwedWrites();
    expect(kept("u1")).toEqual({ "shot:a": shotWrite("a", "一二"), "shot:b": shotWrite("b", "乙") });

    // A write of older text answering does not settle newer text; the matching one does.
    settleWrite("shot:a", shotWrite("a", "一"));
    settleWrite("shot:b", shotWrite("b", "乙"));
    dropWrite("shot:missing");
    persistOwedWrites();
    expect(kept("u1")).toEqual({ "shot:a": shotWrite("a", "一二") });
    dropWrite("shot:a");
    persistOwedWrites();
    expect(localStorage.getItem("drawlark_owed_writes:u1")).toBeNull();
  });

  it("writes what the last page left on the next opening, under the new session, before answering", async () => {
    localStorage.setItem(
      "drawlark_owed_writes:u1",
      JSON.stringify({
        "shot:a": shotWrite("a", "一"),
        "project:p": { command: "update_project", args: { projectId: "p", body: { name: "名", script: "本", aspect_ratio: "1:1" } } },
        "shot:gone": shotWrite("gone", "删了"),
        "shot:later": shotWrite("later", "稍后"),
        broken: { command: 3 },
      }),
    );
    localStorage.setItem("drawlark_owed_writes:u2", JSON.stringify({ "shot:x": shotWrite("x", "别人的") }));
    // The deleted shot is refused for good; the host cannot be reached for the last one.
    answers = [() => new Response("{}"), () => new Response("{}"), refusal("not_found"), unreachable];
    await replayOwedWrites("u1", "s2");
    expect(calls).toEqual([
      { command: "update_shot", args: { shotId: "a", body: { content: "一" }, workspaceSession: "s2" }, keepalive: false },
      {
        command: "update_project",
        args: { projectId: "p", body: { name: "名", script: "本", aspect_ratio: "1:1" }, workspaceSession: "s2" },
        keepalive: false,
      },
      { command: "update_shot", args: { shotId: "gone", body: { content: "删了" }, workspaceSession: "s2" }, keepalive: false },
      { command: "update_shot", args: { shotId: "later", body: { content: "稍后" }, workspaceSession: "s2" }, keepalive: false },
    ]);
    // What could not be written stays for the next time; another account's text is not touched.
    expect(kept("u1")).toEqual({ "shot:later": shotWrite("later", "稍后") });
    expect(kept("u2")).toEqual({ "shot:x": shotWrite("x", "别人的") });
  });

  it.each([
    ["pagehide", () => window.dispatchEvent(new Event("pagehide"))],
    [
      "visibilitychange to hidden",
      () => {
        Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "hidden" });
        document.dispatchEvent(new Event("visibilitychange"));
      },
    ],
  ])("on %s keeps everything owed at once and sends it with keepalive requests", async (_name, leave) => {
    await replayOwedWrites("u1", "s1");
    oweWrite("shot:a", shotWrite("a", "一"));
    oweWrite("shot:b", shotWrite("b", "乙"));
    // The closed session refuses the second: it stays kept for the next opening.
    answers = [() => new Response("{}"), refusal("cancelled")];
    leave();
    expect(kept("u1")).toEqual({ "shot:a": shotWrite("a", "一"), "shot:b": shotWrite("b", "乙") });
    expect(calls.map((call) => [call.args.shotId, call.args.workspaceSession, call.keepalive])).toEqual([
      ["a", "s1", true],
      ["b", "s1", true],
    ]);
    await settleFetches();
    persistOwedWrites();
    expect(kept("u1")).toEqual({ "shot:b": shotWrite("b", "乙") });
    Reflect.deleteProperty(document, "visibilityState");
  });
});
