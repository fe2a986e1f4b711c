// The image creation page's work that outlives the page: the draft save chain per login and project
// and the one operation under way, plus the limits and texts the page derives from its state.
import { afterEach, describe, expect, it } from "vitest";

import {
  changedFields,
  codePointLength,
  draftAfterLoad,
  draftGeneratable,
  draftSavable,
  emptyResultText,
  failureMessage,
  flushDraftSave,
  historyLabel,
  pendingDraftSaves,
  pendingImageOperations,
  pendingKey,
  selectedOutput,
  submitLabel,
  trackImageOperation,
  withNewOutput,
  type ImageProjectDraft,
  type ImageProjectOutput,
} from "./image-creation-model.ts";

interface Deferred {
  promise: Promise<void>;
  resolve(): void;
  reject(error: Error): void;
}

function deferred(): Deferred {
  let resolve!: () => void;
  let reject!: (error: Error) => void;
  const promise = new Promise<void>((ok, fail) => {
    resolve = ok;
    reject = fail;
  });
  return { promise, resolve, reject };
}

/** Lets every queued promise reaction run. */
const drain = () => new Promise((resolve) => setTimeout(resolve, 0));

const draft = (name: string, prompt = "海边的灯塔", aspect_ratio = "1:1"): ImageProjectDraft => ({ name, prompt, aspect_ratio });

/** A save function that records what it was given and waits for the test to settle each save. */
function recorder() {
  const started: ImageProjectDraft[] = [];
  const waits: Deferred[] = [];
  return {
    started,
    waits,
    save(saved: ImageProjectDraft): Promise<void> {
      started.push(saved);
      const wait = deferred();
      waits.push(wait);
      return wait.promise;
    },
  };
}

function flush(save: (d: ImageProjectDraft) => Promise<void>, d: ImageProjectDraft | null, session = "1:auth", projectId = "p-1", current = session) {
  return flushDraftSave({ session, projectId, draft: d, sameSession: () => current === session, save });
}

afterEach(() => {
  pendingDraftSaves.clear();
  pendingImageOperations.clear();
});

describe("draft save chain", () => {
  it("runs the saves of one project one after another, also after a failure, and forgets the chain at its end", async () => {
    const saves = recorder();
    const first = draft("一");
    const second = draft("二");
    const third = draft("三");
    const a = flush(saves.save, first);
    const b = flush(saves.save, second);
    const c = flush(saves.save, third);
    await drain();
    expect(saves.started).toEqual([first]);
    expect(pendingDraftSaves.get("1:auth:p-1")?.draft).toBe(third);

    saves.waits[0].reject(new Error("保存项目失败"));
    await expect(a).rejects.toThrow("保存项目失败");
    await drain();
    expect(saves.started).toEqual([first, second]);

    saves.waits[1].resolve();
    await b;
    await drain();
    expect(saves.started).toEqual([first, second, third]);
    expect(pendingDraftSaves.has("1:auth:p-1")).toBe(true);

    saves.waits[2].resolve();
    await c;
    await drain();
    expect(pendingDraftSaves.has("1:auth:p-1")).toBe(false);
  });

  it("never saves the draft under way a second time, and answers its chain", async () => {
    const saves = recorder();
    const same = draft("同一稿");
    const a = flush(saves.save, same);
    const b = flush(saves.save, same);
    expect(b).toBe(a);
    await drain();
    expect(saves.started).toEqual([same]);
    // An equal but new draft object is a new edit and is saved.
    const c = flush(saves.save, { ...same });
    saves.waits[0].resolve();
    await drain();
    expect(saves.started).toHaveLength(2);
    saves.waits[1].resolve();
    await c;
  });

  it.each([
    ["no draft", null, "1:auth"],
    ["a blank name", draft("  \t "), "1:auth"],
    ["a prompt of 8001 code points", draft("名", "a".repeat(8001)), "1:auth"],
    ["a prompt of 8001 characters outside the BMP", draft("名", "😀".repeat(8001)), "1:auth"],
    ["a login that changed", draft("名"), "2:auth"],
  ])("saves nothing for %s and answers the chain as it stands", async (_case, unsavable, current) => {
    const saves = recorder();
    const idle = flush(saves.save, unsavable, "1:auth", "p-1", current);
    await expect(idle).resolves.toBeUndefined();
    expect(saves.started).toEqual([]);

    const running = flush(saves.save, draft("进行中"));
    const behind = flush(saves.save, unsavable, "1:auth", "p-1", current);
    expect(behind).toBe(running);
    expect(pendingDraftSaves.get("1:auth:p-1")?.draft.name).toBe("进行中");
    await drain();
    saves.waits[0].resolve();
    await running;
    expect(saves.started).toHaveLength(1);
  });

  it("accepts a prompt of 8000 code points made of characters outside the BMP", async () => {
    const saves = recorder();
    const long = draft("名", "😀".repeat(8000));
    expect(long.prompt.length).toBe(16000);
    const saved = flush(saves.save, long);
    await drain();
    expect(saves.started).toEqual([long]);
    saves.waits[0].resolve();
    await saved;
  });

  it("keeps the chains of other projects and other logins apart", async () => {
    const saves = recorder();
    flush(saves.save, draft("甲"), "1:auth", "p-1");
    flush(saves.save, draft("乙"), "1:auth", "p-2");
    flush(saves.save, draft("丙"), "2:auth", "p-1", "2:auth");
    await drain();
    // None waits for another: all three started at once.
    expect(saves.started.map((d) => d.name)).toEqual(["甲", "乙", "丙"]);
    expect([...pendingDraftSaves.keys()].sort()).toEqual(["1:auth:p-1", "1:auth:p-2", "2:auth:p-1"]);
    for (const wait of saves.waits) wait.resolve();
    await drain();
    expect(pendingDraftSaves.size).toBe(0);
  });
});

