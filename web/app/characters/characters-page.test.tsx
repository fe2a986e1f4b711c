// The characters page against the real command client: creating both kinds (what each body holds),
// outcome toasts after polling and after direct answers, a failed regeneration of an active entry,
// optimistic deletion with its rollback, and the editor's sheets.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { LibraryHarness, Refusal } from "../library-harness.tsx";
import type { CharacterImageView, CharacterView } from "./characters-model.ts";

const KEY_A = "0123456789abcdef0123456789abcdef.png";
const KEY_B = "fedcba9876543210fedcba9876543210.png";
const STYLE = { id: "s1", name: "水彩", prompt: "水彩", preview_storage_key: "", type: "system", status: "active", error: null, editable: false };
const DRAFT_STYLE = { ...STYLE, id: "s2", name: "草稿", status: "pending" };

function entry(id: string, status: string, extra: Partial<CharacterView> = {}): CharacterView {
  return {
    id,
    name: "角色" + id,
    age: null,
    gender: null,
    appearance: "短发，蓝色外套",
    kind: "person",
    product_size: null,
    style_id: "s1",
    style_name: "水彩",
    voice_id: null,
    primary_image: status === "generating" ? null : { id: "i-" + id, storage_key: KEY_A, prompt: null, is_primary: true, created_at: "" },
    image_count: status === "generating" ? 0 : 1,
    status,
    error: null,
    created_at: "2026-01-01T00:00:00Z",
    ...extra,
  };
}

const page = new LibraryHarness();
let list: CharacterView[] = [];

beforeEach(() => {
  page.setUp();
  page.calls = [];
  list = [];
  page.voices = [{ id: "v1", name: "温柔女声", category: "普通话", gender: "女声", audio_path: "/voices/v1/sample.wav" }];
  page.handlers = { list_characters: () => list, list_styles: () => [STYLE, DRAFT_STYLE] };
  vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
});

afterEach(() => page.tearDown());

const cards = () => Array.from(page.container.querySelectorAll<HTMLElement>("[data-character-id]"));
const statuses = () => cards().map((card) => card.dataset.status);

async function poll(): Promise<void> {
  await act(async () => vi.advanceTimersByTime(2000));
  await page.settle();
}

async function chooseStyle(name: string): Promise<void> {
  await page.click(page.button("画风，请选择画风"));
  await page.click(page.button("选择" + name, document.body));
}

