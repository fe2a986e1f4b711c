// What a replacement submission carries besides its video: the role cues that place each new
// person in the submitted window, and the upload record that keeps the addresses of the person
// images uploaded for one request (person-upload.json, upload-<request id>.json).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/app_error.h"
#include "base/uuid_text.h"
#include "models/replacement_draft.h"
#include "models/replacement_records.h"

namespace drawlark {

class DbPool;

// The role cues of the window [w0, w1) of clip frames (w0 < w1): for each shot overlapping it, the
// mark of each track nearest to the overlap (the earlier one on a tie), placed at its box centre
// when it lies in the overlap, else at the tracked position of its track inside the overlap nearest
// to it (the box centre when there is none). Frames count from w0, positions in percent. The shots
// are ones require_marked_person accepted; `positions` are in track-positions.json order.
std::vector<models::RoleCueWindow> plan_role_cues(const std::vector<models::ShotSelection>& shots, std::uint32_t w0,
                                                  std::uint32_t w1,
                                                  const std::vector<models::TrackedPosition>& positions);

// The addresses an upload record at `path` keeps for `request_id`, when it reads, belongs to that
// request and holds exactly `people` addresses (an older one-image record holds one). Any other
// case, a missing or unreadable file included, gives none.
std::optional<std::vector<std::string>> reusable_upload(const std::filesystem::path& path, const Uuid& request_id,
                                                        std::size_t people);

// Writes the record through a temporary file and a rename; with a ledger, the temporary file is
// recorded there while it exists. A temporary file that cannot be made, or the rename:
// replacement_file_error; the write: "无法保存人物参考图上传记录，请重试" (code error).
Result<void> write_upload_record(const std::filesystem::path& path, const Uuid& request_id,
                                 const std::vector<std::string>& urls, DbPool* ledger = nullptr);

}  // namespace drawlark
