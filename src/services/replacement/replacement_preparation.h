// The grey reference of an imported clip: the marks written as selection.json, the model's render
// of depth.mp4 and track-positions.json, and the checks of the rendered video's size and frames.
// One preparation runs at a time in the whole program; a second one is refused at once.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/app_error.h"
#include "models/replacement_draft.h"
#include "services/replacement/replacement_runtime.h"

namespace drawlark {

struct WorkspaceSession;

struct PrepareRequest {
  std::string_view draft_id;  // the clip, naming its folder
  const std::vector<models::ShotSelection>* shots = nullptr;
  std::uint64_t person_count = 0;
  std::string_view operation_id;  // names the progress event
};

Result<void> prepare_replacement_video(const WorkspaceSession& session, const ModelRuntimePlace& runtime,
                                       const PrepareRequest& request);

// The selection.json text: numbered false, the people count and the shots, every object's keys in
// ascending order.
std::string selection_file_text(const std::vector<models::ShotSelection>& shots, std::uint64_t person_count);

}  // namespace drawlark
