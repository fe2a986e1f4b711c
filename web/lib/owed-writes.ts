// Writes the pages owe the native core: what is typed and not written yet, by every page that
// writes later than the key press (the storyboards when a field loses focus, the image creation
// page a moment after the last edit). Each owed write is the command that would write it, kept
// under a key of its own (one per shot, one per project header, one per image project's draft)
// until a write of exactly that text has answered. So that a reload or a closed window loses nothing:
// - they are kept in local storage (shortly after each change, and at once when the page is hidden
//   or goes away), per account;
// - when the page is hidden or goes away they are sent with a request that outlives the page;
// - the next opening of the account's workspace writes what is still kept before any page reads.
// A reload opens a new workspace session before the old page goes away, so the request sent on
// leaving may be refused as from a closed session; the kept copy is written on the next opening.
import { invoke } from "./bridge.ts";

export interface OwedWrite {
  command: string;
  args: Record<string, unknown>;
}

const STORAGE_PREFIX = "drawlark_owed_writes:";
const PERSIST_DELAY_MS = 250;

const owed = new Map<string, OwedWrite>();
let owner: string | undefined;
let session: string | undefined;
let persistTimer: ReturnType<typeof setTimeout> | undefined;
let listening = false;

const same = (a: OwedWrite, b: OwedWrite) => a.command === b.command && JSON.stringify(a.args) === JSON.stringify(b.args);

function isOwedWrite(value: unknown): value is OwedWrite {
  if (value === null || typeof value !== "object") return false;
  const record = value as Partial<OwedWrite>;
  return typeof record.command === "string" && record.args !== null && typeof record.args === "object";
}

function readKept(user: string): Map<string, OwedWrite> {
  const kept = new Map<string, OwedWrite>();
  try {
    const stored: unknown = JSON.parse(localStorage.getItem(STORAGE_PREFIX + user) ?? "{}");
    if (stored !== null && typeof stored === "object")
      for (const [key, write] of Object.entries(stored)) if (isOwedWrite(write)) kept.set(key, write);
  } catch {
    // Unreadable: nothing kept.
  }
  return kept;
}

/** Keeps what is owed now in local storage (under the account whose workspace is open). */
export function persistOwedWrites(): void {
  clearTimeout(persistTimer);
  persistTimer = undefined;
  if (owner === undefined) return;
  try {
    if (owed.size === 0) localStorage.removeItem(STORAGE_PREFIX + owner);
    else localStorage.setItem(STORAGE_PREFIX + owner, JSON.stringify(Object.fromEntries(owed)));
  } catch {
    // Storage full or refused: the write on leaving is all that is left.
  }
}

function schedulePersist(): void {
  if (persistTimer === undefined) persistTimer = setTimeout(persistOwedWrites, PERSIST_DELAY_MS);
}

/** Hidden or going away: keep everything owed, and send it with requests that outlive the page. */
export function sendOwedWritesOnLeave(): void {
  persistOwedWrites();
  if (session === undefined) return;
  for (const [key, write] of owed) {
    invoke(write.command, { ...write.args, workspaceSession: session }, { outlivePage: true }).then(
      () => settleWrite(key, write),
      () => undefined,
    );
  }
}

function listenForLeaving(): void {
  if (listening || typeof window === "undefined") return;
  listening = true;
  window.addEventListener("pagehide", sendOwedWritesOnLeave);
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "hidden") sendOwedWritesOnLeave();
  });
}

/** `key` now owes `write` (in place of what it owed before). */
export function oweWrite(key: string, write: OwedWrite): void {
  const before = owed.get(key);
  if (before && same(before, write)) return;
  owed.set(key, write);
  listenForLeaving();
  schedulePersist();
}

/** A write answered: `key` owes nothing more, unless something else was typed since. */
export function settleWrite(key: string, written: OwedWrite): void {
  const current = owed.get(key);
  if (!current || !same(current, written)) return;
  owed.delete(key);
  schedulePersist();
}

/** `key` owes nothing any more (its record is being deleted). */
export function dropWrite(key: string): void {
  if (owed.delete(key)) schedulePersist();
}

/** A refusal of the native core (an AppError other than a closed session) will not change by trying again. */
function refused(failure: unknown): boolean {
  if (failure === null || typeof failure !== "object") return false;
  const code = (failure as { code?: unknown }).code;
  return typeof code === "string" && code !== "cancelled";
}

/**
 * The workspace of account `user` is open under `workspaceSession`: writes what a page of this
 * account left owed, in the order it was typed; what cannot be written now stays owed.
 */
export async function replayOwedWrites(user: string, workspaceSession: string): Promise<void> {
  if (owner !== user) {
    persistOwedWrites();
    owed.clear();
  }
  owner = user;
  session = workspaceSession;
  if (typeof localStorage === "undefined") return;
  for (const [key, write] of readKept(user)) {
    if (owed.has(key)) continue;
    try {
      await invoke(write.command, { ...write.args, workspaceSession });
    } catch (failure) {
      if (!refused(failure)) owed.set(key, write);
    }
  }
  persistOwedWrites();
  if (owed.size > 0) listenForLeaving();
}

/** Forgets everything in memory, as a full page load does (tests only). */
export function resetOwedWritesForTests(): void {
  clearTimeout(persistTimer);
  persistTimer = undefined;
  owed.clear();
  owner = undefined;
  session = undefined;
}
