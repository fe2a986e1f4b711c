// Polling in one place: one question asked at each tick of a schedule, a tick skipped while the
// previous question is unanswered, and nothing reported once the poll has been stopped (a replaced
// poll, an ended job or a closed page).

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
