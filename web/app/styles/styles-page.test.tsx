// The styles page against the real command client: polling while a preview is drawn, one outcome
// toast per change, loads numbered so that a late answer loses, a failed load keeping the cards,
// and what each action sends.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { LibraryHarness, Refusal } from "../library-harness.tsx";
import type { StyleView } from "./styles-model.ts";

const KEY = "0123456789abcdef0123456789abcdef.png";

function style(id: string, status: string, extra: Partial<StyleView> = {}): StyleView {
  return {
    id,
    name: "画风" + id,
    prompt: "水彩 " + id,
    preview_storage_key: status === "generating" ? "" : KEY,
    type: "custom",
    status,
    error: null,
    editable: true,
    created_at: "2026-01-01T00:00:00Z",
    ...extra,
  };
}

const page = new LibraryHarness();
let list: StyleView[] = [];

beforeEach(() => {
  page.setUp();
  page.calls = [];
  list = [];
  page.handlers = { list_styles: () => list };
  vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
});

afterEach(() => page.tearDown());

const cards = () => Array.from(page.container.querySelectorAll<HTMLElement>(".style-card"));
const statuses = () => cards().map((card) => card.dataset.status);

async function poll(): Promise<void> {
  await act(async () => vi.advanceTimersByTime(2000));
  await page.settle();
}

describe("polling and outcome toasts", () => {
  it("polls while a style generates, raises one toast per change, then stops", async () => {
    list = [style("a", "generating"), style("b", "generating"), style("sys", "active", { type: "system", editable: false })];
    await page.open("/styles");
    await page.until(() => cards().length === 3);
    expect(statuses()).toEqual(["generating", "generating", "active"]);
    expect(page.toasts()).toEqual([]);

    list = [style("a", "pending"), style("b", "generating"), list[2]];
    await poll();
    expect(page.toasts("success")).toEqual(["「画风a」预览已生成，请在卡片上保存"]);

    list = [style("a", "pending"), style("b", "failed", { error: "HTTP 500: 生图服务暂时不可用" }), list[2]];
    await poll();
    expect(page.toasts("error")).toEqual(["「画风b」预览生成失败：HTTP 500: 生图服务暂时不可用"]);
    // The failed card shows the cleaned reason.
    expect(cards()[1].textContent).toContain("生图服务暂时不可用");
    expect(cards()[1].textContent).not.toContain("HTTP 500");

    const loadsBefore = page.named("list_styles").length;
    await poll();
    await poll();
    expect(page.named("list_styles").length).toBe(loadsBefore);
    expect(page.toasts()).toHaveLength(2);
  });

  it("a failed load keeps the cards, shows the error toast and keeps polling", async () => {
    list = [style("a", "generating"), style("b", "active")];
    await page.open("/styles");
    await page.until(() => cards().length === 2);

    page.handlers.list_styles = () => {
      throw new Refusal("查询画风失败: disk I/O error");
    };
    await poll();
    expect(statuses()).toEqual(["generating", "active"]);
    expect(page.toasts("error")).toEqual(["查询画风失败: disk I/O error"]);

    page.handlers.list_styles = () => [style("a", "pending"), style("b", "active")];
    await poll();
    expect(statuses()).toEqual(["pending", "active"]);
    expect(page.toasts("success")).toEqual(["「画风a」预览已生成，请在卡片上保存"]);
  });

  it("a load answered after a newer one is dropped", async () => {
    list = [style("a", "generating")];
    await page.open("/styles");
    await page.until(() => cards().length === 1);

    let release: (value: StyleView[]) => void = () => {};
    page.handlers.list_styles = () => new Promise<StyleView[]>((resolve) => (release = resolve));
    await poll(); // the slow load starts
    page.handlers.list_styles = () => [style("a", "pending")];
    await poll(); // a newer load answers first
    expect(statuses()).toEqual(["pending"]);
    release([style("a", "generating")]);
    await page.settle();
    expect(statuses()).toEqual(["pending"]);
    expect(page.toasts("success")).toHaveLength(1);
  });
});

