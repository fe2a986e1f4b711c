// Stored rows in the headless host's wire form for the workspace tests.
import type { ShotView } from "./workspace-types.ts";

/** When every fixture row was written. */
export const FIXTURE_TIME = "2026-01-01T00:00:00Z";

/**
 * A shot of project "p-1" as list_shots answers it: pending, empty, with no characters, act,
 * video fields or picture, but for what `fields` gives.
 */
export function shotView(fields: Partial<ShotView> & Pick<ShotView, "id" | "index">): ShotView {
  return {
    project_id: "p-1",
    content: "",
    status: "pending",
    character_ids: [],
    characters: [],
    selected_image_storage_key: null,
    image_count: 0,
    act_index: null,
    act_title: null,
    act_scene: null,
    act_mood: null,
    shot_size: null,
    camera: null,
    audio: null,
    created_at: FIXTURE_TIME,
    updated_at: FIXTURE_TIME,
    ...fields,
  };
}
