// Local storage that never throws: a page without it (or one that refuses it) reads nothing and
// keeps what it writes for the current page only.

function storage(): Storage | undefined {
  try {
    return typeof localStorage === "undefined" ? undefined : localStorage;
  } catch {
    return undefined;
  }
}

/** The stored value of `key`, or null when there is none or the storage cannot be read. */
export function readKey(key: string): string | null {
  try {
    return storage()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

/** Stores `value` under `key`, or removes the entry for null; a full or refused storage is ignored. */
export function writeKey(key: string, value: string | null): void {
  try {
    const store = storage();
    if (!store) return;
    if (value === null) store.removeItem(key);
    else store.setItem(key, value);
  } catch {
    // a full or refused storage keeps nothing
  }
}
