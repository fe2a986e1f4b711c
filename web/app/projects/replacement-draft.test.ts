// Adopting a legacy replacement draft: which stored values qualify, and that a failed adoption
// keeps the entry for the next try.
import { afterEach, describe, expect, it } from "vitest";

import { ApiError, resetClientForTests } from "../../lib/api.ts";
import { adoptReplacementDraft, legacyDraftKey, readLegacyDraft } from "./replacement-draft.ts";

afterEach(() => {
  localStorage.clear();
  resetClientForTests();
});

describe("readLegacyDraft", () => {
  it.each([
    [null, false],
    ["not json", false],
    ["null", false],
    ["[]", false],
    [JSON.stringify({ shots: [{}] }), false],
    [JSON.stringify({ clip: {}, shots: [{}] }), false],
    [JSON.stringify({ clip: { id: "" }, shots: [{}] }), false],
    [JSON.stringify({ clip: { id: "c1" } }), false],
    [JSON.stringify({ clip: { id: "c1" }, shots: [] }), false],
    [JSON.stringify({ clip: { id: "c1" }, shots: {} }), false],
    [JSON.stringify({ clip: { id: "c1" }, shots: [{ end: 10 }] }), true],
  ])("%s is adoptable: %s", (text, adoptable) => {
    expect(readLegacyDraft(text) !== null).toBe(adoptable);
  });
});

describe("adoptReplacementDraft", () => {
  it("answers null and keeps an entry that cannot be adopted", async () => {
    localStorage.setItem(legacyDraftKey("u1"), "{broken");
    expect(await adoptReplacementDraft("u1")).toBeNull();
    expect(localStorage.getItem(legacyDraftKey("u1"))).toBe("{broken");
    expect(await adoptReplacementDraft("u2")).toBeNull();
  });

  it("passes a failed adoption on and keeps the entry", async () => {
    const draft = JSON.stringify({ clip: { id: "c1" }, shots: [{ end: 10 }] });
    localStorage.setItem(legacyDraftKey("u1"), draft);
    // No workspace is open here, so the command client refuses the command.
    await expect(adoptReplacementDraft("u1")).rejects.toBeInstanceOf(ApiError);
    expect(localStorage.getItem(legacyDraftKey("u1"))).toBe(draft);
  });
});