describe("creating", () => {
  it("a person: ready only with name, look and an active style; the body has no kind; the form empties", async () => {
    page.handlers.create_character = () => entry("new", "generating", { name: "林" });
    await page.open("/characters");
    await page.until(() => page.container.textContent!.includes("还没有角色"));

    const name = page.container.querySelector<HTMLInputElement>('input[placeholder="角色名"]')!;
    const look = page.container.querySelector<HTMLTextAreaElement>("textarea")!;
    const create = page.button("创建");
    await page.type(name, "   ");
    await page.type(look, "短发");
    await chooseStyle("水彩");
    expect(create.disabled).toBe(true);
    // Only active styles are offered.
    await page.click(page.button("画风，水彩"));
    expect(page.buttons("选择草稿", document.body)).toHaveLength(0);
    await page.click(page.button("关闭", document.querySelector("dialog")!));

    await page.type(name, "林");
    expect(create.disabled).toBe(false);
    await page.click(create);
    expect(page.named("create_character").map((call) => call.args)).toEqual([
      {
        body: { name: "林", appearance: "短发", style_id: "s1", voice_id: null, clothing_sources: [] },
        token: expect.any(String),
      },
    ]);
    expect(statuses()).toEqual(["generating"]);
    expect(name.value).toBe("");
    expect(page.button("画风，请选择画风")).toBeTruthy();

    // The drawing ends: one toast, once.
    list = [entry("new", "pending", { name: "林" })];
    await poll();
    await poll();
    expect(page.toasts("success")).toEqual(["「林」形象图已生成，请在卡片上保存"]);
  });

  it("a product: ready with a supplement or an image; the body has kind and no clothing sources", async () => {
    page.handlers.create_character = (args) => entry("p", "generating", { kind: "product", name: String((args.body as { name: string }).name) });
    await page.open("/characters");
    await page.click(page.button("产品"));
    expect(page.container.textContent).toContain("还没有产品，在左侧上传参考图创建第一个吧。");

    await page.type(page.container.querySelector<HTMLInputElement>('input[placeholder="例如 黑色保温杯"]')!, "保温杯");
    await page.type(page.container.querySelector<HTMLInputElement>('input[placeholder^="例如 高约"]')!, "高 22 厘米");
    await chooseStyle("水彩");
    const create = page.button("创建");
    expect(create.disabled).toBe(true);
    await page.type(page.container.querySelector<HTMLTextAreaElement>("textarea")!, "哑光黑色");
    expect(create.disabled).toBe(false);
    await page.click(create);
    const [call] = page.named("create_character");
    expect(call.args.body).toEqual({
      kind: "product",
      name: "保温杯",
      appearance: "哑光黑色",
      product_size: "高 22 厘米",
      style_id: "s1",
      product_sources: [],
    });
    expect(statuses()).toEqual(["generating"]);
    // A generating product has no delete button; the person tab does not show it.
    expect(page.buttons("删除", cards()[0])).toHaveLength(0);
    await page.click(page.button("人物"));
    expect(cards()).toHaveLength(0);
  });

  it("a refused creation keeps the form and shows the native message", async () => {
    page.handlers.create_character = () => {
      throw new Refusal("画风不存在", "invalid_style");
    };
    await page.open("/characters");
    await page.until(() => page.container.textContent!.includes("还没有角色"));
    const name = page.container.querySelector<HTMLInputElement>('input[placeholder="角色名"]')!;
    await page.type(name, "林");
    await page.type(page.container.querySelector<HTMLTextAreaElement>("textarea")!, "短发");
    await chooseStyle("水彩");
    await page.click(page.button("创建"));
    expect(page.toasts("error")).toEqual(["画风不存在"]);
    expect(name.value).toBe("林");
  });
});

describe("entries", () => {
  it("a failed regeneration of an active entry keeps it active with the update-failure line and one toast", async () => {
    list = [entry("a", "failed", { error: "HTTP 502: 上游错误" }), entry("b", "active", { name: "老王" })];
    page.handlers.regenerate_character_image = () => entry("b", "generating", { name: "老王" });
    await page.open("/characters");
    await page.until(() => cards().length === 2);
    expect(cards()[0].textContent).toContain("上游错误");
    expect(cards()[0].textContent).not.toContain("HTTP 502");

    // The editor's "生成新形象" regenerates an active entry.
    page.handlers.list_character_images = () => [];
    page.handlers.list_clothing_sources = () => [];
    page.handlers.update_character = () => entry("b", "active");
    await page.click(page.button("编辑", cards()[1]));
    await page.until(() => !page.container.textContent!.includes("正在加载服饰参考图…"));
    await page.click(page.button("生成新形象"));
    expect(page.named("update_character").map((call) => call.args)).toEqual([
      { characterId: "b", body: { appearance: "短发，蓝色外套", style_id: "s1", voice_id: null } },
    ]);
    expect(statuses()).toEqual(["failed", "generating"]);

    list = [list[0], entry("b", "active", { name: "老王", error: "生图服务暂时不可用，请稍后重试" })];
    await poll();
    expect(cards()[1].textContent).toContain("更新失败，已保留原设定图。生图服务暂时不可用，请稍后重试");
    expect(page.toasts("error")).toEqual(["「老王」形象图生成失败：生图服务暂时不可用，请稍后重试"]);
  });

  it("a refused deletion puts the entry back in its place; a declined one sends nothing", async () => {
    list = [entry("a", "active"), entry("b", "active"), entry("c", "active")];
    let release: () => void = () => {};
    page.handlers.delete_character = () =>
      new Promise((_resolve, reject) => (release = () => reject(new Refusal("设定图生成中，请完成后再删除", "invalid_character"))));
    await page.open("/characters");
    await page.until(() => cards().length === 3);

    await page.click(page.button("删除", cards()[1]));
    await page.answerConfirm(false);
    expect(page.named("delete_character")).toEqual([]);

    await page.click(page.button("删除", cards()[1]));
    expect(document.body.textContent).toContain("删除后无法恢复，确定删除该角色及其所有参考图？");
    await page.answerConfirm(true);
    expect(cards().map((card) => card.dataset.characterId)).toEqual(["a", "c"]);
    await act(async () => release());
    await page.settle();
    expect(cards().map((card) => card.dataset.characterId)).toEqual(["a", "b", "c"]);
    expect(page.toasts("error")).toEqual(["设定图生成中，请完成后再删除"]);
  });

  it("saving a pending product tells 产品已保存", async () => {
    list = [entry("p", "pending", { kind: "product", product_size: "高 22 厘米" })];
    page.handlers.finalize_character = () => entry("p", "active", { kind: "product", product_size: "高 22 厘米" });
    await page.open("/characters");
    await page.click(page.button("产品"));
    expect(cards()[0].textContent).toContain("尺寸参考 · 高 22 厘米");
    await page.click(page.button("保存"));
    expect(statuses()).toEqual(["active"]);
    expect(page.toasts()).toEqual(["产品已保存"]);
  });

  it("shows the voice of a person, and a voice no longer in the catalogue as invalid", async () => {
    list = [entry("a", "active", { voice_id: "v1" }), entry("b", "active", { voice_id: "gone" })];
    await page.open("/characters");
    await page.until(() => cards().length === 2 && cards()[0].textContent!.includes("温柔女声"));
    expect(cards()[1].querySelector(".library-pill-invalid")?.textContent).toBe("音色已失效 请重新选择");
  });
});

