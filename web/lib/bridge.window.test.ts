// The bridge against the window host: a fake script message handler stands in for the web view.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { invoke, invokeBuiltin, isInsideApp, listen, mediaUrl, unlisten } from "./bridge.ts";

const posted: Array<Record<string, unknown>> = [];
const postMessage = vi.fn((message: string) => {
  posted.push(JSON.parse(message));
});

function settle(id: unknown, ok: boolean, payload: unknown) {
  window.__drawlarkSettle!(id as number, ok, payload);
}

function emit(name: string, payload: unknown) {
  window.__drawlarkEmit!(name, payload);
}

/** The outcome of a promise once it settled: ["ok", value] or ["err", reason]. */
function outcome<T>(promise: Promise<T>): Promise<[string, unknown]> {
  return promise.then(
    (value) => ["ok", value],
    (reason) => ["err", reason],
  );
}

beforeEach(() => {
  posted.length = 0;
  postMessage.mockClear();
  window.__DRAWLARK_HOST__ = Object.freeze({
    kind: "window",
    cloudApiBase: "http://127.0.0.1:9/api/v1",
    mediaBase: "vexa-asset://localhost/",
    videoBase: "http://127.0.0.1:4711/k3y/",
  });
  window.webkit = { messageHandlers: { drawlark: { postMessage } } };
});

afterEach(() => {
  delete window.__DRAWLARK_HOST__;
  delete window.webkit;
});

describe("window host commands", () => {
  it("posts {id, cmd, args} and resolves with the settled result", async () => {
    const ping = invoke("ping");
    const projects = invoke("list_projects", { workspaceSession: "s1", tab: "comic" });
    expect(posted).toHaveLength(2);
    expect(posted[0]).toMatchObject({ cmd: "ping", args: {} });
    expect(posted[1]).toMatchObject({ cmd: "list_projects", args: { workspaceSession: "s1", tab: "comic" } });
    expect(posted[0].id).not.toEqual(posted[1].id);

    settle(posted[1].id, true, [{ id: "p1" }]);
    settle(posted[0].id, true, "pong");
    await expect(ping).resolves.toBe("pong");
    await expect(projects).resolves.toEqual([{ id: "p1" }]);
  });

  it("matches answers to requests by id whatever their order and form", async () => {
    const calls = ["a", "b", "c", "d"].map((cmd) => outcome(invoke(cmd)));
    const ids = posted.map((message) => message.id);
    const appError = { message: "本地工作区已关闭", code: "cancelled" };
    settle(ids[2], false, "Command c not found");
    settle(ids[0], true, null);
    settle(ids[3], true, { nested: [1, 2] });
    settle(ids[1], false, appError);
    expect(await Promise.all(calls)).toEqual([
      ["ok", null],
      ["err", appError],
      ["err", "Command c not found"],
      ["ok", { nested: [1, 2] }],
    ]);
  });

  it("ignores answers for unknown or already settled ids", async () => {
    const call = invoke("ping");
    const id = posted[0].id;
    settle(9_999_999, true, "stray");
    settle(id, true, "pong");
    settle(id, false, "late duplicate");
    await expect(call).resolves.toBe("pong");
  });

  it.each([
    ["the handler is missing", () => delete window.webkit],
    [
      "posting throws",
      () => {
        postMessage.mockImplementationOnce(() => {
          throw new Error("handler gone");
        });
      },
    ],
  ])("rejects with a text when %s", async (_case, breakHost) => {
    breakHost();
    const [kind, reason] = await outcome(invoke("ping"));
    expect(kind).toBe("err");
    expect(typeof reason).toBe("string");
  });

  it("keeps the answer globals out of reach of page scripts", () => {
    const original = window.__drawlarkSettle;
    expect(Object.keys(window)).not.toContain("__drawlarkSettle");
    expect(Object.keys(window)).not.toContain("__drawlarkEmit");
    expect(() => {
      (window as unknown as Record<string, unknown>).__drawlarkSettle = () => {};
    }).toThrow(TypeError);
    expect(() => delete (window as unknown as Record<string, unknown>).__drawlarkEmit).toThrow(TypeError);
    expect(window.__drawlarkSettle).toBe(original);
  });

  it("tells that it runs inside the app", () => {
    expect(isInsideApp()).toBe(true);
  });
});