describe("actions", () => {
  it("refuses a blank prompt without sending, names an unnamed style and empties the form", async () => {
    await page.open("/styles");
    await page.until(() => page.container.querySelector(".library-grid") !== null);
    const [prompt] = page.container.querySelectorAll("textarea");
    const name = page.container.querySelector<HTMLInputElement>('input[placeholder="画风名称（可留空）"]')!;
    expect(prompt.getAttribute("placeholder")).toBe("如：水彩，暖色调，手绘");

    await page.type(prompt, " \u3000\t");
    await page.click(page.button("新建画风"));
    expect(page.named("create_style")).toEqual([]);
    expect(page.toasts("error")).toEqual(["请输入画风提示词"]);

    page.handlers.create_style = (args) => style("n", "generating", { name: (args.body as StyleView).name });
    await page.type(prompt, "  水彩，暖色调  ");
    await page.type(name, "   ");
    await page.click(page.button("新建画风"));
    expect(page.named("create_style")).toEqual([
      { name: "create_style", args: { body: { name: "未命名画风", prompt: "水彩，暖色调" }, token: expect.any(String) } },
    ]);
    expect(statuses()).toEqual(["generating"]);
    expect(prompt.value).toBe("");
  });

  it("saves a pending style with the card's name trimmed, or without a name when it is blank", async () => {
    list = [style("a", "pending"), style("b", "pending")];
    page.handlers.finalize_style = (args) => style(String(args.styleId), "active");
    await page.open("/styles");
    await page.until(() => cards().length === 2);

    const fields = page.container.querySelectorAll<HTMLInputElement>('input[aria-label="画风名称"]');
    await page.type(fields[0], "  新名字 ");
    await page.type(fields[1], "  ");
    await page.click(page.button("保存", cards()[0]));
    await page.click(page.button("保存", cards()[1]));
    expect(page.named("finalize_style").map((call) => call.args)).toEqual([{ styleId: "a", name: "新名字" }, { styleId: "b" }]);
    expect(statuses()).toEqual(["active", "active"]);
    expect(page.toasts("success")).toEqual(["画风已保存", "画风已保存"]);
  });

  it("a refused save keeps the pending card and shows the message", async () => {
    list = [style("a", "pending")];
    page.handlers.finalize_style = () => {
      throw new Refusal("预览图文件缺失，请重新生成", "invalid_preview");
    };
    await page.open("/styles");
    await page.until(() => cards().length === 1);
    await page.click(page.button("保存"));
    expect(statuses()).toEqual(["pending"]);
    expect(page.toasts("error")).toEqual(["预览图文件缺失，请重新生成"]);
  });

  it("system styles have no buttons; custom active styles can be edited and deleted", async () => {
    list = [style("sys", "active", { type: "system", editable: false }), style("c", "active")];
    await page.open("/styles");
    await page.until(() => cards().length === 2);
    expect(cards()[0].textContent).toContain("预设");
    expect(cards()[0].querySelectorAll("button:not([aria-label='预览图片'])")).toHaveLength(0);
    expect(cards()[1].textContent).toContain("自定义");
    expect(page.buttons("编辑", cards()[1])).toHaveLength(1);
    expect(page.buttons("删除", cards()[1])).toHaveLength(1);
  });

  it("deletes only after the confirmation, and keeps the card when the deletion is refused", async () => {
    list = [style("a", "failed"), style("b", "active")];
    page.handlers.delete_style = (args) => {
      if (args.styleId === "b") throw new Refusal("画风不存在或不可删除", "not_found");
      return null;
    };
    await page.open("/styles");
    await page.until(() => cards().length === 2);

    await page.click(page.button("删除", cards()[0]));
    await page.answerConfirm(false);
    expect(page.named("delete_style")).toEqual([]);

    await page.click(page.button("删除", cards()[0]));
    await page.answerConfirm(true);
    expect(statuses()).toEqual(["active"]);

    await page.click(page.button("删除", cards()[0]));
    await page.answerConfirm(true);
    expect(statuses()).toEqual(["active"]);
    expect(page.toasts("error")).toEqual(["画风不存在或不可删除"]);
  });

  it("the editor sends the texts untrimmed, refuses a blank prompt and remakes the preview", async () => {
    list = [style("c", "active")];
    page.handlers.update_style = (args) => ({ ...style("c", "active"), ...(args.body as object) });
    page.handlers.regenerate_style_preview = () => style("c", "generating");
    await page.open("/styles");
    await page.until(() => cards().length === 1);

    await page.click(page.button("编辑"));
    const editor = page.card('[data-status="editing"]')!;
    const name = editor.querySelector<HTMLInputElement>('input[aria-label="画风名称"]')!;
    const prompt = editor.querySelector<HTMLTextAreaElement>("textarea")!;
    await page.type(prompt, "   ");
    await page.click(page.button("保存", editor));
    expect(page.named("update_style")).toEqual([]);
    expect(page.toasts("error")).toEqual(["请输入画风提示词"]);

    await page.type(name, " 新名 ");
    await page.type(prompt, " 油画 ");
    list = [style("c", "generating")];
    await page.click(page.button("重生预览", editor));
    expect(page.named("update_style").map((call) => call.args)).toEqual([{ styleId: "c", body: { name: " 新名 ", prompt: " 油画 " } }]);
    expect(page.named("regenerate_style_preview").map((call) => call.args)).toEqual([{ styleId: "c", token: expect.any(String) }]);
    await page.until(() => statuses()[0] === "generating");

    // Back to active with the new preview: the same success toast as a new style.
    list = [style("c", "active")];
    await poll();
    expect(page.toasts("success")).toEqual(["「画风c」预览已生成，请在卡片上保存"]);
  });
});
