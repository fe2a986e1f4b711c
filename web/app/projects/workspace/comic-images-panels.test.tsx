// The comic image tab and the comic export tab inside the real workspace page, router, sign-in state
// and command client, with the commands answered in the headless host's wire form: the batch with
// its job card, its resumption and its polling; the card actions, serialised per card and usable
// during a batch; the history with the preview's choice; the upload size check; and the export
// with its veil, its saved path and a cancelled folder choice.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { LibraryHarness, Refusal, deferred } from "../../library-harness.tsx";
import { UPLOAD_TOO_LARGE } from "./comic-images-model.ts";
import { FIXTURE_TIME, shotView } from "./workspace-fixtures.ts";
import { JOB_POLL_MS, type Job, type ShotImageView, type ShotView } from "./workspace-types.ts";

const PROJECT = "p-1";

function key(n: number): string {
  return String(n).repeat(32).slice(0, 32) + ".png";
}

function shot(n: number, imageKey: string | null = null, count = imageKey ? 1 : 0): ShotView {
  return shotView({
    id: "s-" + n,
    project_id: PROJECT,
    index: n - 1,
    content: n === 3 ? "" : "第" + n + "镜",
    status: imageKey ? "generated" : "pending",
    selected_image_storage_key: imageKey,
    image_count: count,
  });
}

function image(id: string, n: number, selected: boolean): ShotImageView {
  return { id, shot_id: "s-1", storage_key: key(n), is_selected: selected, created_at: FIXTURE_TIME };
}

/**
 * The pages' view of where cards are, which happy-dom cannot lay out: every observed card comes near
 * the window at once, unless the test holds them back and reveals them itself.
 */
let holdBack = false;
const watched = new Map<Element, NearObserver>();

class NearObserver {
  constructor(private readonly callback: IntersectionObserverCallback) {}
  observe(target: Element): void {
    watched.set(target, this);
    if (!holdBack) queueMicrotask(() => this.tell(target));
  }
  unobserve(target: Element): void {
    watched.delete(target);
  }
  disconnect(): void {}
  takeRecords(): IntersectionObserverEntry[] {
    return [];
  }
  tell(target: Element): void {
    if (!watched.has(target)) return;
    const entry = { target, isIntersecting: true } as unknown as IntersectionObserverEntry;
    this.callback([entry], this as unknown as IntersectionObserver);
  }
}

async function reveal(target: Element): Promise<void> {
  await act(async () => watched.get(target)?.tell(target));
}

const page = new LibraryHarness();
let shots: ShotView[];

beforeEach(() => {
  page.setUp();
  page.calls = [];
  holdBack = false;
  vi.stubGlobal("IntersectionObserver", NearObserver);
  shots = [shot(1), shot(2), shot(3)];
  page.handlers = {
    get_project: () => ({ id: PROJECT, name: "夏日漫画", script: "", type: "comic", aspect_ratio: "1:1", style_id: null }),
    list_shots: () => shots,
    list_characters: () => [],
    list_styles: () => [],
    list_active_jobs: () => [],
  };
});

afterEach(async () => {
  vi.useRealTimers();
  await page.tearDown();
});

const q = <T extends Element>(selector: string) => page.container.querySelector<T>(selector);
const cards = () => Array.from(page.container.querySelectorAll<HTMLElement>(".comic-shot"));
const card = (n: number) => cards()[n - 1];
const text = (selector: string) => q(selector)?.textContent ?? null;
const exportButton = () => q<HTMLButtonElement>(".comic-export-button")!;
const preview = () => document.body.querySelector<HTMLElement>(".image-preview");

/** Opens the workspace and its tab `label`; the calls of the storyboard tab are left out. */
async function openTab(label: "生图工作台" | "导出", beforeOpening?: () => void): Promise<void> {
  // The batch's poll is driven by hand; every other timer runs as usual.
  vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
  await page.open("/projects/workspace?id=" + PROJECT);
  await page.settle();
  await page.until(() => page.named("list_styles").length === 1 && page.named("list_active_jobs").length === 1);
  await page.settle();
  page.calls = [];
  beforeOpening?.();
  await page.click(page.button(label));
  if (label === "生图工作台") await page.until(() => q(".comic-images-list") !== null || text(".comic-images-note") !== "加载中…");
}

