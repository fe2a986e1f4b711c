// The styles page's rules: the create body, the save arguments, the error text and the outcome toasts.
import { describe, expect, it } from "vitest";

import { ApiError } from "../../lib/api.ts";
import { createStyleBody, finalizeStyleArgs, styleErrorText, styleOutcomeToasts, type StyleView } from "./styles-model.ts";

const style = (id: string, status: string, error: string | null = null): StyleView => ({
  id,
  name: "画风" + id,
  prompt: "p",
  preview_storage_key: "",
  type: "custom",
  status,
  error,
  editable: true,
  created_at: "",
});

describe("styles model", () => {
  it.each([
    [" 名 ", " 水彩 ", { name: "名", prompt: "水彩" }],
    ["  ", "水彩", { name: "未命名画风", prompt: "水彩" }],
    ["名", " \u3000\t", null],
  ])("create body of %j, %j", (name, prompt, body) => {
    expect(createStyleBody(name, prompt)).toEqual(body);
  });

  it("leaves a blank name out of finalize_style", () => {
    expect(finalizeStyleArgs("a", "  ")).toEqual({ styleId: "a" });
    expect(finalizeStyleArgs("a", " 新 ")).toEqual({ styleId: "a", name: "新" });
  });

  it.each([
    [new ApiError(0, "", "cancelled"), ""],
    [new ApiError(0, "该画风正在生成中", "error"), "该画风正在生成中"],
    [new Error("x"), "操作失败"],
  ])("error text of %j", (failure, text) => {
    expect(styleErrorText(failure)).toBe(text);
  });

  it("tells only styles that left generating, and nothing for styles seen the first time", () => {
    const memory = new Map([
      ["a", "generating"],
      ["b", "generating"],
      ["c", "pending"],
      ["d", "generating"],
    ]);
    const next = [style("a", "pending"), style("b", "failed"), style("c", "active"), style("d", "generating"), style("e", "failed")];
    expect(styleOutcomeToasts(memory, next)).toEqual([
      { type: "success", message: "「画风a」预览已生成，请在卡片上保存" },
      { type: "error", message: "「画风b」预览生成失败：未知错误" },
    ]);
  });
});
