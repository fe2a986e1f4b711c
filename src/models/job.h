// Background jobs: the snapshot get_job answers, the outcome of one item, the ticket a starting
// command answers, and the bodies of generate_batch and split_storyboard.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/app_error.h"

namespace drawlark::models {

namespace job_kind {
inline constexpr std::string_view kBatchGenerate = "batch_generate";
inline constexpr std::string_view kSplit = "split";
inline constexpr std::string_view kVideoGenerate = "video_generate";
inline constexpr std::string_view kShotReorder = "shot_reorder";
inline constexpr std::string_view kVideoRewrite = "video_rewrite";
}  // namespace job_kind

namespace job_status {
inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kRunning = "running";
inline constexpr std::string_view kDone = "done";
inline constexpr std::string_view kFailed = "failed";
}  // namespace job_status

struct GenerationResult {
  std::string status;                    // "ok" or "error"
  std::optional<std::string> image_url;  // left out when unset
  std::optional<std::string> error;      // left out when unset

  bool operator==(const GenerationResult&) const = default;
};

struct Job {
  std::string id;
  std::string type;
  std::string status;
  std::int64_t total = 0;
  std::int64_t done = 0;
  std::int64_t failed = 0;
  // Keyed by item id (a shot id, or a segment number as decimal text). Written in map order.
  std::unordered_map<std::string, GenerationResult> results;
  std::optional<std::string> error;
  std::string created_at;                    // "%Y-%m-%dT%H:%M:%SZ"
  std::optional<std::int64_t> group_index;   // left out when unset
  std::vector<std::string> target_shot_ids;  // left out when empty
};

struct JobTicket {
  std::string id;
  std::string type;
  std::string status;
  std::int64_t total = 0;
  std::string project_id;                   // empty when the job has no project
  std::optional<std::int64_t> group_index;  // left out when unset
};

OJson write_view(const GenerationResult& result);
OJson write_view(const Job& job);
OJson write_views(const std::vector<Job>& jobs);
OJson write_view(const JobTicket& ticket);

// Body of generate_batch. Every field has a default.
struct BatchGenerateIn {
  std::optional<std::string> aspect_ratio;
  bool only_pending = true;
  std::optional<std::int64_t> seed;
  std::optional<double> ref_strength;
};

std::expected<BatchGenerateIn, std::string> read_batch_generate_in(const Json& body);

// Body of split_storyboard.
struct SplitIn {
  std::optional<std::string> script;
};

std::expected<SplitIn, std::string> read_split_in(const Json& body);

}  // namespace drawlark::models
