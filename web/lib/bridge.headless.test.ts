// The bridge against the headless host: fetch and EventSource are the boundary, replaced by fakes.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { invoke, invokeBuiltin, listen, mediaUrl } from "./bridge.ts";

const fetchMock = vi.fn<typeof fetch>();

/** A stand-in for the browser's EventSource that the test opens and feeds by hand. */
class FakeEventSource extends EventTarget {
  static instances: FakeEventSource[] = [];
  closed = false;
  constructor(readonly url: string) {
    super();
    FakeEventSource.instances.push(this);
  }
  open() {
    this.dispatchEvent(new Event("open"));
  }
  fail() {
    this.dispatchEvent(new Event("error"));
  }
  send(name: string, data: string) {
    this.dispatchEvent(new MessageEvent(name, { data }));
  }
  close() {
    this.closed = true;
  }
}

function answer(status: number, body: string) {
  fetchMock.mockResolvedValueOnce(new Response(body, { status }));
}

function outcome<T>(promise: Promise<T>): Promise<[string, unknown]> {
  return promise.then(
    (value) => ["ok", value],
    (reason) => ["err", reason],
  );
}

/** Whether a promise has settled after the pending microtasks ran. */
async function hasSettled(promise: Promise<unknown>): Promise<boolean> {
  let settled = false;
  promise.then(
    () => (settled = true),
    () => (settled = true),
  );
  for (let i = 0; i < 10; i++) await Promise.resolve();
  return settled;
}

beforeEach(() => {
  fetchMock.mockReset();
  FakeEventSource.instances = [];
  vi.stubGlobal("fetch", fetchMock);
  vi.stubGlobal("EventSource", FakeEventSource);
  window.__DRAWLARK_HOST__ = Object.freeze({
    kind: "headless",
    cloudApiBase: "http://127.0.0.1:9/api/v1",
    mediaBase: "/vexa-asset/",
    videoBase: "",
  });
});

afterEach(() => {
  vi.unstubAllGlobals();
  delete window.__DRAWLARK_HOST__;
});

describe("headless host commands", () => {
  it.each([
    ["ping", undefined, "/invoke/ping", "{}"],
    ["get_job", { workspaceSession: "s1", jobId: "j1" }, "/invoke/get_job", '{"workspaceSession":"s1","jobId":"j1"}'],
    ["odd name/?", {}, "/invoke/odd%20name%2F%3F", "{}"],
  ])("sends %s as a POST of its arguments", async (cmd, args, url, body) => {
    answer(200, "null");
    await invoke(cmd, args);
    expect(fetchMock).toHaveBeenCalledTimes(1);
    const [calledUrl, init] = fetchMock.mock.calls[0];
    expect(calledUrl).toBe(url);
    expect(init).toMatchObject({ method: "POST", body, credentials: "same-origin" });
    expect(new Headers(init?.headers).get("Content-Type")).toBe("application/json");
  });

  it.each([
    // [status, body, outcome]
    [200, '"pong"', ["ok", "pong"]],
    [200, "null", ["ok", null]],
    [200, '{"id":"p1","shots":[]}', ["ok", { id: "p1", shots: [] }]],
    [422, '{"message":"本地工作区已关闭","code":"cancelled"}', ["err", { message: "本地工作区已关闭", code: "cancelled" }]],
    [422, "not json", ["err", "not json"]],
    [400, "invalid args `token` for command `open_workspace`", ["err", "invalid args `token` for command `open_workspace`"]],
    [404, "Command nope not found", ["err", "Command nope not found"]],
    [403, "forbidden", ["err", "forbidden"]],
    [500, "internal error", ["err", "internal error"]],
  ])("answer %i %s", async (status, body, expected) => {
    answer(status, body);
    expect(await outcome(invoke("cmd"))).toEqual(expected);
  });

  it.each([
    ["an unreadable success body", () => answer(200, "{broken")],
    ["an unreachable host", () => fetchMock.mockRejectedValueOnce(new TypeError("Failed to fetch"))],
  ])("rejects with a text for %s", async (_case, arrange) => {
    arrange();
    const [kind, reason] = await outcome(invoke("ping"));
    expect(kind).toBe("err");
    expect(typeof reason).toBe("string");
  });

  it.each(["plugin:updater|check", "plugin:updater|download_and_install", "plugin:process|restart"])(
    "refuses %s without asking the host",
    async (name) => {
      await expect(invokeBuiltin(name, {})).rejects.toBe(`Command ${name} not allowed by ACL`);
      expect(fetchMock).not.toHaveBeenCalled();
    },
  );

  it("hands a raw answer over as its bytes, and a JSON answer of numbers as JSON", async () => {
    const jpeg = new Uint8Array([0xff, 0xd8, 0x00, 0x7b, 0xff, 0xd9]);
    fetchMock.mockResolvedValueOnce(new Response(jpeg, { status: 200, headers: { "Content-Type": "application/octet-stream" } }));
    const bytes = await invoke<Uint8Array>("replacement_frame", { draftId: "d", frame: 0 });
    expect(bytes).toBeInstanceOf(Uint8Array);
    expect(Array.from(bytes)).toEqual(Array.from(jpeg));

    fetchMock.mockResolvedValueOnce(new Response("[255,216]", { status: 200, headers: { "Content-Type": "application/json" } }));
    expect(await invoke("cmd")).toEqual([255, 216]);
  });

  it("gives media URLs under the media address, videos included when there is no video address", () => {
    expect(mediaUrl("s1_0123456789abcdef0123456789abcdef.mp4")).toBe("/vexa-asset/s1_0123456789abcdef0123456789abcdef.mp4");
  });
});

