// One frame of an imported clip's normalised source video as a JPEG picture, for the page that
// marks people frame by frame. Reads the clip folder only and takes no lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.h"

namespace drawlark {

struct WorkspaceSession;

// The FFmpeg arguments after the hardened start that grab `frame` of `source` (24 frames a second):
// a seek to the frame's whole second, then the frame's place in that second, at most 960 pixels wide.
std::vector<std::string> frame_grab_arguments(const std::filesystem::path& source, std::uint32_t frame);

// The JPEG bytes of frame `frame` of the clip `draft_id`.
Result<std::string> replacement_frame(const WorkspaceSession& session, std::string_view draft_id, std::uint32_t frame);

}  // namespace drawlark
