// The statements that write shot and shot-image rows, each written once for every caller (adding,
// splitting, uploading, generating, selecting, moving and editing shots). Values are bound in the
// order of their placeholders.
#pragma once

namespace drawlark {

// A new pending shot: id, project_id, "index", content, prompt, start_ms, end_ms, act_index,
// act_title, act_scene, act_mood, shot_size, camera, audio.
inline constexpr const char* kInsertShot =
    "INSERT INTO shots (id, project_id, \"index\", content, prompt, status, start_ms, end_ms,\n"
    "                                 act_index, act_title, act_scene, act_mood, shot_size, camera, audio)\n"
    "               VALUES (?, ?, ?, ?, ?, 'pending', ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// A new image, already the selected one: id, shot_id, storage_key, prompt, params.
inline constexpr const char* kInsertShotImage =
    "INSERT INTO shot_images (id, shot_id, storage_key, prompt, params, is_selected) VALUES (?, ?, ?, ?, ?, 1)";

// No image of the shot is selected: shot_id.
inline constexpr const char* kClearShotImageSelection = "UPDATE shot_images SET is_selected = 0 WHERE shot_id = ?";

// Only the given image of the shot is selected: image id, shot_id.
inline constexpr const char* kSelectOnlyShotImage = "UPDATE shot_images SET is_selected = (id = ?) WHERE shot_id = ?";

// The shot points at a new image of its own and takes the given status: image id, status, shot id.
inline constexpr const char* kPointShotAtNewImage =
    "UPDATE shots SET selected_image_id = ?, status = ?, updated_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now') "
    "WHERE id = ?";

// The shot points at an image the user chose; a pending shot becomes generated: image id, shot id.
inline constexpr const char* kPointShotAtChosenImage =
    "UPDATE shots SET selected_image_id = ?, status = CASE WHEN status = 'pending' THEN 'generated' ELSE status END, "
    "updated_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now') WHERE id = ?";

// A shot's position in its project's list: "index", id.
inline constexpr const char* kSetShotIndex =
    "UPDATE shots SET \"index\" = ?, updated_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now') WHERE id = ?";

// A shot's position and act after a move: "index", act_index, act_title, project_id, id.
inline constexpr const char* kPlaceShot =
    "UPDATE shots SET \"index\" = ?, act_index = ?, act_title = ? WHERE project_id = ? AND id = ?";

// The start of an edit of shot columns; the editor appends ", <column> = ?" pairs and its WHERE clause.
inline constexpr const char* kUpdateShotPrefix = "UPDATE shots SET updated_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now')";

}  // namespace drawlark
