// The replacement page against the real router, sign-in state and command client, with the commands
// answered in the headless host's wire form: the entry without id, loading and its failure, the
// import, saving and its failure, and the marking editor's frame images, boxes and shot actions.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { LibraryHarness, Refusal, USER } from "../../library-harness.tsx";
import type { ImportedClip, ProjectDraft, ReplacementProject } from "../../../lib/replace-types.ts";
import { getSnapshot } from "../../../lib/toast.ts";
import { frameBytes } from "./ShotMarkEditor.tsx";

const CLIP: ImportedClip = {
  id: "5b3c0d2e-1f4a-4b6c-8d7e-9f0a1b2c3d4e",
  name: "街头.mp4",
  frames: 200,
  width: 1280,
  height: 720,
  cuts: [0, 48, 130],
};

/** The bytes of a tiny JPEG header; the page only wraps them, it never decodes them here. */
const JPEG = [0xff, 0xd8, 0xff, 0xe0, 0, 16, 0x4a, 0x46, 0x49, 0x46];

const page = new LibraryHarness();
let project: ReplacementProject;
let saved: ProjectDraft[];

beforeEach(() => {
  page.setUp();
  page.calls = [];
  saved = [];
  project = { name: "街头换人", draft: null, sourceAvailable: true };
  page.handlers = {
    get_replacement_project: () => project,
    save_replacement_project: (args) => {
      saved.push(args.draft as ProjectDraft);
      project = { ...project, draft: args.draft as ProjectDraft };
      return null;
    },
    replacement_frame: () => JPEG,
    list_projects: () => [],
  };
  // The picture area is 640 × 360 at the window's top left corner.
  vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockReturnValue({
    left: 0,
    top: 0,
    width: 640,
    height: 360,
    right: 640,
    bottom: 360,
    x: 0,
    y: 0,
    toJSON: () => ({}),
  } as DOMRect);
});

afterEach(async () => {
  vi.restoreAllMocks();
  await page.tearDown();
});

const q = <T extends Element>(selector: string) => page.container.querySelector<T>(selector);
const text = () => page.container.textContent ?? "";
const alerts = () => Array.from(page.container.querySelectorAll('[role="alert"]')).map((node) => node.textContent);

/** Waits past the editor's debounce of the frame image. */
async function waitForFrame(): Promise<void> {
  await act(async () => new Promise((resolve) => setTimeout(resolve, 120)));
  await page.settle();
}

async function openProject(): Promise<void> {
  await page.open("/projects/video-replacement?id=p-1");
  await page.until(() => text().includes("参考视频") || page.buttons("重新读取项目").length > 0);
}

function pointer(type: string, target: Element, x: number, y: number): void {
  target.dispatchEvent(new PointerEvent(type, { bubbles: true, cancelable: true, clientX: x, clientY: y, button: 0, pointerId: 1 }));
}

async function drag(x0: number, y0: number, x1: number, y1: number): Promise<void> {
  const picture = q(".shot-editor-picture")!;
  await act(async () => pointer("pointerdown", picture, x0, y0));
  await act(async () => pointer("pointermove", picture, (x0 + x1) / 2, (y0 + y1) / 2));
  await act(async () => pointer("pointerup", picture, x1, y1));
  await page.settle();
}

describe("entry", () => {
  it("opens the project a legacy draft was adopted into", async () => {
    localStorage.setItem("vexa_video_replacement_" + USER.id, JSON.stringify({ clip: CLIP, shots: [{ end: 200, marks: [] }] }));
    page.handlers.adopt_replacement_draft = () => "p-9";
    await page.open("/projects/video-replacement");
    await page.until(() => page.named("get_replacement_project").length === 1);
    expect(page.named("get_replacement_project")[0].args).toEqual({ projectId: "p-9" });
    expect(localStorage.getItem("vexa_video_replacement_" + USER.id)).toBeNull();
  });

  it.each([
    { name: "without a legacy draft", legacy: null },
    { name: "when the adoption fails", legacy: JSON.stringify({ clip: CLIP, shots: [{ end: 200, marks: [] }] }) },
  ])("goes to the replacement projects $name", async ({ legacy }) => {
    if (legacy !== null) localStorage.setItem("vexa_video_replacement_" + USER.id, legacy);
    page.handlers.adopt_replacement_draft = () => {
      throw new Refusal("无法导入旧草稿");
    };
    await page.open("/projects/video-replacement");
    await page.until(() => page.named("list_projects").length > 0);
    expect(page.named("get_replacement_project")).toEqual([]);
  });
});

