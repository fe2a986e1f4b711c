// The adoption of a video-replacement draft that an earlier front end kept in local storage: the
// native core turns it into a replacement project (or answers the project that already holds its
// clip), and the stored entry is removed only after that succeeded.
import { invokeCmd } from "../../lib/api.ts";
import { readKey, writeKey } from "../../lib/storage.ts";

export const LEGACY_DRAFT_PREFIX = "vexa_video_replacement_";

export function legacyDraftKey(userId: string): string {
  return LEGACY_DRAFT_PREFIX + userId;
}

/** The stored draft when it can be adopted: it has a clip id and a non-empty list of shots. */
export function readLegacyDraft(text: string | null): Record<string, unknown> | null {
  if (text === null) return null;
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  if (value === null || typeof value !== "object" || Array.isArray(value)) return null;
  const draft = value as { clip?: unknown; shots?: unknown };
  const clip = draft.clip as { id?: unknown } | null | undefined;
  if (clip === null || typeof clip !== "object" || clip.id === undefined || clip.id === null || clip.id === "") return null;
  if (!Array.isArray(draft.shots) || draft.shots.length === 0) return null;
  return value as Record<string, unknown>;
}

/**
 * Moves the legacy draft of `userId` into a project; resolves with the project id, or null when no
 * adoptable draft is stored. A failure of the native adoption passes to the caller and keeps the
 * entry, so the next call tries again.
 */
export async function adoptReplacementDraft(userId: string): Promise<string | null> {
  const key = legacyDraftKey(userId);
  const draft = readLegacyDraft(readKey(key));
  if (draft === null) return null;
  const projectId = await invokeCmd<string>("adopt_replacement_draft", { draft });
  // Should the removal fail, the next adoption finds the same clip and answers the same project.
  writeKey(key, null);
  return projectId;
}