describe("headless host events", () => {
  it("opens one shared stream with the first listener and counts it registered once open", async () => {
    expect(FakeEventSource.instances).toHaveLength(0);
    const first = listen("a", () => {});
    expect(FakeEventSource.instances).toHaveLength(1);
    expect(FakeEventSource.instances[0].url).toBe("/events");
    expect(await hasSettled(first)).toBe(false);
    FakeEventSource.instances[0].open();
    const stopA = await first;
    const stopB = await listen("b", () => {});
    expect(FakeEventSource.instances).toHaveLength(1);
    stopA();
    stopB();
  });

  it("also counts a listener registered when the stream fails to open (it retries by itself)", async () => {
    const pending = listen("a", () => {});
    FakeEventSource.instances[0].fail();
    const stop = await pending;
    expect(FakeEventSource.instances[0].closed).toBe(false);
    stop();
  });

  it("delivers named events with JSON payloads, text as it came", async () => {
    const received: unknown[] = [];
    const pending = Promise.all([
      listen("video-replacement-progress-op1", (event) => received.push(event)),
      listen("notice", (event) => received.push(event)),
    ]);
    const source = FakeEventSource.instances[0];
    source.open();
    const stops = await pending;
    source.send("video-replacement-progress-op1", '{"stage":"tracking","frames":4,"total":10}');
    source.send("notice", "plain words");
    source.send("unheard", "{}");
    expect(received).toEqual([
      { event: "video-replacement-progress-op1", payload: { stage: "tracking", frames: 4, total: 10 } },
      { event: "notice", payload: "plain words" },
    ]);
    stops.forEach((stop) => stop());
  });

  it("delivers each event once to each listener, also with several listeners of one name", async () => {
    const counts = [0, 0];
    const pending = listen("tick", () => counts[0]++);
    FakeEventSource.instances[0].open();
    const stopFirst = await pending;
    const stopSecond = await listen("tick", () => counts[1]++);
    FakeEventSource.instances[0].send("tick", "1");
    stopFirst();
    FakeEventSource.instances[0].send("tick", "2");
    expect(counts).toEqual([1, 2]);
    stopSecond();
  });

  it("closes the stream with the last listener and opens a new one for the next", async () => {
    const pendingA = listen("a", () => {});
    FakeEventSource.instances[0].open();
    const stopA = await pendingA;
    const stopB = await listen("b", () => {});
    stopA();
    expect(FakeEventSource.instances[0].closed).toBe(false);
    stopB();
    expect(FakeEventSource.instances[0].closed).toBe(true);

    const seen: unknown[] = [];
    const pendingC = listen("a", (event) => seen.push(event.payload));
    expect(FakeEventSource.instances).toHaveLength(2);
    FakeEventSource.instances[1].open();
    const stopC = await pendingC;
    FakeEventSource.instances[1].send("a", "7");
    expect(seen).toEqual([7]);
    stopC();
  });
});
