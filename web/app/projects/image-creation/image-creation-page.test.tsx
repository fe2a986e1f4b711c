// The image creation page against the real router, sign-in state and command client, with the
// commands answered in the headless host's wire form: what generating, a reference change, a stale
// reference version, a failed load and an export send and show, and an operation that outlives the
// page being waited for when the page is opened again.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { LibraryHarness, Refusal, USER, deferred } from "../../library-harness.tsx";
import { IMAGE_PROJECT_UPDATED } from "../projects-model.ts";
import { AUTOSAVE_DELAY_MS, type ImageProjectDetail, type ImageProjectOutput } from "./image-creation-model.ts";

const PNG_URL = "data:image/png;base64,iVBORw0KGgo=";

function output(n: number): ImageProjectOutput {
  return {
    id: "out-" + n,
    storage_key: String(n).repeat(32).slice(0, 32) + ".png",
    prompt: "第" + n + "张",
    aspect_ratio: "1:1",
    created_at: "2026-01-0" + n + "T00:00:00Z",
  };
}

const page = new LibraryHarness();
let detail: ImageProjectDetail;
let updates = 0;
const countUpdate = () => (updates += 1);

beforeEach(() => {
  page.setUp();
  page.calls = [];
  updates = 0;
  window.addEventListener(IMAGE_PROJECT_UPDATED, countUpdate);
  detail = {
    draft: { name: "夏日海报", prompt: "海边的灯塔", aspect_ratio: "1:1" },
    references: { sources: [], version: "v1" },
    outputs: [],
    busy: false,
  };
  page.handlers = {
    get_image_project: () => detail,
    save_image_project: () => null,
    list_projects: () => [
      { id: "p-1", name: "夏日海报", script: "", status: "draft", type: "image", shot_count: 0, updated_at: "2026-01-01T00:00:00Z" },
    ],
  };
});

afterEach(async () => {
  vi.restoreAllMocks();
  window.removeEventListener(IMAGE_PROJECT_UPDATED, countUpdate);
  await page.tearDown();
});

const q = <T extends Element>(selector: string) => page.container.querySelector<T>(selector);
const nameField = () => q<HTMLInputElement>(".image-creation-form input[type=text]")!;
const promptField = () => q<HTMLTextAreaElement>(".image-creation-prompt")!;
const submit = () => q<HTMLButtonElement>(".image-creation-form button[type=submit]")!;
const alerts = () => Array.from(page.container.querySelectorAll('[role="alert"]')).map((node) => node.textContent);

async function openEditor(): Promise<void> {
  await page.open("/projects/image-creation?id=p-1");
  await page.until(() => q(".image-creation-form") !== null);
}

