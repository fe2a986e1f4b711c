// Stale-answer bookkeeping in one place: an answer is used only while the sign-in it was asked
// under is still the current one, and (for numbered loads) no later load of the same data began.
import { useMemo, useRef } from "react";

import { getAuthSessionId } from "./api.ts";

/** The sign-in current when it was taken: its id (which keys work kept for it) and a check that holds while it is still the current one. */
export interface Login {
  readonly id: string;
  current(): boolean;
}

export function loginNow(): Login {
  const id = getAuthSessionId();
  return { id, current: () => getAuthSessionId() === id };
}

/** A check that holds while the sign-in is the one current when it was taken. */
export function sameLogin(): () => boolean {
  return loginNow().current;
}

export interface LoadNumbers {
  /** Starts a load; its check holds until the next begin() or skip(). */
  begin(): () => boolean;
  /** Makes every load under way stale (an answer of another call replaced what they would show). */
  skip(): void;
}

/** Numbered loads of one piece of a component's data: only the answer of the latest counts. */
export function useLoadNumbers(): LoadNumbers {
  const counter = useRef(0);
  return useMemo(
    () => ({
      begin() {
        const mine = ++counter.current;
        return () => counter.current === mine;
      },
      skip() {
        counter.current += 1;
      },
    }),
    [],
  );
}