describe("editor sheets", () => {
  const sheets = (): CharacterImageView[] => [
    { id: "i1", storage_key: KEY_A, prompt: null, is_primary: true, created_at: "" },
    { id: "i2", storage_key: KEY_B, prompt: null, is_primary: false, created_at: "" },
  ];

  it("chooses the main sheet, deletes a sheet and restores the sheets when a deletion is refused", async () => {
    list = [entry("p", "active", { kind: "product", product_size: "高", appearance: "" })];
    let stored = sheets();
    page.handlers.list_character_images = () => stored;
    page.handlers.list_product_sources = () => ["data:image/png;base64,AAAA"];
    page.handlers.set_primary_character_image = (args) => stored.find((sheet) => sheet.id === args.imageId);
    await page.open("/characters");
    await page.click(page.button("产品"));
    await page.click(page.button("编辑"));
    await page.until(() => page.container.querySelectorAll("[data-sheet-id]").length === 2);
    expect(page.container.textContent).toContain("已生成的设定图（2）");

    await page.click(page.button("设为主图"));
    expect(page.named("set_primary_character_image").map((call) => call.args)).toEqual([{ characterId: "p", imageId: "i2" }]);
    const states = () => Array.from(page.container.querySelectorAll(".sheet-footer-state"), (node) => node.textContent);
    expect(states()).toEqual(["备选", "当前主图"]);

    page.handlers.delete_character_image = () => {
      throw new Refusal("已保存的产品至少需要保留一张设定图", "invalid_image");
    };
    await page.click(page.buttons("删除参考图")[0]);
    await page.answerConfirm(true);
    expect(page.container.querySelectorAll("[data-sheet-id]")).toHaveLength(2);
    expect(page.toasts("error")).toEqual(["已保存的产品至少需要保留一张设定图"]);

    page.handlers.delete_character_image = (args) => {
      stored = stored.filter((sheet) => sheet.id !== args.imageId);
      return null;
    };
    await page.click(page.buttons("删除参考图")[0]);
    await page.answerConfirm(true);
    expect(Array.from(page.container.querySelectorAll<HTMLElement>("[data-sheet-id]"), (node) => node.dataset.sheetId)).toEqual(["i2"]);

    // Changing the images disables 保存 and names 生成新产品.
    await page.click(page.button("移除参考图 1"));
    expect(page.button("保存").disabled).toBe(true);
    expect(page.container.textContent).toContain("已调整产品参考图，请点击「生成新产品」。生成成功后会更新主图。");
    // Without images and without a supplement the product is not ready.
    expect(page.button("生成新产品").disabled).toBe(true);
  });
});