describe("generating", () => {
  it("saves an edit made just before first, then generates with it and shows the output first", async () => {
    detail.outputs = [output(1)];
    page.handlers.generate_project_image = () => output(2);
    await openEditor();
    expect(page.named("get_image_project")).toEqual([{ name: "get_image_project", args: { projectId: "p-1" } }]);

    await page.type(promptField(), "雨夜的街角");
    await page.click(submit());
    await page.until(() => page.named("generate_project_image").length === 1);
    const sent = page.calls.filter((call) => call.name !== "get_image_project");
    expect(sent.map((call) => call.name)).toEqual(["save_image_project", "generate_project_image"]);
    const draft = { name: "夏日海报", prompt: "雨夜的街角", aspect_ratio: "1:1" };
    expect(sent[0].args).toEqual({ projectId: "p-1", draft });
    expect(sent[1].args).toEqual({ projectId: "p-1", draft, referenceVersion: "v1", token: expect.any(String) });

    await page.until(() => q(".image-creation-main img")?.getAttribute("alt") === "第2张");
    const thumbs = Array.from(page.container.querySelectorAll(".image-creation-history button"));
    expect(thumbs.map((thumb) => thumb.getAttribute("aria-label"))).toEqual(["查看生成结果 2", "查看生成结果 1"]);
    expect(thumbs[0].getAttribute("aria-pressed")).toBe("true");
    // The draft save and the generation each told the other pages.
    expect(updates).toBe(2);
    // The edit was saved once: nothing is left to save when the page is left.
    await page.click(page.card(".back-link")!);
    expect(page.named("save_image_project")).toHaveLength(1);
  });

  it("saves an edit when the page is left before the autosave ran", async () => {
    await openEditor();
    // The autosave timer never fires here: only leaving can save the edit.
    const realSetTimeout = globalThis.setTimeout;
    vi.spyOn(globalThis, "setTimeout").mockImplementation(((handler: () => void, delay?: number) =>
      delay === AUTOSAVE_DELAY_MS ? realSetTimeout(() => {}, 0) : realSetTimeout(handler, delay)) as typeof setTimeout);
    await page.type(nameField(), "离开后仍保存");
    expect(page.named("save_image_project")).toEqual([]);
    await page.click(page.card(".back-link")!);
    await page.until(() => page.named("save_image_project").length === 1);
    expect(page.named("save_image_project")[0].args.draft).toEqual({
      name: "离开后仍保存",
      prompt: "海边的灯塔",
      aspect_ratio: "1:1",
    });
    await page.until(() => updates === 1);
  });

  it.each([
    ["the page is hidden", () => document.dispatchEvent(new Event("visibilitychange")), "hidden"],
    ["the page goes away", () => window.dispatchEvent(new Event("pagehide")), "visible"],
  ])("sends and keeps an edit not saved yet when %s, and nothing once it is saved", async (_when, leave, visibility) => {
    Object.defineProperty(document, "visibilityState", { configurable: true, get: () => visibility });
    try {
      await openEditor();
      const realSetTimeout = globalThis.setTimeout;
      const autosaves: Array<() => void> = [];
      vi.spyOn(globalThis, "setTimeout").mockImplementation(((handler: () => void, delay?: number) => {
        if (delay !== AUTOSAVE_DELAY_MS) return realSetTimeout(handler, delay);
        autosaves.push(handler);
        return realSetTimeout(() => {}, 0);
      }) as typeof setTimeout);
      await page.type(promptField(), "雨夜的街角");
      expect(page.named("save_image_project")).toEqual([]);

      leave();
      const draft = { name: "夏日海报", prompt: "雨夜的街角", aspect_ratio: "1:1" };
      await page.until(() => page.named("save_image_project").length === 1);
      expect(page.named("save_image_project")[0].args).toEqual({ projectId: "p-1", draft });
      // Kept as well, for a next page should the request not outlive this one.
      expect(JSON.parse(localStorage.getItem("drawlark_owed_writes:" + USER.id) ?? "{}")).toEqual({
        "image-project:p-1": { command: "save_image_project", args: { projectId: "p-1", draft } },
      });

      // Once a save of that draft has answered, nothing is owed any more.
      await page.until(() => localStorage.getItem("drawlark_owed_writes:" + USER.id) === null);
      autosaves.forEach((save) => save());
      await page.until(() => page.named("save_image_project").length === 2);
      leave();
      await new Promise((resolve) => realSetTimeout(resolve, 0));
      expect(page.named("save_image_project")).toHaveLength(2);
    } finally {
      Reflect.deleteProperty(document, "visibilityState");
    }
  });

  it("owes nothing for a draft that may not be saved", async () => {
    await openEditor();
    await page.type(nameField(), "   ");
    window.dispatchEvent(new Event("pagehide"));
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(page.named("save_image_project")).toEqual([]);
    expect(localStorage.getItem("drawlark_owed_writes:" + USER.id)).toBeNull();
  });

  it("refuses a prompt over 8000 code points and never saves it", async () => {
    await openEditor();
    await page.type(promptField(), "海".repeat(8001));
    expect(alerts()).toContain("生图指令最多支持 8000 字。");
    expect(submit().disabled).toBe(true);
    await page.type(promptField(), "😀".repeat(8000));
    expect(alerts()).not.toContain("生图指令最多支持 8000 字。");
    expect(submit().disabled).toBe(false);
    await page.type(nameField(), "  ");
    expect(submit().disabled).toBe(true);
    await page.click(page.card(".back-link")!);
    expect(page.named("save_image_project")).toEqual([]);
  });

  it("shows a stale reference version, loads the project again and uses the new version next", async () => {
    page.handlers.generate_project_image = () => {
      throw new Refusal("参考图已更新，请核对后重试", "stale_image_references");
    };
    await openEditor();
    detail = { ...detail, references: { sources: [PNG_URL], version: "v2" } };
    await page.click(submit());
    await page.until(() => alerts().includes("参考图已更新，请核对后重试"));
    await page.until(() => page.named("get_image_project").length === 2);
    await page.until(() => page.container.querySelectorAll(".reference-tile").length === 1);

    page.handlers.generate_project_image = () => output(1);
    await page.click(submit());
    await page.until(() => page.named("generate_project_image").length === 2);
    expect(page.named("generate_project_image")[1].args.referenceVersion).toBe("v2");
    await page.until(() => q(".image-creation-main") !== null);
    expect(alerts()).toEqual([]);
  });
});