describe("window host events", () => {
  it("delivers emitted events to the listeners of that name until they stop", async () => {
    const progress: unknown[] = [];
    const other: unknown[] = [];
    const stop = await listen("video-replacement-progress-op1", (event) => progress.push(event));
    const stopOther = await listen("something-else", (event) => other.push(event.payload));

    emit("video-replacement-progress-op1", { stage: "depth", frames: 3, total: 9 });
    emit("video-replacement-progress-op2", { stage: "depth", frames: 1, total: 9 });
    stop();
    stop();
    emit("video-replacement-progress-op1", { stage: "encoding", frames: 9, total: 9 });

    expect(progress).toEqual([{ event: "video-replacement-progress-op1", payload: { stage: "depth", frames: 3, total: 9 } }]);
    expect(other).toEqual([]);
    stopOther();
  });

  it("keeps delivering to the other listeners when one throws", async () => {
    const seen: unknown[] = [];
    const consoleError = vi.spyOn(console, "error").mockImplementation(() => {});
    const stopBad = await listen("tick", () => {
      throw new Error("listener bug");
    });
    const stopGood = await listen("tick", (event) => seen.push(event.payload));
    emit("tick", 1);
    expect(seen).toEqual([1]);
    expect(consoleError).toHaveBeenCalledTimes(1);
    stopBad();
    stopGood();
    consoleError.mockRestore();
  });

  it("listens and stops through the event built-ins without asking the host", async () => {
    const seen: unknown[] = [];
    const id = await invokeBuiltin<number>("plugin:event|listen", {
      event: "tick",
      handler: (event: { payload: unknown }) => seen.push(event.payload),
    });
    emit("tick", 1);
    await expect(invokeBuiltin("plugin:event|unlisten", { event: "tick", eventId: id })).resolves.toBeNull();
    emit("tick", 2);
    expect(seen).toEqual([1]);
    expect(postMessage).not.toHaveBeenCalled();
  });

  it("stops a listener by event name and id", async () => {
    const seen: unknown[] = [];
    const id = await invokeBuiltin<number>("plugin:event|listen", {
      event: "tick",
      handler: (event: { payload: unknown }) => seen.push(event.payload),
    });
    unlisten("tick", id);
    emit("tick", 1);
    expect(seen).toEqual([]);
  });
});

describe("window host built-ins", () => {
  it.each(["plugin:updater|check", "plugin:updater|download_and_install", "plugin:process|restart"])(
    "forwards %s as {id, builtin, args}",
    async (name) => {
      const call = invokeBuiltin(name, { timeout: 30 });
      expect(posted).toEqual([{ id: expect.any(Number), builtin: name, args: { timeout: 30 } }]);
      settle(posted[0].id, true, { available: false });
      await expect(call).resolves.toEqual({ available: false });
    },
  );
});

describe("media URLs", () => {
  it.each([
    // [mediaBase, videoBase, name, url]
    [
      "vexa-asset://localhost/",
      "http://127.0.0.1:4711/k3y/",
      "s1_0123456789abcdef0123456789abcdef.png",
      "vexa-asset://localhost/s1_0123456789abcdef0123456789abcdef.png",
    ],
    [
      "vexa-asset://localhost/",
      "http://127.0.0.1:4711/k3y/",
      "s1_0123456789abcdef0123456789abcdef.mp4",
      "http://127.0.0.1:4711/k3y/s1_0123456789abcdef0123456789abcdef.mp4",
    ],
    ["vexa-asset://localhost/", "http://127.0.0.1:4711/k3y/", "s1_clip_result.mp4", "http://127.0.0.1:4711/k3y/s1_clip_result.mp4"],
    ["vexa-asset://localhost/", "http://127.0.0.1:4711/k3y/", "s1_clip_cover.jpg", "vexa-asset://localhost/s1_clip_cover.jpg"],
    ["vexa-asset://localhost/", "http://127.0.0.1:4711/k3y/", "s1_clip.mp4.jpg", "vexa-asset://localhost/s1_clip.mp4.jpg"],
    ["/vexa-asset/", "", "s1_clip_source.mp4", "/vexa-asset/s1_clip_source.mp4"],
    ["/vexa-asset/", "", "s1_a.webp", "/vexa-asset/s1_a.webp"],
    ["/vexa-asset/", "", "s1_a b?.png", "/vexa-asset/s1_a%20b%3F.png"],
  ])("%s | %s | %s → %s", (mediaBase, videoBase, name, url) => {
    window.__DRAWLARK_HOST__ = { kind: "window", cloudApiBase: "", mediaBase, videoBase };
    expect(mediaUrl(name)).toBe(url);
  });
});
