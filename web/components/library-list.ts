// The list of a library page: numbered loads (an answer is used only while its load is the
// latest), a reread every LIBRARY_POLL_MS while any entry generates, and one place that every new
// list passes through, so each entry that leaves "generating" is announced once.
import { useCallback, useEffect, useRef, useState } from "react";

import { useLoadNumbers } from "../lib/current.ts";
import { everyMs } from "../lib/polling.ts";
import { anyGenerating, LIBRARY_POLL_MS, rememberStatuses, replaceOrPrepend, type StatusItem } from "./status-memory.ts";

export interface LibraryListOptions<T extends StatusItem, R> {
  /** Reads the whole list. Pass stable functions here (module level or useCallback). */
  read: () => Promise<R>;
  /** The list in a read's answer; called only for the latest load, so it may also keep what else the answer holds. */
  accept: (answer: R) => T[];
  /** Tells the outcomes of `next` against the statuses remembered from the list before. */
  announce: (memory: ReadonlyMap<string, string>, next: readonly T[]) => void;
  /** A failed read: the list stays as it was (empty when there was none yet). */
  onFailure?: (failure: unknown) => void;
}

export interface LibraryList<T extends StatusItem> {
  items: T[] | null;
  /** The list as last set, for handlers that run between renders. */
  current: () => T[] | null;
  /** False once the page has gone: answers that arrive later change nothing. */
  alive: () => boolean;
  /** A list set outside a load (a command's answer, a deletion or its undoing): loads in flight are dropped. */
  replace: (next: T[]) => void;
  /** One entry from a command's answer, in place of the entry with its id or first. */
  put: (item: T) => void;
  /** Forgets an entry's remembered status, so that the next list does not announce it again. */
  forget: (id: string) => void;
  load: () => Promise<void>;
}

export function useLibraryList<T extends StatusItem, R = T[]>({ read, accept, announce, onFailure }: LibraryListOptions<T, R>): LibraryList<T> {
  const [items, setItems] = useState<T[] | null>(null);
  const itemsRef = useRef<T[] | null>(null);
  const memory = useRef(new Map<string, string>());
  const loads = useLoadNumbers();
  const aliveRef = useRef(true);

  const apply = useCallback(
    (next: T[]) => {
      announce(memory.current, next);
      memory.current = rememberStatuses(next);
      itemsRef.current = next;
      setItems(next);
    },
    [announce],
  );

  const replace = useCallback(
    (next: T[]) => {
      loads.skip();
      apply(next);
    },
    [apply, loads],
  );

  const put = useCallback((item: T) => replace(replaceOrPrepend(itemsRef.current, item)), [replace]);

  const load = useCallback(async () => {
    const latest = loads.begin();
    try {
      const answer = await read();
      if (!aliveRef.current || !latest()) return;
      const next = accept(answer);
      apply(Array.isArray(next) ? next : []);
    } catch (failure) {
      if (!aliveRef.current || !latest()) return;
      if (itemsRef.current === null) apply([]);
      onFailure?.(failure);
    }
  }, [apply, read, accept, onFailure, loads]);

  useEffect(() => {
    aliveRef.current = true;
    const timer = setTimeout(() => void load(), 0);
    return () => {
      aliveRef.current = false;
      clearTimeout(timer);
    };
  }, [load]);

  const generating = anyGenerating(items);
  useEffect(() => {
    if (!generating) return;
    return everyMs(LIBRARY_POLL_MS)(() => void load());
  }, [generating, load]);

  const current = useCallback(() => itemsRef.current, []);
  const alive = useCallback(() => aliveRef.current, []);
  const forget = useCallback((id: string) => void memory.current.delete(id), []);
  return { items, current, alive, replace, put, forget, load };
}
