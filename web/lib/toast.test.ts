// The toast and confirmation store.
import { describe, expect, it } from "vitest";

import { dismissToast, emitConfirm, emitToast, getSnapshot, resolveConfirm, subscribe } from "./toast.ts";
import { themeForPath } from "./theme.tsx";

describe("toast store", () => {
  it("appends toasts with defaults, ignores an unknown id and notifies only on a change", () => {
    let notified = 0;
    const stop = subscribe(() => notified++);
    const first = emitToast({ message: "a" });
    const second = emitToast({ type: "error", message: "b", duration: 0 });
    expect(second).toBe(first + 1);
    const before = getSnapshot();
    expect(before.toasts.slice(-2)).toEqual([
      { id: first, type: "info", message: "a", duration: 3000 },
      { id: second, type: "error", message: "b", duration: 0 },
    ]);
    dismissToast(-1);
    expect(getSnapshot()).toBe(before);
    expect(notified).toBe(2);
    dismissToast(first);
    expect(getSnapshot().toasts.map((toast) => toast.id)).not.toContain(first);
    dismissToast(second);
    stop();
  });

  it("answers an older confirmation false when a newer one opens", async () => {
    const request = { title: "t", message: "", confirmText: "确认", cancelText: "取消", danger: false };
    const older = emitConfirm(request);
    const newer = emitConfirm({ ...request, title: "second" });
    expect(await older).toBe(false);
    expect(getSnapshot().confirm?.title).toBe("second");
    resolveConfirm(true);
    expect(await newer).toBe(true);
    expect(getSnapshot().confirm).toBeNull();
  });
});

describe("theme rule", () => {
  const failing = () => {
    throw new Error("storage refused");
  };
  it.each([
    ["/login", "light", false, "dark"],
    ["/", null, false, "dark"],
    ["/register", "light", false, "dark"],
    ["/forgot-password", "light", true, "light"],
    ["/projects", "dark", false, "dark"],
    ["/projects", null, true, "dark"],
    ["/projects", "", false, "light"],
    ["/projects", "blue", true, "light"],
    ["/no-such-page", null, true, "dark"],
  ])("%s with %j stored, system dark %s: %s", (path, stored, systemDark, expected) => {
    expect(
      themeForPath(
        path as string,
        () => stored as string | null,
        () => systemDark as boolean,
      ),
    ).toBe(expected);
  });
  it("is light when the preference cannot be read", () => {
    expect(themeForPath("/projects", failing, () => true)).toBe("light");
  });
});