/** Lets the batch's interval fire once. */
async function tick(): Promise<void> {
  await act(async () => vi.advanceTimersByTime(JOB_POLL_MS));
  await page.settle();
}

/** Chooses `file` in a card's hidden file input, as the file chooser does. */
async function choose(input: HTMLInputElement, file: File): Promise<void> {
  Object.defineProperty(input, "files", { value: [file], configurable: true });
  await act(async () => input.dispatchEvent(new Event("change", { bubbles: true })));
  await page.settle();
}

describe("opening the image tab", () => {
  it("lists the shots with their pills, badges and texts", async () => {
    shots = [shot(1, key(1)), shot(2), shot(3)];
    shots[1] = { ...shots[1], status: "replaced", selected_image_storage_key: key(2), image_count: 1 };
    await openTab("生图工作台");
    expect(page.named("list_shots")).toEqual([{ name: "list_shots", args: { projectId: PROJECT } }]);
    expect(page.named("list_active_jobs")).toEqual([{ name: "list_active_jobs", args: { projectId: PROJECT } }]);
    expect(text(".comic-images-heading")).toBe("分镜出图（3）");
    expect(cards().map((entry) => entry.querySelector(".comic-shot-badge")?.textContent)).toEqual(["1", "2", "3"]);
    // An upload is stored as replaced, and still reads as illustrated.
    expect(cards().map((entry) => entry.querySelector(".comic-shot-pill")?.textContent)).toEqual(["已出图", "已出图", "待生成"]);
    expect(card(3).querySelector(".comic-shot-content")?.textContent).toBe("（空内容）");
    expect(card(3).querySelector(".comic-shot-empty")?.textContent).toBe("待生成");
    const picture = card(1).querySelector("img")!;
    expect(picture.getAttribute("loading")).toBe("lazy");
    expect(picture.getAttribute("decoding")).toBe("async");
    expect(picture.getAttribute("src")).toContain(key(1));
    expect(page.button("重绘", card(3)).disabled).toBe(true);
    expect(page.button("历史（0）", card(3)).disabled).toBe(true);
    expect(page.button("历史（1）", card(1)).disabled).toBe(false);
    expect(text(".comic-images-footer")).toBe("登录后由平台生图");
    expect(q(".comic-job")).toBeNull();
  });

  it("asks for a card's picture only once the card comes near the window", async () => {
    shots = [shot(1, key(1)), shot(2, key(2))];
    holdBack = true;
    await openTab("生图工作台");
    expect(page.container.querySelectorAll(".comic-shot img")).toHaveLength(0);
    await reveal(card(2));
    expect(card(1).querySelector("img")).toBeNull();
    expect(card(2).querySelector("img")?.getAttribute("src")).toContain(key(2));
    // A card that came near keeps its picture and is watched no more.
    expect(watched.has(card(2))).toBe(false);
    expect(watched.has(card(1))).toBe(true);
  });

  it.each([
    ["an empty storyboard", () => [], []],
    [
      "a failed list",
      () => {
        throw new Refusal("数据库忙");
      },
      [],
    ],
  ])("shows the empty text for %s, without a toast", async (_label, answer) => {
    await openTab("生图工作台", () => {
      page.handlers.list_shots = answer;
    });
    expect(text(".comic-images-note")).toBe("还没有分镜，先到「脚本分镜」Tab 拆分脚本。");
    expect(page.button("批量生图").disabled).toBe(true);
    expect(page.toasts("error")).toEqual([]);
  });

  it("finds a running batch again: 生成中 0/0 until the first answer, then its progress", async () => {
    page.handlers.list_active_jobs = () => [
      { id: "split-1", type: "split", status: "running", total: 0, done: 0, failed: 0 },
      { id: "job-7", type: "batch_generate", status: "running", total: 3, done: 1, failed: 0 },
    ];
    page.handlers.get_job = () => ({ id: "job-7", type: "batch_generate", status: "running", total: 3, done: 2, failed: 0 });
    await openTab("生图工作台");
    await page.until(() => q(".comic-job") !== null);
    expect(text(".comic-job-title")).toBe("生成中 0/0");
    expect(text(".comic-job-percent")).toBe("0%");
    expect(page.button("批量生成中…").disabled).toBe(true);
    expect(page.named("get_job")).toEqual([]);

    await tick();
    expect(page.named("get_job")).toEqual([{ name: "get_job", args: { jobId: "job-7" } }]);
    expect(text(".comic-job-title")).toBe("生成中 2/3");
    expect(text(".comic-job-percent")).toBe("67%");
    expect(q<HTMLElement>(".comic-job-bar")!.style.width).toBe(`${(2 / 3) * 100}%`);
    // Card actions stay usable during the batch.
    expect(page.button("生成", card(1)).disabled).toBe(false);
  });
});