describe("pending operations", () => {
  it("records an operation under session:project until it settles", async () => {
    const key = pendingKey("3:auth", "p-9");
    expect(key).toBe("3:auth:p-9");
    const wait = deferred();
    const tracked = trackImageOperation(key, wait.promise);
    expect(pendingImageOperations.get(key)).toBe(wait.promise);
    wait.reject(new Error("生成图片失败，请重试"));
    await expect(tracked).rejects.toThrow("生成图片失败，请重试");
    await drain();
    expect(pendingImageOperations.has(key)).toBe(false);
  });

  it("an older operation that settles late does not remove a newer one", async () => {
    const key = pendingKey("1:auth", "p-1");
    const older = deferred();
    const newer = deferred();
    trackImageOperation(key, older.promise);
    trackImageOperation(key, newer.promise);
    older.resolve();
    await drain();
    expect(pendingImageOperations.get(key)).toBe(newer.promise);
    newer.resolve();
    await drain();
    expect(pendingImageOperations.has(key)).toBe(false);
  });
});

describe("a load answering after edits", () => {
  const shown: ImageProjectDraft = { name: "读取时改的名字", prompt: "读取时写下的指令", aspect_ratio: "16:9" };
  const loaded: ImageProjectDraft = { name: "海报", prompt: "旧的指令", aspect_ratio: "1:1" };

  it.each([
    ["nothing", [], loaded],
    ["the prompt", ["prompt"], { name: "海报", prompt: "读取时写下的指令", aspect_ratio: "1:1" }],
    ["name and ratio", ["name", "aspect_ratio"], { name: "读取时改的名字", prompt: "旧的指令", aspect_ratio: "16:9" }],
    ["everything", ["name", "prompt", "aspect_ratio"], shown],
  ] as const)("with %s edited shows %j", (_case, edited, draft) => {
    expect(draftAfterLoad(shown, loaded, new Set(edited))).toEqual(draft);
  });

  it("shows the loaded draft when nothing was shown yet", () => {
    expect(draftAfterLoad(null, loaded, new Set(["prompt"]))).toEqual(loaded);
  });

  it.each([
    ["nothing shown yet", null, loaded, ["name", "prompt", "aspect_ratio"]],
    ["the same draft", loaded, { ...loaded }, []],
    ["a new prompt", loaded, { ...loaded, prompt: "新的指令" }, ["prompt"]],
    ["an emptied name and a ratio", loaded, { ...loaded, name: "", aspect_ratio: "4:3" }, ["name", "aspect_ratio"]],
  ] as const)("an edit to %s changes %j", (_case, before, next, fields) => {
    expect(changedFields(before, next)).toEqual(fields);
  });
});

describe("limits and texts", () => {
  it.each([
    ["", 0],
    ["abc", 3],
    ["生图指令", 4],
    ["😀a😀", 3],
  ])("%j has %i code points", (text, count) => {
    expect(codePointLength(text)).toBe(count);
  });

  it.each([
    [draft("名", "海"), true, true],
    [draft("名", "   "), true, false],
    [draft(" ", "海"), false, false],
    [draft("名", "海".repeat(8000)), true, true],
    [draft("名", "海".repeat(8001)), false, false],
  ])("draft %j: savable %s, generatable %s", (d, savable, generatable) => {
    expect(draftSavable(d)).toBe(savable);
    expect(draftGeneratable(d)).toBe(generatable);
  });

  const out = (id: string): ImageProjectOutput => ({
    id,
    storage_key: id.padEnd(32, "0") + ".png",
    prompt: "p" + id,
    aspect_ratio: "1:1",
    created_at: "2026-01-01T00:00:00Z",
  });

  it("shows the selected output, else the newest; numbers the history from the oldest", () => {
    const outputs = [out("c"), out("b"), out("a")];
    expect(selectedOutput(outputs, "b")?.id).toBe("b");
    expect(selectedOutput(outputs, "gone")?.id).toBe("c");
    expect(selectedOutput(outputs, null)?.id).toBe("c");
    expect(selectedOutput([], null)).toBeUndefined();
    expect(outputs.map((_, i) => historyLabel(outputs.length, i))).toEqual(["查看生成结果 3", "查看生成结果 2", "查看生成结果 1"]);
    expect(withNewOutput(outputs, out("d")).map((o) => o.id)).toEqual(["d", "c", "b", "a"]);
    expect(withNewOutput(outputs, out("b")).map((o) => o.id)).toEqual(["b", "c", "a"]);
  });

  it.each([
    [false, false, "立即生成", "生成的图片会显示在这里"],
    [false, true, "正在处理…", "正在处理图片…"],
    [true, false, "正在生成…", "正在生成图片…"],
    [true, true, "正在生成…", "正在生成图片…"],
  ])("generating %s, busy %s: %s / %s", (generating, busy, label, empty) => {
    expect(submitLabel(generating, busy)).toBe(label);
    expect(emptyResultText(generating, busy)).toBe(empty);
  });

  it("takes an error object's message, the fallback for anything else", () => {
    expect(failureMessage(new Error("参考图已更新，请核对后重试"), "x")).toBe("参考图已更新，请核对后重试");
    expect(failureMessage(new Error(""), "x")).toBe("");
    expect(failureMessage("text", "保存项目失败")).toBe("保存项目失败");
    expect(failureMessage({ message: "not an Error" }, "导出图片失败")).toBe("导出图片失败");
  });
});
