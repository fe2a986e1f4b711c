// The rewrite of an act whose video segment the cloud service refused on content review.
//
// rewrite_video_act checks that the named group still is what the page listed and that its latest
// generation failed on review, takes a snapshot of the whole act (its shots, their images and
// character choices, and the order of every shot of the project), registers a video_rewrite job and
// posts its task. The task checks the segment again, has the language model rewrite the act's shots
// (no database connection is held meanwhile), checks the answer, and in one transaction that takes
// the write lock first compares the snapshot with the stored state and only then writes the new
// texts, resets the shots to pending and removes their images and character bindings. The image
// files nobody references any more are removed after the commit. video_segments is never written.
//
// The job registry is the only guard: no other split, shot move, rewrite, or video job on the act's
// groups runs while the job is active; edits through other commands are caught by the snapshot.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/app_error.h"
#include "models/shot.h"
#include "providers/cloud_llm.h"
#include "services/storyboard/storyboard.h"
#include "services/video/video_rewrite_answer.h"

namespace drawlark {

class DbPool;
class JobRegistry;
struct JobEntry;
struct JobRuntime;
struct WorkspaceSession;

// The act as the command saw it, handed to the task and never changed.
struct ActRewriteInput {
  std::string project_id;
  std::vector<std::int64_t> act_groups;              // every planned group holding a shot of the act, in plan order
  std::vector<models::Shot> act_shots;               // in the project's shot order
  std::vector<std::string> shot_ids;                 // the refused group's shots, as the request named them
  std::vector<models::ShotImage> images;             // per act shot in order, its images by id
  std::vector<models::CharacterBinding> selections;  // per act shot in order, by character id
  std::vector<models::ShotOrderEntry> order;         // every shot of the project
  std::int64_t group_index = 0;
};

// The fixed system instruction of the rewrite (4273 bytes).
std::string_view rewrite_instruction();

// The two chat messages: the instruction, and the act's shots written out block by block.
std::vector<ChatMessage> build_rewrite_messages(const std::vector<models::Shot>& act_shots);

// The time of day after the last "|" or "｜" of a scene text ("客厅｜次日黎明" -> "次日黎明"), when
// there is a place before the bar and the text after it ends with a time word.
std::optional<std::string> time_of_day_after_bar(std::string_view scene);

// Whether a segment's error text is a refusal on content review.
bool is_content_review_failure(std::string_view error);

// The plan's groups (index and shot ids) of these shots; prompts are not built.
std::vector<SegmentSelection> plan_segments_of_shots(const std::vector<models::Shot>& shots);

// The command's checks and snapshot, without registering anything.
Result<ActRewriteInput> snapshot_rewrite_act(DbPool& pool, const std::string& project_id, std::int64_t group_index,
                                             const std::vector<std::string>& shot_ids);

// rewrite_video_act: the token (before any database access), the checks and the snapshot, then
// the job's registration and its task. Answers the registered entry. `chat` says where the model is.
Result<JobEntry> start_rewrite_job(const JobRuntime& runtime, const WorkspaceSession& ws, const std::string& project_id,
                                   std::int64_t group_index, const std::vector<std::string>& shot_ids,
                                   const std::optional<std::string>& token,
                                   const ChatSettings& chat = default_chat_settings());

// The task's work: the segment re-check, the model, the answer's checks and the save.
Result<void> rewrite_act(DbPool& pool, const std::filesystem::path& storage_dir, const ActRewriteInput& input,
                         std::string_view token, const ChatSettings& chat = default_chat_settings());

// The save: count and time-of-day checks, then one transaction (write lock first, snapshot compare,
// writes), then the removal of image files nothing references any more.
Result<void> save_rewritten_act(DbPool& pool, const std::filesystem::path& storage_dir, const ActRewriteInput& input,
                                const std::vector<RewrittenShot>& rewritten);

// The body of the job's task: running, rewrite_act, done or failed.
void run_rewrite_job(JobRegistry& jobs, DbPool& pool, const std::filesystem::path& storage_dir,
                     const std::string& job_id, const ActRewriteInput& input, std::string_view token,
                     const ChatSettings& chat);

}  // namespace drawlark
