// Polling in one place, in two forms: one question asked at each tick of a schedule, a tick skipped
// while the previous question is unanswered (`poll`); or a question asked again a delay after each
// answer or failure, the delay chosen by its handler (`pollAfter`). Either reports nothing once it has
// been stopped (a replaced poll, an ended job or a closed page).

/** Calls `tick` on the poll's schedule until the returned function is called. */
export type Schedule = (tick: () => void) => () => void;

/** A tick every `ms` milliseconds. */
export function everyMs(ms: number): Schedule {
  return (tick) => {
    const timer = setInterval(tick, ms);
    return () => clearInterval(timer);
  };
}

export interface PollOptions<T> {
  /** The question of one tick. */
  ask(): Promise<T>;
  /** An answer that arrived while the poll ran. */
  onAnswer(answer: T): void;
  /** A failure that arrived while the poll ran. */
  onFailure(failure: unknown): void;
  every: Schedule;
}

/** Starts a poll; returns `stop`, after which no answer or failure is reported. */
export function poll<T>({ ask, onAnswer, onFailure, every }: PollOptions<T>): () => void {
  let stopped = false;
  let asking = false;
  const tick = () => {
    if (stopped || asking) return;
    asking = true;
    ask().then(
      (answer) => {
        asking = false;
        if (!stopped) onAnswer(answer);
      },
      (failure: unknown) => {
        asking = false;
        if (!stopped) onFailure(failure);
      },
    );
  };
  const cancel = every(tick);
  return () => {
    if (stopped) return;
    stopped = true;
    cancel();
  };
}

/** Tells whether the poll still runs; false once it has been stopped. */
export type Running = () => boolean;

/** What comes after a question: the delay before the next one in milliseconds, or null when the poll is over. */
export type Next = number | null;

export interface PollAfterOptions<T> {
  /** The question; its failure counts towards the failures in a row. */
  ask(running: Running): Promise<T>;
  /**
   * An answer (the failures in a row start again from zero); tells what comes next. A throw here
   * counts as a failure of the question, the first in a row.
   */
  onAnswer(answer: T, running: Running): Next | Promise<Next>;
  /** A failure, with the failures in a row including this one; tells what comes next. A throw here ends the poll. */
  onFailure(failure: unknown, failures: number, running: Running): Next | Promise<Next>;
  /** The wait before the first question; none asks at once. */
  firstDelay?: number;
  /**
   * The poll is over because a handler returned null (`thrown` undefined) or threw (`thrown.failure`).
   * Never called after stop; without it a handler's throw is left unhandled.
   */
  onEnd?(thrown?: { failure: unknown }): void;
}

/**
 * Starts a poll that asks, waits the delay its handler chose from the answer or the failures in a row,
 * then asks again (a delay of zero asks at once); returns `stop`, after which nothing is reported.
 */
export function pollAfter<T>({ ask, onAnswer, onFailure, firstDelay = 0, onEnd }: PollAfterOptions<T>): () => void {
  let stopped = false;
  let timer: ReturnType<typeof setTimeout> | undefined;
  let failures = 0;
  const running: Running = () => !stopped;

  const after = (next: Next) => {
    if (stopped) return;
    if (next === null) onEnd?.();
    else wait(next);
  };
  const ended = (failure: unknown) => {
    if (stopped) return;
    if (onEnd) onEnd({ failure });
    else throw failure;
  };
  const step = async () => {
    timer = undefined;
    try {
      const answer = await ask(running);
      if (stopped) return;
      failures = 0;
      return await onAnswer(answer, running);
    } catch (failure) {
      if (stopped) return;
      failures += 1;
      return onFailure(failure, failures, running);
    }
  };
  const wait = (ms: number) => {
    const go = () => void step().then((next) => (next === undefined ? undefined : after(next)), ended);
    if (ms <= 0) go();
    else timer = setTimeout(go, ms);
  };

  wait(firstDelay);
  return () => {
    if (stopped) return;
    stopped = true;
    clearTimeout(timer);
  };
}