describe("the batch", () => {
  it("ends with two of five failed: 已完成 3/5 · 失败 2, 60%, and two card errors", async () => {
    shots = [1, 2, 3, 4, 5].map((n) => shot(n));
    page.handlers.generate_batch = () => ({ id: "job-1", type: "batch_generate", status: "pending", total: 5 });
    const answers: Job[] = [
      {
        id: "job-1",
        type: "batch_generate",
        status: "running",
        total: 5,
        done: 1,
        failed: 1,
        results: { "s-2": { status: "error", error: "内容违规" } },
      },
      {
        id: "job-1",
        type: "batch_generate",
        status: "done",
        total: 5,
        done: 3,
        failed: 2,
        results: {
          "s-1": { status: "ok" },
          "s-2": { status: "error", error: "内容违规" },
          "s-3": { status: "ok" },
          "s-4": { status: "error", error: "" },
          "s-5": { status: "ok" },
        },
      },
    ];
    page.handlers.get_job = () => answers.shift();
    await openTab("生图工作台");
    await page.click(page.button("批量生图"));
    expect(page.named("generate_batch")).toEqual([
      { name: "generate_batch", args: { projectId: PROJECT, body: { only_pending: true }, token: expect.any(String) } },
    ]);
    expect(text(".comic-job-title")).toBe("生成中 0/0");
    expect(page.button("批量生成中…").disabled).toBe(true);

    await tick();
    expect(text(".comic-job-title")).toBe("生成中 1/5· 失败 1");
    expect(text(".comic-job-subtitle")).toBe("批量生图任务进行中，请稍候");
    shots = shots.map((entry, index) => (index % 2 === 0 ? { ...entry, selected_image_storage_key: key(index + 1), image_count: 1 } : entry));
    await tick();
    expect(q(".comic-job-title span")?.textContent).toBe("已完成 3/5");
    expect(text(".comic-job-suffix")).toBe("· 失败 2");
    expect(text(".comic-job-subtitle")).toBe("批量生图任务部分失败，具体原因见下方分镜");
    expect(text(".comic-job-percent")).toBe("60%");
    expect(q<HTMLElement>(".comic-job-bar")!.style.width).toBe("60%");
    expect(q(".comic-job")!.className).toContain("comic-job-done");
    // The end reloads the list once; the new images show from that reload.
    expect(page.named("list_shots")).toHaveLength(2);
    expect(cards().map((entry) => entry.querySelector(".comic-shot-pill")?.textContent)).toEqual(["已出图", "待生成", "已出图", "待生成", "已出图"]);
    expect(cards().map((entry) => entry.querySelector(".comic-shot-error")?.textContent ?? null)).toEqual([
      null,
      "内容违规",
      null,
      "生成失败，请稍后重试",
      null,
    ]);
    expect(page.button("批量生图").disabled).toBe(false);
    // The poll has stopped.
    await tick();
    expect(page.named("get_job")).toHaveLength(2);

    // A new image for a failed shot takes its error away.
    page.handlers.generate_shot = () => image("new", 9, true);
    await page.click(page.button("生成", card(2)));
    expect(card(2).querySelector(".comic-shot-error")).toBeNull();
    expect(card(2).querySelector(".comic-shot-pill")?.textContent).toBe("已出图");
    expect(page.button("历史（1）", card(2)).disabled).toBe(false);
    expect(card(4).querySelector(".comic-shot-error")).not.toBeNull();
  });

  it("skips a tick while get_job is under way, so the end reloads and tells once", async () => {
    const answers = [deferred<Job>(), deferred<Job>()];
    let asked = 0;
    page.handlers.list_active_jobs = () => [{ id: "job-2", type: "batch_generate", status: "running", total: 2, done: 0, failed: 0 }];
    page.handlers.get_job = () => answers[asked++].promise;
    await openTab("生图工作台");
    await tick();
    await tick();
    await tick();
    expect(page.named("get_job")).toHaveLength(1);
    answers[0].resolve({ id: "job-2", type: "batch_generate", status: "failed", total: 2, done: 0, failed: 2 });
    await page.until(() => text(".comic-job-title") === "失败 2");
    await tick();
    expect(page.named("get_job")).toHaveLength(1);
    expect(page.named("list_shots")).toHaveLength(2);
    expect(text(".comic-job-percent")).toBe("0%");
    expect(q(".comic-job-suffix")).toBeNull();
    expect(page.button("批量生图").disabled).toBe(false);
  });

  it.each([
    ["a refused start", "generate_batch", "请先到「脚本分镜」选择项目画风"],
    ["a failed poll", "get_job", "任务不存在"],
  ])("after %s shows the message and frees the button", async (_label, failing, message) => {
    page.handlers.generate_batch = () => ({ id: "job-3" });
    page.handlers[failing] = () => {
      throw new Refusal(message);
    };
    await openTab("生图工作台");
    await page.click(page.button("批量生图"));
    if (failing === "get_job") await tick();
    await page.until(() => page.toasts("error").length === 1);
    expect(page.toasts("error")).toEqual([message]);
    expect(page.button("批量生图").disabled).toBe(false);
    expect(page.named("list_shots")).toHaveLength(failing === "get_job" ? 2 : 1);
  });

  it("drops the answers of a tab that was left", async () => {
    const answer = deferred<Job>();
    page.handlers.list_active_jobs = () => [{ id: "job-4", type: "batch_generate", status: "running", total: 1, done: 0, failed: 0 }];
    page.handlers.get_job = () => answer.promise;
    await openTab("生图工作台");
    await tick();
    await page.click(page.button("导出"));
    answer.resolve({ id: "job-4", type: "batch_generate", status: "done", total: 1, done: 1, failed: 0 });
    await page.settle();
    await tick();
    expect(page.named("get_job")).toHaveLength(1);
    expect(page.named("list_shots")).toHaveLength(1);
  });
});

