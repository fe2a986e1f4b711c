// The finished video of a video project: its finished segments joined in group order, stored as a
// new media file, and recorded as the project's one row of video_clips.
//
// The join runs in a private working folder (0700) made in $TMPDIR (else /tmp) and removed on every
// way out. The joined file is copied as a stream into the storage folder under a new key; the
// project's older clips are deleted and the new row inserted in one transaction, and the older
// files are removed only after it commits: a merge that fails anywhere leaves the previous finished
// video as it was, and takes its own new file with it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.h"
#include "models/video.h"
#include "services/video/video_concat.h"

namespace drawlark {

struct WorkspaceSession;

// A row takes part in a merge when its status is exactly "done" and its storage key, trimmed of
// white space, is not empty. Answers those rows in the order given.
std::vector<const models::VideoSegment*> keep_mergeable_segments(std::span<const models::VideoSegment> segments);

// The segments a merge would skip: the stored rows that are not mergeable, plus the planned groups
// without any stored row.
std::int64_t merge_pending_count(std::span<const models::VideoSegment> segments,
                                 std::span<const std::int64_t> planned_groups);

// $TMPDIR when set and not empty, else /tmp.
std::filesystem::path merge_temp_root();

struct MergeOptions {
  // Where the private working folder is made; empty: merge_temp_root().
  std::filesystem::path temp_root;
  ConcatSeams concat;
};

// export_video: joins the project's mergeable segments (refusing while segments are unfinished,
// unless allow_partial) and answers the new clip's view (created_at empty). Blocking: runs FFmpeg.
Result<models::VideoClipView> merge_finished_video(const WorkspaceSession& session, std::string_view project_id,
                                                   bool allow_partial, const MergeOptions& options = {});

}  // namespace drawlark
