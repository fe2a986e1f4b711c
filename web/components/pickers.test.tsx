// The pickers rendered on their own: the style dialog's choices and failures, the voice dialog's
// filters, shared catalogue load and samples, and the reference input's refusals and ordering.
import { act, useState } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { ApiError, resetClientForTests } from "../lib/api.ts";
import { dismissToast, getSnapshot } from "../lib/toast.ts";
import { ReferenceImageInput } from "./ReferenceImageInput.tsx";
import { StylePicker, type StyleItem } from "./StylePicker.tsx";
import { VoicePicker } from "./VoicePicker.tsx";
import type { ReferenceSource } from "./reference-images.ts";
import { useVoiceCatalog, type Voice } from "./voice-catalog.ts";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const CLOUD = "http://127.0.0.1:9/api/v1";
const VOICES: Voice[] = [
  { id: "m1", name: "沉稳男声", category: "普通话", gender: "男声", audio_path: "/voices/m1/sample.wav" },
  { id: "f1", name: "粤语女声", category: "其它", gender: "女声", audio_path: "/voices/f1/sample.wav" },
  { id: "f2", name: "方言女声", category: "其它", gender: "女声", audio_path: "/voices/f2/sample.wav" },
];
const STYLES: StyleItem[] = [
  { id: "s1", name: "水彩", type: "system", preview_storage_key: "" },
  { id: "s2", name: "我的油画", type: "custom", preview_storage_key: "" },
];

let container: HTMLElement;
let root: Root;
let voiceRequests = 0;
let releaseVoices: () => void = () => {};

beforeEach(() => {
  resetClientForTests();
  for (const toast of getSnapshot().toasts) dismissToast(toast.id);
  localStorage.clear();
  window.__DRAWLARK_HOST__ = Object.freeze({ kind: "headless", cloudApiBase: CLOUD, mediaBase: "/vexa-asset/", videoBase: "" });
  voiceRequests = 0;
  vi.stubGlobal(
    "fetch",
    vi.fn(async () => {
      voiceRequests += 1;
      await new Promise<void>((resolve) => (releaseVoices = resolve));
      return new Response(JSON.stringify(VOICES), { status: 200, headers: { "Content-Type": "application/json" } });
    }),
  );
  container = document.createElement("div");
  document.body.append(container);
  root = createRoot(container);
});

afterEach(async () => {
  await act(async () => root.unmount());
  container.remove();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
  delete window.__DRAWLARK_HOST__;
});

const settle = () => act(async () => new Promise((resolve) => setTimeout(resolve, 0)));
const buttons = (label: string) =>
  Array.from(document.body.querySelectorAll("button")).filter(
    (button) => button.getAttribute("aria-label") === label || button.textContent?.trim() === label,
  );
const click = async (label: string) => {
  const [button] = buttons(label);
  expect(button, label).toBeTruthy();
  await act(async () => button.click());
  await settle();
};

describe("StylePicker", () => {
  function Owner({ onChange }: { onChange(id: string): Promise<unknown> }) {
    const [value, setValue] = useState("gone");
    return (
      <StylePicker
        value={value}
        styles={STYLES}
        onChange={async (id) => {
          await onChange(id);
          setValue(id);
        }}
      />
    );
  }

  it("reads 请选择画风 for a style not offered, keeps the dialog open with the failure, closes on success", async () => {
    let fail: unknown = new ApiError(0, "画风不存在", "invalid_style");
    await act(async () => root.render(<Owner onChange={async () => (fail === undefined ? undefined : Promise.reject(fail))} />));
    await click("画风，请选择画风");
    expect(buttons("已选择水彩")).toHaveLength(0);
    expect(document.body.textContent).toContain("预设");

    await click("选择水彩");
    expect(document.querySelector("[role=alert]")?.textContent).toBe("画风不存在");
    fail = new Error("boom");
    await click("选择水彩");
    expect(document.querySelector("[role=alert]")?.textContent).toBe("保存画风失败，请重试");
    fail = undefined;
    await click("选择我的油画");
    expect(document.querySelector("dialog")).toBeNull();
    expect(buttons("画风，我的油画")).toHaveLength(1);
  });

  it("shows 暂无可用画风 without styles", async () => {
    await act(async () => root.render(<StylePicker value="" styles={[]} onChange={async () => {}} />));
    await click("画风，请选择画风");
    expect(document.body.textContent).toContain("暂无可用画风");
    expect(document.querySelector(".picker-list")).toBeNull();
  });
});