describe("a shot card", () => {
  it("runs one action at a time, and other cards stay free meanwhile", async () => {
    shots = [shot(1, key(1)), shot(2)];
    const made = deferred<ShotImageView>();
    page.handlers.regenerate_shot = () => made.promise;
    await openTab("生图工作台");
    await page.click(page.button("重绘", card(1)));
    expect(page.named("regenerate_shot")).toEqual([{ name: "regenerate_shot", args: { shotId: "s-1", body: {}, token: expect.any(String) } }]);
    expect(card(1).querySelector(".comic-shot-veil")?.textContent).toBe("重绘中");
    expect(Array.from(card(1).querySelectorAll<HTMLButtonElement>(".comic-shot-actions button")).map((b) => [b.textContent, b.disabled])).toEqual([
      ["生成", true],
      ["重绘中…", true],
      ["上传替换", true],
      ["历史（1）", true],
    ]);
    expect(page.button("生成", card(2)).disabled).toBe(false);

    made.resolve(image("i-2", 7, true));
    await page.until(() => card(1).querySelector(".comic-shot-veil") === null);
    expect(card(1).querySelector("img")?.getAttribute("src")).toContain(key(7));
    expect(page.button("历史（2）", card(1)).disabled).toBe(false);
    expect(page.named("regenerate_shot")).toHaveLength(1);
  });

  it("shows a refused generation as a toast and frees the card", async () => {
    page.handlers.generate_shot = () => {
      throw new Refusal("请先到「脚本分镜」选择项目画风", "invalid_style");
    };
    await openTab("生图工作台");
    await page.click(page.button("生成", card(1)));
    expect(page.toasts("error")).toEqual(["请先到「脚本分镜」选择项目画风"]);
    expect(page.button("生成", card(1)).disabled).toBe(false);
    expect(card(1).querySelector(".comic-shot-pill")?.textContent).toBe("待生成");
  });

  it("refuses a file over 10 MB before reading it, and uploads the same smaller file twice", async () => {
    let stored = 0;
    page.handlers.upload_shot_image = () => image("up-" + ++stored, 4 + stored, true);
    await openTab("生图工作台");
    const input = card(2).querySelector<HTMLInputElement>("input[type=file]")!;
    expect(input.getAttribute("accept")).toBe("image/png,image/jpeg,image/webp");

    const large = new File([new Uint8Array(8)], "large.png", { type: "image/png" });
    Object.defineProperty(large, "size", { value: 10_485_761 });
    const read = vi.spyOn(large, "arrayBuffer");
    await choose(input, large);
    expect(page.toasts("error")).toEqual([UPLOAD_TOO_LARGE]);
    expect(read).not.toHaveBeenCalled();
    expect(page.named("upload_shot_image")).toEqual([]);

    const small = new File([new Uint8Array([0x89, 0x50, 0x4e, 0x47])], "小图.png", { type: "image/png" });
    await choose(input, small);
    await page.until(() => page.named("upload_shot_image").length === 1);
    expect(page.named("upload_shot_image")[0].args).toEqual({ shotId: "s-2", bytes: [0x89, 0x50, 0x4e, 0x47], filename: "小图.png" });
    await page.until(() => card(2).querySelector(".comic-shot-pill")?.textContent === "已出图");
    await choose(input, small);
    await page.until(() => page.named("upload_shot_image").length === 2);
    await page.until(() => page.buttons("历史（2）", card(2)).length === 1);
  });

  it("opens the history, previews it, and chooses another image", async () => {
    shots = [shot(1, key(1), 2), shot(2)];
    let history = [image("i-1", 1, true), image("i-2", 2, false)];
    page.handlers.list_shot_images = () => history;
    page.handlers.select_shot_image = (args) => {
      history = history.map((entry) => ({ ...entry, is_selected: entry.id === args.imageId }));
      return history.find((entry) => entry.is_selected);
    };
    await openTab("生图工作台");
    await page.click(page.button("历史（2）", card(1)));
    expect(page.named("list_shot_images")).toEqual([{ name: "list_shot_images", args: { shotId: "s-1" } }]);
    expect(card(1).querySelector(".comic-shot-history-title")?.textContent).toBe("抽卡历史（点击预览，可在大图中选用）");
    const thumbs = () => Array.from(card(1).querySelectorAll<HTMLButtonElement>(".comic-shot-thumb"));
    expect(thumbs().map((thumb) => thumb.getAttribute("aria-pressed"))).toEqual(["true", "false"]);
    expect(thumbs()[1].querySelector("img")?.getAttribute("loading")).toBe("lazy");

    await page.click(thumbs()[1]);
    await page.until(() => preview() !== null);
    expect(preview()!.querySelector("img")?.getAttribute("src")).toContain(key(2));
    expect(preview()!.textContent).toContain("2 / 2");
    await page.click(page.button("设为选用", preview()!));
    expect(page.named("select_shot_image")).toEqual([{ name: "select_shot_image", args: { shotId: "s-1", imageId: "i-2" } }]);
    await page.until(() => preview() === null);
    expect(thumbs().map((thumb) => thumb.getAttribute("aria-pressed"))).toEqual(["false", "true"]);
    expect(card(1).querySelector(".comic-shot-open img")?.getAttribute("src")).toContain(key(2));
    expect(page.buttons("历史（2）", card(1))).toHaveLength(1);

    // Closing the history asks nothing; the preview then shows the chosen image alone.
    await page.click(page.button("历史（2）", card(1)));
    expect(card(1).querySelector(".comic-shot-history")).toBeNull();
    expect(page.named("list_shot_images")).toHaveLength(1);
    await page.click(card(1).querySelector<HTMLButtonElement>(".comic-shot-open")!);
    await page.until(() => preview() !== null);
    expect(preview()!.querySelector("img")?.getAttribute("src")).toContain(key(2));
    expect(page.buttons("设为选用", preview()!)).toEqual([]);
  });

  it.each([
    ["one image", "offers no choice", [image("i-1", 1, true)]],
    ["no image", "reads 暂无", []],
  ])("with a history of %s %s", async (_label, _what, history) => {
    shots = [shot(1, history.length ? key(1) : null, 1)];
    page.handlers.list_shot_images = () => history;
    await openTab("生图工作台");
    await page.click(page.button("历史（1）", card(1)));
    if (history.length === 0) {
      expect(card(1).querySelector(".comic-shot-history-empty")?.textContent).toBe("暂无");
      return;
    }
    await page.click(card(1).querySelector<HTMLButtonElement>(".comic-shot-thumb")!);
    await page.until(() => preview() !== null);
    expect(page.buttons("设为选用", preview()!)).toEqual([]);
  });
});