describe("references", () => {
  it("saves a changed list with the loaded version, and reloads after a stale refusal", async () => {
    detail.references = { sources: [PNG_URL, PNG_URL + "A"], version: "v1" };
    page.handlers.save_image_project_references = (args) => ({ sources: args.sources, version: "v2" });
    await openEditor();
    await page.click(page.button("移除参考图 1"));
    await page.until(() => page.named("save_image_project_references").length === 1);
    expect(page.named("save_image_project_references")[0].args).toEqual({
      projectId: "p-1",
      sources: [PNG_URL + "A"],
      referenceVersion: "v1",
    });
    await page.until(() => page.container.querySelectorAll(".reference-tile").length === 1);
    expect(updates).toBe(1);

    page.handlers.save_image_project_references = () => {
      throw new Refusal("参考图已更新，请核对后重试", "stale_image_references");
    };
    detail = { ...detail, references: { sources: [PNG_URL, PNG_URL + "B", PNG_URL + "C"], version: "v3" } };
    await page.click(page.button("移除参考图 1"));
    await page.until(() => page.toasts("error").includes("参考图已更新，请核对后重试"));
    expect(page.named("save_image_project_references")[1].args.referenceVersion).toBe("v2");
    await page.until(() => page.container.querySelectorAll(".reference-tile").length === 3);
    expect(page.container.textContent).not.toContain("正在保存参考图…");
  });
});

describe("loading", () => {
  it("shows a failed load as the error card, and loads again on 重试", async () => {
    page.handlers.get_image_project = () => {
      throw new Refusal("图片项目不存在", "not_found");
    };
    await page.open("/projects/image-creation?id=p-1");
    await page.until(() => q(".image-creation-error") !== null);
    expect(alerts()).toEqual(["图片项目不存在"]);
    expect(q("main h1")?.textContent).toBe("图片创作");
    expect(q(".image-creation-form")).toBeNull();

    page.handlers.get_image_project = () => detail;
    await page.click(page.button("重试"));
    await page.until(() => q(".image-creation-form") !== null);
    expect(nameField().value).toBe("夏日海报");
  });

  it("waits for a generation started before the page was left, showing it as busy, then shows its image", async () => {
    const running = deferred<ImageProjectOutput>();
    page.handlers.generate_project_image = () => running.promise;
    await openEditor();
    await page.click(submit());
    await page.until(() => page.named("generate_project_image").length === 1);

    await page.click(page.card(".back-link")!);
    await page.until(() => q(".project-card") !== null);
    await page.click(q<HTMLElement>(".project-card")!);
    await page.until(() => q(".image-creation-form") !== null);
    await page.until(() => submit().textContent === "正在处理…");
    expect(page.container.textContent).toContain("正在处理图片…");
    expect(q<HTMLFieldSetElement>(".image-creation-fields")!.disabled).toBe(true);
    const loads = page.named("get_image_project").length;

    detail = { ...detail, outputs: [output(1)] };
    running.resolve(output(1));
    await page.until(() => page.named("get_image_project").length === loads + 1);
    await page.until(() => q(".image-creation-main img")?.getAttribute("alt") === "第1张");
    expect(submit().textContent).toBe("立即生成");
  });
});

describe("export", () => {
  it.each([
    ["a saved file", () => "/home/me/图片/夏日海报.png", ["图片已导出"], []],
    ["a cancelled dialog", () => null, [], []],
    [
      "a refusal",
      () => {
        throw new Refusal("图片不存在", "not_found");
      },
      [],
      ["图片不存在"],
    ],
  ])("shows %s", async (_case, answer, success, failure) => {
    detail.outputs = [output(2), output(1)];
    page.handlers.export_project_image = answer;
    await openEditor();
    await page.click(page.button("查看生成结果 1"));
    await page.click(page.button("导出图片"));
    await page.until(() => page.named("export_project_image").length === 1);
    await page.settle();
    expect(page.named("export_project_image")[0].args).toEqual({ projectId: "p-1", outputId: "out-1" });
    expect(page.toasts("success")).toEqual(success);
    expect(page.toasts("error")).toEqual(failure);
    expect(page.button("导出图片").disabled).toBe(false);
  });
});
