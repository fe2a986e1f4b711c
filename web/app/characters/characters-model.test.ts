// The characters page's rules: readiness of the forms and the editor, the update body, the outcome
// toast, the error text and the lines of an active card.
import { describe, expect, it } from "vitest";

import { ApiError } from "../../lib/api.ts";
import {
  EMPTY_PERSON,
  EMPTY_PRODUCT,
  characterErrorText,
  characterKind,
  characterOutcomeToast,
  countLine,
  editorReady,
  personFormReady,
  productFormReady,
  updateBody,
  updateFailureLine,
  type CharacterView,
  type EditorFields,
} from "./characters-model.ts";

const STYLES = [{ id: "s1" }];
const image = new File([new Uint8Array(1)], "a.png", { type: "image/png" });

const view = (extra: Partial<CharacterView>): CharacterView => ({
  id: "c",
  name: "林",
  appearance: "",
  kind: "person",
  product_size: null,
  style_id: null,
  style_name: null,
  voice_id: null,
  primary_image: null,
  image_count: 0,
  status: "active",
  error: null,
  ...extra,
});

describe("readiness", () => {
  it.each([
    ["complete", { name: "林", appearance: "短发", styleId: "s1" }, true],
    ["a name of spaces", { name: "  ", appearance: "短发", styleId: "s1" }, false],
    ["no look", { name: "林", appearance: "\n", styleId: "s1" }, false],
    ["no style", { name: "林", appearance: "短发", styleId: "" }, false],
    ["a style no longer active", { name: "林", appearance: "短发", styleId: "s9" }, false],
  ])("person form %s", (_name, patch, ready) => {
    expect(personFormReady({ ...EMPTY_PERSON, ...patch }, STYLES)).toBe(ready);
  });

  it.each([
    ["with a supplement", { supplement: "黑色" }, true],
    ["with an image", { sources: [image] }, true],
    ["with neither", {}, false],
    ["without a size", { supplement: "黑色", size: " " }, false],
    ["without a name", { supplement: "黑色", name: "" }, false],
  ])("product form %s", (_name, patch, ready) => {
    expect(productFormReady({ ...EMPTY_PRODUCT, name: "杯", size: "高", styleId: "s1", ...patch }, STYLES)).toBe(ready);
  });

  const product: EditorFields = {
    kind: "product",
    name: "杯",
    appearance: "",
    size: "高",
    styleId: "s1",
    voiceId: null,
    sources: ["data:x"],
    changed: false,
  };
  it.each([
    ["ready", product, true],
    ["sources not loaded", { ...product, sources: undefined }, false],
    ["every image removed, no supplement", { ...product, sources: [] }, false],
    ["every image removed, a supplement", { ...product, sources: [], appearance: "黑" }, true],
    ["a person with a look and sources not loaded", { ...product, kind: "person" as const, appearance: "短发", sources: undefined }, true],
    ["a person without a look", { ...product, kind: "person" as const }, false],
  ])("editor %s", (_name, fields, ready) => {
    expect(editorReady(fields, STYLES)).toBe(ready);
  });
});

describe("update body", () => {
  const person: EditorFields = {
    kind: "person",
    name: "林",
    appearance: " 短发 ",
    size: "",
    styleId: "s1",
    voiceId: null,
    sources: ["data:a"],
    changed: false,
  };
  it("sends a person's look, style and voice, the sources only when changed, never the name", () => {
    expect(updateBody(person, undefined)).toEqual({ appearance: " 短发 ", style_id: "s1", voice_id: null });
    expect(updateBody({ ...person, changed: true, sources: [] }, [])).toEqual({
      appearance: " 短发 ",
      style_id: "s1",
      voice_id: null,
      clothing_sources: [],
    });
  });

  it("sends a product's fields and its new sources", () => {
    const body = updateBody({ ...person, kind: "product", size: "高", changed: true }, ["data:b"]);
    expect(body).toEqual({ name: "林", appearance: " 短发 ", product_size: "高", style_id: "s1", product_sources: ["data:b"] });
    expect(Object.keys(body)).not.toContain("voice_id");
  });
});

describe("texts", () => {
  it.each([
    [view({ status: "pending" }), "success", "「林」形象图已生成，请在卡片上保存"],
    [view({ status: "active" }), "success", "「林」形象图已更新"],
    [view({ status: "failed" }), "error", "「林」形象图生成失败：未知错误"],
    [view({ status: "active", error: "超时" }), "error", "「林」形象图生成失败：超时"],
    [view({ status: "pending", kind: "product" }), "success", "「林」产品设定图已生成，请在卡片上保存"],
  ])("outcome of %j", (entry, type, message) => {
    expect(characterOutcomeToast(entry)).toEqual({ type, message });
  });

  it("counts and the update-failure line", () => {
    expect(countLine(view({ image_count: 2, kind: "product", style_name: "水彩" }))).toBe("2 张设定图 · 水彩");
    expect(countLine(view({ image_count: 1 }))).toBe("1 张参考图");
    const primary = { id: "i", storage_key: "k", is_primary: true };
    expect(updateFailureLine(view({ error: "超时", primary_image: primary }))).toBe("更新失败，已保留原设定图。超时");
    expect(updateFailureLine(view({ error: "超时" }))).toBe("更新失败。超时");
    expect(updateFailureLine(view({}))).toBeNull();
    expect(characterKind({ kind: null })).toBe("person");
  });

  it.each([
    [new ApiError(0, "", "cancelled"), ""],
    [new ApiError(0, "角色不存在", "not_found"), "角色不存在"],
    [new Error("读取参考图失败，请重新选择"), "读取参考图失败，请重新选择"],
    ["text", "操作失败"],
  ])("error text of %j", (failure, text) => {
    expect(characterErrorText(failure)).toBe(text);
  });
});