describe("VoicePicker", () => {
  function Owner({ initial }: { initial: string | null }) {
    const catalog = useVoiceCatalog(false);
    const [value, setValue] = useState<string | null>(initial);
    return <VoicePicker label="参考音色" value={value} catalog={catalog} onChange={async (id) => setValue(id)} />;
  }

  it("one load at a time; opens on the chosen voice's filters; a sample toggles; clearing chooses null", async () => {
    const play = vi.spyOn(HTMLMediaElement.prototype, "play").mockImplementation(() => Promise.resolve());
    const pause = vi.spyOn(HTMLMediaElement.prototype, "pause").mockImplementation(() => {});
    await act(async () => root.render(<Owner initial="f2" />));
    expect(buttons("参考音色，已选择")).toHaveLength(1);
    await click("参考音色，已选择");
    expect(document.body.textContent).toContain("正在加载音色…");
    // Closing and opening again while the load is in flight sends no second request.
    await click("关闭");
    await click("参考音色，已选择");
    expect(voiceRequests).toBe(1);
    await act(async () => releaseVoices());
    await settle();
    // Opened again on a loaded catalogue: the chosen voice's filters.
    await click("关闭");
    await click("参考音色，方言女声");
    await act(async () => releaseVoices());
    await settle();
    expect(voiceRequests).toBe(2);

    const pressed = Array.from(document.querySelectorAll("[aria-pressed=true]"), (node) => node.textContent);
    expect(pressed).toEqual(["其它", "女声"]);
    expect(buttons("已选择")).toHaveLength(1);

    await click("试听粤语女声");
    expect(play).toHaveBeenCalledTimes(1);
    expect(document.querySelector("audio")?.getAttribute("src")).toBe(CLOUD + "/voices/f1/sample.wav");
    await click("暂停粤语女声");
    expect(play).toHaveBeenCalledTimes(1);
    expect(pause).toHaveBeenCalled();
    expect(buttons("试听粤语女声")).toHaveLength(1);

    await click("清除选择");
    expect(document.querySelector("dialog")).toBeNull();
    expect(buttons("参考音色，未选择")).toHaveLength(1);
  });

  it("a sample that cannot start shows the sample failure and marks no voice playing", async () => {
    vi.spyOn(HTMLMediaElement.prototype, "play").mockImplementation(() => Promise.reject(new Error("NotAllowed")));
    vi.spyOn(HTMLMediaElement.prototype, "pause").mockImplementation(() => {});
    await act(async () => root.render(<Owner initial={null} />));
    await click("参考音色，未选择");
    await act(async () => releaseVoices());
    await settle();
    await click("试听沉稳男声");
    expect(document.querySelector("[role=alert]")?.textContent).toBe("音色试听失败，请刷新音色列表后重试");
    expect(buttons("暂停沉稳男声")).toHaveLength(0);
  });
});

describe("ReferenceImageInput", () => {
  function Owner({ initial, clothing }: { initial: ReferenceSource[]; clothing?: boolean }) {
    const [sources, setSources] = useState(initial);
    return (
      <>
        <ReferenceImageInput sources={sources} onChange={setSources} clothing={clothing} />
        <output>{sources.map((source) => (typeof source === "string" ? source : source.name)).join(",")}</output>
      </>
    );
  }

  const choose = async (files: File[]) => {
    const input = container.querySelector<HTMLInputElement>("input[type=file]")!;
    Object.defineProperty(input, "files", { value: files, configurable: true });
    await act(async () => input.dispatchEvent(new Event("change", { bubbles: true })));
    await settle();
  };
  const shown = () => container.querySelector("output")?.textContent;
  const toasts = () => getSnapshot().toasts.map((toast) => toast.message);

  it("refuses too many and wrong files with a toast, adds accepted ones, and reorders", async () => {
    vi.spyOn(URL, "createObjectURL").mockReturnValue("blob:x");
    vi.spyOn(URL, "revokeObjectURL").mockImplementation(() => {});
    await act(async () => root.render(<Owner initial={["a", "b"]} clothing />));
    expect(container.textContent).toContain("服饰参考图（可选，2 / 3）");
    const png = (name: string) => new File([new Uint8Array(2)], name, { type: "image/png" });

    await choose([png("c.png"), png("d.png")]);
    expect(toasts()).toEqual(["最多上传 3 张服饰参考图"]);
    expect(shown()).toBe("a,b");

    await choose([new File([new Uint8Array(2)], "x.gif", { type: "image/gif" })]);
    expect(toasts()).toEqual(["最多上传 3 张服饰参考图", "请选择单张不超过 10 MB 的 JPG、PNG 或 WebP 图片"]);

    await choose([png("c.png")]);
    expect(shown()).toBe("a,b,c.png");
    expect(buttons("添加服饰参考图")[0].disabled).toBe(true);

    await click("将参考图 3 设为主参考");
    expect(shown()).toBe("c.png,a,b");
    await click("移除参考图 2");
    expect(shown()).toBe("c.png,b");
    expect(container.querySelectorAll(".reference-badge")).toHaveLength(1);
  });
});
