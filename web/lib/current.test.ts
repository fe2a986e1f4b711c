// The stale-answer checks: a sign-in change or a later load makes an earlier answer stale, and the
// numbers survive the renders of the component that holds them.
import { act, createElement } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, it } from "vitest";

import { clearTokens, resetClientForTests, setTokens } from "./api.ts";
import { loginNow, sameLogin, useLoadNumbers, type LoadNumbers } from "./current.ts";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

afterEach(() => {
  clearTokens();
  resetClientForTests();
});

describe("sameLogin", () => {
  it.each([
    ["a sign-in", () => setTokens("a-2", "r-2")],
    ["a sign-out", () => clearTokens()],
    ["a second sign-in to the same account", () => setTokens("a-1", "r-1")],
  ])("no longer holds after %s", (_, change) => {
    setTokens("a-1", "r-1");
    const current = sameLogin();
    expect(current()).toBe(true);
    change();
    expect(current()).toBe(false);
  });
});

describe("loginNow", () => {
  it("keys the work of one sign-in apart from the next, and its check ends with it", () => {
    setTokens("a-1", "r-1");
    const first = loginNow();
    expect([loginNow().id, first.current()]).toEqual([first.id, true]);
    setTokens("a-1", "r-1");
    const second = loginNow();
    expect(second.id).not.toBe(first.id);
    expect([first.current(), second.current()]).toEqual([false, true]);
  });
});

describe("useLoadNumbers", () => {
  function mount(): { loads: () => LoadNumbers; rerender: () => void } {
    const seen: LoadNumbers[] = [];
    let tick = 0;
    function Holder({ n }: { n: number }) {
      seen.push(useLoadNumbers());
      return createElement("span", null, n);
    }
    const root = createRoot(document.createElement("div"));
    act(() => root.render(createElement(Holder, { n: tick })));
    return {
      loads: () => seen[seen.length - 1],
      rerender: () => act(() => root.render(createElement(Holder, { n: ++tick }))),
    };
  }

  it("keeps only the latest load current, across renders", () => {
    const { loads, rerender } = mount();
    const first = loads().begin();
    expect(first()).toBe(true);
    rerender();
    const second = loads().begin();
    expect([first(), second()]).toEqual([false, true]);
    loads().skip();
    expect(second()).toBe(false);
    expect(loads().begin()()).toBe(true);
  });
});