describe("loading", () => {
  it("shows a project without a video, with the import button", async () => {
    await openProject();
    expect(q("h1")!.textContent).toBe("街头换人");
    expect(text()).toContain("选择至少 5 秒的 MP4 或 MOV 视频");
    expect(page.button("选择视频").disabled).toBe(false);
  });

  it("tells a lost source without a draft", async () => {
    project.sourceAvailable = false;
    await openProject();
    expect(text()).toContain("本地参考视频已丢失，请重新选择。");
  });

  it("shows a failed load and reads the project again", async () => {
    let fail = true;
    page.handlers.get_replacement_project = () => {
      if (fail) throw new Refusal("项目不存在", "not_found");
      return project;
    };
    await openProject();
    expect(q("h1")!.textContent).toBe("视频换人");
    expect(alerts()).toContain("项目不存在");
    fail = false;
    await page.click(page.button("重新读取项目"));
    await page.until(() => text().includes("选择至少 5 秒的 MP4 或 MOV 视频"));
    expect(alerts()).toEqual([]);
    expect(page.named("get_replacement_project")).toHaveLength(2);
  });
});

describe("import", () => {
  it("changes nothing when the file dialog is closed", async () => {
    page.handlers.import_replacement_video = () => null;
    await openProject();
    await page.click(page.button("选择视频"));
    await page.until(() => page.named("import_replacement_video").length === 1);
    expect(page.named("import_replacement_video")[0].args).toEqual({});
    expect(saved).toEqual([]);
    expect(text()).toContain("选择至少 5 秒的 MP4 或 MOV 视频");
  });

  it("saves a new draft with a shot per cut and shows the editor", async () => {
    page.handlers.import_replacement_video = () => CLIP;
    await openProject();
    await page.click(page.button("选择视频"));
    await page.until(() => saved.length === 1);
    expect(saved[0]).toEqual({
      clip: CLIP,
      shots: [
        { end: 48, marks: [] },
        { end: 130, marks: [] },
        { end: 200, marks: [] },
      ],
      people: [],
      duration: 8,
    });
    await page.until(() => q(".shot-editor") !== null);
    expect(text()).toContain("街头.mp4 · 8.3 秒");
    expect(text()).toContain("已标记 0/3 镜");
    const chips = page.container.querySelectorAll('[aria-label="参考视频镜头"] button');
    expect(Array.from(chips).map((chip) => chip.textContent)).toEqual(["镜头 1", "镜头 2", "镜头 3"]);
  });

  it("discards the imported clip when its project is gone", async () => {
    page.handlers.import_replacement_video = () => CLIP;
    page.handlers.save_replacement_project = () => {
      throw new Refusal("项目不存在", "not_found");
    };
    page.handlers.discard_replacement_draft = () => null;
    await openProject();
    await page.click(page.button("选择视频"));
    await page.until(() => alerts().includes("项目不存在"));
    expect(page.named("discard_replacement_draft").map((call) => call.args)).toEqual([{ draftId: CLIP.id }]);
  });

  it("asks before another video replaces marked work, and imports only when confirmed", async () => {
    const marked: ProjectDraft = {
      clip: CLIP,
      shots: [{ end: 200, marks: [{ frame: 3, person: 1, track: 1, automatic: true, box: [0.1, 0.1, 0.4, 0.6] }] }],
      people: [],
      duration: 8,
    };
    project = { ...project, draft: marked };
    const other = { ...CLIP, id: "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9", cuts: [0] };
    page.handlers.import_replacement_video = () => other;
    await openProject();
    await page.click(page.button("更换视频"));
    expect(getSnapshot().confirm).toMatchObject({
      title: "更换视频",
      message: "更换后当前视频的标记、角色和成片将被清除，确定更换？",
      confirmText: "更换视频",
      cancelText: "取消",
      danger: true,
    });
    await page.answerConfirm(false);
    expect(page.named("import_replacement_video")).toEqual([]);
    expect(saved).toEqual([]);

    await page.click(page.button("更换视频"));
    await page.answerConfirm(true);
    await page.until(() => saved.length === 1);
    expect(saved[0]).toEqual({ clip: other, shots: [{ end: 200, marks: [] }], people: [], duration: 8 });
  });

  it("shows the native refusal of a file", async () => {
    page.handlers.import_replacement_video = () => {
      throw new Refusal("参考视频时长至少为 5 秒", "invalid_video");
    };
    await openProject();
    await page.click(page.button("选择视频"));
    await page.until(() => alerts().includes("参考视频时长至少为 5 秒"));
    expect(saved).toEqual([]);
  });
});

