// The status memory of the library pages: which entries left "generating" since the list before.

export interface StatusItem {
  id: string;
  status: string;
}

export type StatusMemory = ReadonlyMap<string, string>;

/** The items whose remembered status was "generating" and whose status now is another one. */
export function finishedSince<T extends StatusItem>(memory: StatusMemory, items: readonly T[]): T[] {
  return items.filter((item) => memory.get(item.id) === "generating" && item.status !== "generating");
}

export function rememberStatuses(items: readonly StatusItem[]): Map<string, string> {
  return new Map(items.map((item) => [item.id, item.status]));
}

export function anyGenerating(items: readonly StatusItem[] | null | undefined): boolean {
  return items ? items.some((item) => item.status === "generating") : false;
}

/** The list with `item` in place of the entry with its id, or first when there is none. */
export function replaceOrPrepend<T extends { id: string }>(items: readonly T[] | null | undefined, item: T): T[] {
  if (!items) return [item];
  if (items.some((entry) => entry.id === item.id)) return items.map((entry) => (entry.id === item.id ? item : entry));
  return [item, ...items];
}

/** How often the library pages reread their lists while anything generates. */
export const LIBRARY_POLL_MS = 2000;
