// The bridge in a plain browser (no host configuration) and the refusal of built-ins that pages may
// not call, which never reaches any host.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { invoke, invokeBuiltin, isInsideApp, listen, mediaUrl } from "./bridge.ts";

const fetchMock = vi.fn<typeof fetch>();
const postMessage = vi.fn();

beforeEach(() => {
  fetchMock.mockReset();
  postMessage.mockReset();
  vi.stubGlobal("fetch", fetchMock);
  window.webkit = { messageHandlers: { drawlark: { postMessage } } };
});

afterEach(() => {
  vi.unstubAllGlobals();
  delete window.__DRAWLARK_HOST__;
  delete window.webkit;
});

describe("outside the app", () => {
  it("reaches no host", async () => {
    expect(isInsideApp()).toBe(false);
    await expect(invoke("ping")).rejects.toEqual(expect.any(String));
    await expect(listen("tick", () => {})).rejects.toEqual(expect.any(String));
    await expect(invokeBuiltin("plugin:updater|check")).rejects.toEqual(expect.any(String));
    expect(mediaUrl("s1_0123456789abcdef0123456789abcdef.png")).toBeNull();
    expect(fetchMock).not.toHaveBeenCalled();
    expect(postMessage).not.toHaveBeenCalled();
  });
});

describe("built-ins the pages may not call", () => {
  const refused = [
    "plugin:window|set_title",
    "plugin:window|set_size",
    "plugin:window|close",
    "plugin:window|hide",
    "plugin:window|create",
    "plugin:webview|create_webview_window",
    "plugin:dialog|open",
    "plugin:dialog|save",
    "plugin:opener|open_url",
    "plugin:log|log",
    "plugin:event|emit",
    "plugin:updater|install",
    "plugin:process|exit",
    "plugin:updater|check ",
    "PLUGIN:UPDATER|CHECK",
    "ping",
    "",
  ];
  const hosts = [
    ["window", { kind: "window", cloudApiBase: "", mediaBase: "vexa-asset://localhost/", videoBase: "" }],
    ["headless", { kind: "headless", cloudApiBase: "", mediaBase: "/vexa-asset/", videoBase: "" }],
    ["no", undefined],
  ] as const;

  it.each(hosts.flatMap(([host, config]) => refused.map((name) => [name, host, config] as const)))(
    "refuses %j in the %s host",
    async (name, _host, config) => {
      if (config) window.__DRAWLARK_HOST__ = config;
      await expect(invokeBuiltin(name, {})).rejects.toBe("Command " + name + " not allowed by ACL");
      expect(fetchMock).not.toHaveBeenCalled();
      expect(postMessage).not.toHaveBeenCalled();
    },
  );
});
