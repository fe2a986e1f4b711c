// Sending one replacement request to the cloud service: the project's pending single submission,
// or the request of one segment of its batch. The request must be the stored one, with the duration
// and price the page shows, and the grey preview must still belong to the marks. The video sent is
// depth.mp4 (or its platform copy depth-mini.mp4) for a single submission and the segment's reference
// cut for a segment; the person images are uploaded once per request and their addresses kept in
// the clip folder; role cues go along with two or more people. Nothing in the document changes.
//
// Locks: the submit lock, then the file lock, which is let go during the uploads and the cloud
// request; the submit lock is let go before the cloud request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/app_error.h"
#include "models/replacement_records.h"

namespace drawlark {

struct WorkspaceSession;
// Where the submission's requests go: the cloud base and the image upload base.
struct SubmitTargets {
  std::string cloud_base;
  std::optional<std::string> mxapi_base;
};
// cloud_api_base() and mxapi_base().
SubmitTargets default_submit_targets();

Result<models::Started> submit_replacement_video(const WorkspaceSession& workspace, std::string_view project_id,
                                                 std::string_view request_id, std::uint32_t duration,
                                                 std::uint32_t expected_price, std::string_view token,
                                                 const SubmitTargets& targets = default_submit_targets());

}  // namespace drawlark