describe("the export tab", () => {
  const exports = () => page.calls.filter((call) => call.name.startsWith("export_") || call.name === "save_export_file");

  it.each([
    ["ZIP 打包", "export_zip", { projectId: PROJECT }, "漫画.zip"],
    ["单列条漫", "export_comic_strip", { projectId: PROJECT, mode: "strip" }, "漫画.png"],
    ["双列阶梯", "export_comic_strip", { projectId: PROJECT, mode: "staircase" }, "漫画.png"],
  ])("with %s builds by %s, then saves into the chosen folder", async (template, command, args, filename) => {
    const saving = deferred<string | null>();
    page.handlers[command] = () => ({ filename, temp_path: "tmp-1" });
    page.handlers.save_export_file = () => saving.promise;
    await openTab("导出");
    expect(text(".comic-export-heading")).toBe("选择导出模板");
    const templates = () => Array.from(page.container.querySelectorAll<HTMLButtonElement>(".comic-export-template"));
    expect(templates().map((entry) => entry.getAttribute("aria-checked"))).toEqual(["true", "false", "false"]);
    await page.click(templates().find((entry) => entry.textContent?.includes(template))!);
    expect(templates().find((entry) => entry.getAttribute("aria-checked") === "true")?.textContent).toContain(template);

    await page.click(exportButton());
    await page.until(() => page.named("save_export_file").length === 1);
    expect(exports()).toEqual([
      { name: command, args },
      { name: "save_export_file", args: { filename, tempPath: "tmp-1" } },
    ]);
    const veil = document.body.querySelector(".comic-export-veil");
    expect(veil?.textContent).toBe("正在导出…准备好后请选择保存文件夹");
    expect(exportButton().textContent).toBe("导出中…");
    expect(exportButton().disabled).toBe(true);

    saving.resolve("/home/me/漫画/" + filename);
    await page.until(() => document.body.querySelector(".comic-export-veil") === null);
    expect(page.toasts("success")).toEqual(["已导出到：/home/me/漫画/" + filename]);
    expect(exportButton().textContent).toBe("导出");
    expect(exportButton().disabled).toBe(false);
  });

  it.each([
    ["a cancelled folder choice", [], 1, { build: () => ({ filename: "a.zip", temp_path: "t" }), save: () => null }],
    [
      "shots without images",
      ["没有可导出的分镜图"],
      0,
      {
        build: () => {
          throw new Refusal("没有可导出的分镜图", "no_images");
        },
        save: () => "/never",
      },
    ],
    [
      "a failed save",
      ["写入导出文件失败"],
      1,
      {
        build: () => ({ filename: "a.zip", temp_path: "t" }),
        save: () => {
          throw new Refusal("写入导出文件失败");
        },
      },
    ],
  ])("after %s shows %j", async (_label, errors, saves, answers) => {
    page.handlers.export_zip = answers.build;
    page.handlers.save_export_file = answers.save;
    await openTab("导出");
    await page.click(exportButton());
    await page.until(() => !exportButton().disabled);
    expect(page.named("save_export_file")).toHaveLength(saves);
    expect(page.toasts("error")).toEqual(errors);
    expect(page.toasts("success")).toEqual([]);
    expect(document.body.querySelector(".comic-export-veil")).toBeNull();
  });

  it("starts at ZIP 打包 on every visit", async () => {
    await openTab("导出");
    await page.click(Array.from(page.container.querySelectorAll<HTMLButtonElement>(".comic-export-template"))[2]);
    expect(page.container.querySelector(".comic-export-template[aria-checked=true]")?.textContent).toContain("双列阶梯");
    await page.click(page.button("生图工作台"));
    await page.click(page.button("导出"));
    const chosen = page.container.querySelector(".comic-export-template[aria-checked=true]");
    expect(chosen?.textContent).toContain("ZIP 打包");
  });
});
