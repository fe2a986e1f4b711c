// The poll on a real interval: one question at a time however many ticks pass, answers only while
// the poll runs, and no tick after stop.
import { afterEach, describe, expect, it, vi } from "vitest";

import { everyMs, poll } from "./polling.ts";

afterEach(() => {
  vi.useRealTimers();
});

describe("poll on everyMs", () => {
  function start() {
    vi.useFakeTimers();
    const pending: { resolve(value: string): void; reject(failure: unknown): void }[] = [];
    const seen: string[] = [];
    const stop = poll<string>({
      ask: () => new Promise((resolve, reject) => void pending.push({ resolve, reject })),
      onAnswer: (answer) => seen.push("answer " + answer),
      onFailure: (failure) => seen.push("failure " + String(failure)),
      every: everyMs(100),
    });
    return { pending, seen, stop };
  }

  it("asks once an interval, and not again while a question is unanswered", async () => {
    const { pending, seen } = start();
    await vi.advanceTimersByTimeAsync(99);
    expect(pending).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(350);
    expect(pending).toHaveLength(1);
    pending[0].reject("断网");
    await vi.advanceTimersByTimeAsync(100);
    expect(pending).toHaveLength(2);
    pending[1].resolve("done");
    await vi.advanceTimersByTimeAsync(0);
    expect(seen).toEqual(["failure 断网", "answer done"]);
  });

  it("reports nothing after stop and leaves no timer behind", async () => {
    const { pending, seen, stop } = start();
    await vi.advanceTimersByTimeAsync(100);
    stop();
    stop();
    pending[0].resolve("late");
    await vi.advanceTimersByTimeAsync(1000);
    expect(pending).toHaveLength(1);
    expect(seen).toEqual([]);
    expect(vi.getTimerCount()).toBe(0);
  });
});