describe("marking", () => {
  beforeEach(() => {
    project.draft = {
      clip: CLIP,
      shots: [
        { end: 48, marks: [] },
        { end: 130, marks: [] },
        { end: 200, marks: [] },
      ],
      people: [],
      depthVersion: "d-1",
      duration: 8,
    };
  });

  it("shows the frame's bytes as an image and saves a drawn box", async () => {
    await openProject();
    await waitForFrame();
    const image = q<HTMLImageElement>(".shot-editor-picture img")!;
    expect(image.getAttribute("alt")).toBe("第 1 个镜头，0.0 秒");
    expect(image.src).toMatch(/^blob:/);
    expect(page.named("replacement_frame").map((call) => call.args)).toEqual([{ draftId: CLIP.id, frame: 0 }]);

    await drag(64, 36, 320, 288);
    await page.until(() => saved.length === 1);
    // The box is in fractions of the picture; roles were handed out and the preview dropped.
    expect(saved[0].depthVersion).toBeUndefined();
    expect(saved[0].shots[0].marks).toEqual([{ frame: 0, box: [0.1, 0.1, 0.5, 0.8], track: 1, person: 1, automatic: true }]);
    expect(text()).toContain("已标记 1/3 镜");
    expect(q(".shot-editor-box-label")!.textContent).toBe("已框选");

    // A box smaller than 1 % of the picture is ignored.
    await drag(100, 100, 103, 200);
    expect(saved).toHaveLength(1);
  });

  it("never shows a frame image whose object URL was released", async () => {
    const released = new Set<string>();
    const revoke = vi.spyOn(URL, "revokeObjectURL").mockImplementation((url: string) => void released.add(url));
    try {
      await openProject();
      await waitForFrame();
      const first = q<HTMLImageElement>(".shot-editor-picture img")!.src;
      const slider = q<HTMLInputElement>('input[aria-label="选择视频画面"]')!;
      // Away from frame 0 and back before any newer image came: the first image's URL is gone.
      await page.type(slider, "30");
      await page.type(slider, "0");
      expect(released.has(first)).toBe(true);
      const shown = q<HTMLImageElement>(".shot-editor-picture img");
      expect(shown === null || !released.has(shown.src)).toBe(true);
      await waitForFrame();
      const again = q<HTMLImageElement>(".shot-editor-picture img")!;
      expect(released.has(again.src)).toBe(false);
    } finally {
      revoke.mockRestore();
    }
  });

  it("shows a frame that cannot be read, and draws nothing on it", async () => {
    page.handlers.replacement_frame = () => {
      throw new Refusal("无法读取视频帧");
    };
    await openProject();
    await waitForFrame();
    expect(text()).toContain("无法读取该画面，请选择其它帧");
    await drag(64, 36, 320, 288);
    expect(saved).toEqual([]);
  });

  it("splits a shot at the current frame and merges it back", async () => {
    await openProject();
    await page.click(page.button("镜头 2"));
    expect(page.button("从此帧分镜").disabled).toBe(true);
    const slider = q<HTMLInputElement>('input[aria-label="选择视频画面"]')!;
    await page.type(slider, "100");
    await page.settle();
    await page.click(page.button("从此帧分镜"));
    await page.until(() => saved.length === 1);
    expect(saved[0].shots.map((shot) => shot.end)).toEqual([48, 100, 130, 200]);
    await page.until(() => page.buttons("镜头 4").length === 1);
    expect(page.button("镜头 3").getAttribute("aria-pressed")).toBe("true");
    await page.click(page.button("与上一镜合并"));
    await page.until(() => saved.length === 2);
    expect(saved[1].shots.map((shot) => shot.end)).toEqual([48, 130, 200]);
  });

  it("keeps the shot chips in step with the saved boxes: the marked sign and the frame a chip jumps to", async () => {
    await openProject();
    const slider = q<HTMLInputElement>('input[aria-label="选择视频画面"]')!;
    const chip = (label: string) => page.button(label, q('[aria-label="参考视频镜头"]')!);
    const marked = () => ["镜头 1", "镜头 2", "镜头 3"].map((label) => chip(label).querySelector('[aria-label="已标记"]') !== null);
    const goTo = async (frame: number) => {
      await page.type(slider, String(frame));
      await waitForFrame();
    };
    /** Moves within shot 2 (frames 48 to 129), then takes its chip: the frame the chip jumped to. */
    const chipJump = async () => {
      await goTo(120);
      await page.click(chip("镜头 2"));
      expect(chip("镜头 2").getAttribute("aria-pressed")).toBe("true");
      return Number(slider.value);
    };
    const clearHere = async (count: number) => {
      await page.click(page.button("清除此帧标记"));
      await page.until(() => saved.length === count);
    };

    expect(marked()).toEqual([false, false, false]);
    expect(await chipJump()).toBe(48);
    await goTo(100);
    await drag(64, 36, 320, 288);
    await page.until(() => saved.length === 1);
    expect(marked()).toEqual([false, true, false]);
    expect(await chipJump()).toBe(100);
    // A box on an earlier frame of the shot is its first mark now: the chip follows it.
    await goTo(60);
    await drag(64, 36, 320, 288);
    await page.until(() => saved.length === 2);
    expect(saved[1].shots[1].marks.map((mark) => mark.frame)).toEqual([60, 100]);
    expect(await chipJump()).toBe(60);
    // Clearing that frame gives the chip back the later mark, clearing that one the shot's start.
    await clearHere(3);
    expect(await chipJump()).toBe(100);
    await clearHere(4);
    expect(marked()).toEqual([false, false, false]);
    expect(await chipJump()).toBe(48);
  });

  it("keeps a failed save on screen and saves it again", async () => {
    let fail = true;
    page.handlers.save_replacement_project = (args) => {
      if (fail) throw new Refusal("磁盘已满");
      saved.push(args.draft as ProjectDraft);
      return null;
    };
    await openProject();
    await waitForFrame();
    await drag(64, 36, 320, 288);
    await page.until(() => text().includes("项目有改动尚未保存。"));
    // The edit stays shown; the import is locked until the draft is saved.
    expect(text()).toContain("已标记 1/3 镜");
    expect(page.button("更换视频").disabled).toBe(true);
    fail = false;
    await page.click(page.button("重试保存"));
    await page.until(() => !text().includes("项目有改动尚未保存。"));
    expect(saved).toHaveLength(1);
    expect(saved[0].shots[0].marks).toHaveLength(1);
    expect(page.button("更换视频").disabled).toBe(false);
  });
});

describe("frame bytes", () => {
  it.each([
    { name: "a byte buffer", answer: new Uint8Array(JPEG) },
    { name: "a list of byte values", answer: JPEG },
    { name: "an array buffer", answer: new Uint8Array(JPEG).buffer },
  ])("reads $name", ({ answer }) => {
    expect(Array.from(frameBytes(answer))).toEqual(JPEG);
  });

  it("refuses anything else", () => {
    expect(() => frameBytes({ bytes: JPEG })).toThrow();
  });
});
