// The poll on a real interval: one question at a time however many ticks pass, answers only while
// the poll runs, and no tick after stop.
import { afterEach, describe, expect, it, vi } from "vitest";

import { everyMs, poll, pollAfter, type Next } from "./polling.ts";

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

describe("pollAfter", () => {
  type Outcome = { answer: string } | { failure: string };
  // Each question is answered from `outcomes` at once; the handlers choose the delay as a real loop
  // does: the answer names it, a failure waits 100 ms per failure in a row and gives up at the third.
  function start(outcomes: Outcome[], firstDelay?: number) {
    vi.useFakeTimers();
    const began = Date.now();
    const asked: number[] = [];
    const seen: string[] = [];
    let ended: string | null = null;
    const stop = pollAfter<string>({
      ask: () => {
        asked.push(Date.now() - began);
        const outcome = outcomes.shift();
        if (outcome === undefined) return new Promise(() => undefined);
        return "answer" in outcome ? Promise.resolve(outcome.answer) : Promise.reject(new Error(outcome.failure));
      },
      onAnswer: (answer): Next => {
        seen.push("answer " + answer);
        if (answer === "throw") throw new Error("save");
        return answer === "end" ? null : Number(answer);
      },
      onFailure: (failure, failures): Next => {
        seen.push(`failure ${(failure as Error).message} #${failures}`);
        if (failures >= 3) throw failure;
        return failures * 100;
      },
      firstDelay,
      onEnd: (thrown) => {
        ended = thrown === undefined ? "over" : "thrown " + (thrown.failure as Error).message;
      },
    });
    return { asked, seen, stop, ended: () => ended };
  }

  it.each<{ name: string; outcomes: Outcome[]; firstDelay?: number; asked: number[]; seen: string[]; ended: string | null }>([
    {
      name: "waits the delay each answer chose, and ends on the answer that says so",
      outcomes: [{ answer: "50" }, { answer: "300" }, { answer: "end" }],
      asked: [0, 50, 350],
      seen: ["answer 50", "answer 300", "answer end"],
      ended: "over",
    },
    {
      name: "waits before the first question when told to",
      outcomes: [{ answer: "end" }],
      firstDelay: 40,
      asked: [40],
      seen: ["answer end"],
      ended: "over",
    },
    {
      name: "backs off by the failures in a row, which an answer starts again",
      outcomes: [{ failure: "a" }, { failure: "b" }, { answer: "10" }, { failure: "c" }, { answer: "end" }],
      asked: [0, 100, 300, 310, 410],
      seen: ["failure a #1", "failure b #2", "answer 10", "failure c #1", "answer end"],
      ended: "over",
    },
    {
      name: "ends with the failure its handler throws",
      outcomes: [{ failure: "a" }, { failure: "b" }, { failure: "c" }, { answer: "never" }],
      asked: [0, 100, 300],
      seen: ["failure a #1", "failure b #2", "failure c #3"],
      ended: "thrown c",
    },
    {
      name: "counts a throw of the answer's handler as the first failure in a row",
      outcomes: [{ failure: "a" }, { failure: "b" }, { answer: "throw" }, { answer: "end" }],
      asked: [0, 100, 300, 400],
      seen: ["failure a #1", "failure b #2", "answer throw", "failure save #1", "answer end"],
      ended: "over",
    },
  ])("$name", async ({ outcomes, firstDelay, asked, seen, ended }) => {
    const poll = start(outcomes, firstDelay);
    await vi.advanceTimersByTimeAsync(5_000);
    expect(poll.asked).toEqual(asked);
    expect(poll.seen).toEqual(seen);
    expect(poll.ended()).toBe(ended);
    expect(vi.getTimerCount()).toBe(0);
  });

  it("reports nothing after a stop during a question or during a wait", async () => {
    vi.useFakeTimers();
    const pending: { resolve(value: string): void; reject(failure: unknown): void }[] = [];
    const seen: string[] = [];
    const startPoll = () =>
      pollAfter<string>({
        ask: () => new Promise((resolve, reject) => void pending.push({ resolve, reject })),
        onAnswer: (answer) => (seen.push("answer " + answer), 100),
        onFailure: (failure) => (seen.push("failure " + String(failure)), 100),
        onEnd: () => seen.push("end"),
      });

    const duringQuestion = startPoll();
    expect(pending).toHaveLength(1);
    duringQuestion();
    pending[0].resolve("late");
    const failing = startPoll();
    failing();
    pending[1].reject("late");
    await vi.advanceTimersByTimeAsync(1_000);
    expect(pending).toHaveLength(2);

    const duringWait = startPoll();
    pending[2].resolve("first");
    await vi.advanceTimersByTimeAsync(50);
    duringWait();
    duringWait();
    await vi.advanceTimersByTimeAsync(1_000);
    expect(pending).toHaveLength(3);
    expect(seen).toEqual(["answer first"]);
    expect(vi.getTimerCount()).toBe(0);
  });
});
