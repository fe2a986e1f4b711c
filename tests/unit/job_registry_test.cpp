// The job registry: which active job refuses which start (with the exact refusal), the update
// operations, snapshots and tickets, the listing of active jobs, and the completion guard that
// fails a job whose task ends without finishing it. The tests share one registry, so every test
// works on projects of its own (fresh UUIDs).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <map>
#include <regex>
#include <stdexcept>
#include <thread>

#include "base/uuid_text.h"
#include "services/runtime/jobs.h"
#include "services/runtime/task_pool.h"

namespace drawlark {
namespace {

namespace kind = models::job_kind;
namespace status = models::job_status;

// One registry for the whole test program, never cleared between tests, so isolation comes only
// from fresh project ids.
JobRegistry jobs;

// A new random v4 UUID text on each call, so no two cases share a project.
std::string fresh_project() { return Uuid::random_v4().str(); }

// Refusal messages are compared byte for byte with what the registry answers.
constexpr std::string_view kSplitBlockedByEdit = "本项目正在改写或调整分镜，请完成后再重新分镜";
constexpr std::string_view kSplitBusy = "本项目正在智能分镜，请完成后再试";
constexpr std::string_view kVideoBusy = "该分段或批量视频生成任务进行中，请等待完成后再试";
constexpr std::string_view kMoveBusy = "本项目正在处理分镜或生成视频，请完成后再移动镜头";
constexpr std::string_view kRewriteBusy = "本幕或批量任务正在进行，请完成后再改写";

// An entry already in the registry when the start comes.
struct Existing {
  std::string_view type;
  // No group means the entry covers all groups.
  std::optional<std::int64_t> group = std::nullopt;
  // Target groups, which rewrite entries use.
  std::vector<std::int64_t> targets = {};
  // Each key gets an ok result, as if that group or shot had already finished.
  std::vector<std::string> result_keys = {};
  // Running unless a case asks for another status; the status text is stored exactly as given.
  std::string_view status = status::kRunning;
  // Same puts the entry in the project under test, Other in a fresh project, and None leaves it
  // without a project.
  enum Owner { Same, Other, None } owner = Same;
};

// The start under test.
struct Start {
  std::string_view type;
  std::optional<std::int64_t> group = std::nullopt;
  std::vector<std::int64_t> targets = {};
};

// Builds the entry by hand with new_job (total 3) and registers it directly, going around the
// begin_* checks, so any combination can be set up.
void put(const std::string& project, const Existing& e) {
  JobEntry entry = new_job(e.type, project, 3);
  entry.status = std::string(e.status);
  entry.group_index = e.group;
  entry.target_groups = e.targets;
  for (const auto& key : e.result_keys) entry.results[key] = models::GenerationResult{"ok", "u", std::nullopt};
  if (e.owner == Existing::Other) entry.project_id = fresh_project();
  if (e.owner == Existing::None) entry.project_id.reset();
  jobs.register_job(std::move(entry));
}

// The start's refusal message, or "" when it registered a job (checked to be findable and pending).
std::string try_start(const std::string& project, const Start& s) {
  std::optional<std::string> id;
  std::optional<AppError> refusal;
  // Records either the new entry's id or the refusal, for the starts whose result holds an entry.
  auto take = [&](auto&& r) {
    if (r)
      id = r->id;
    else
      refusal = r.error();
  };
  // A batch start gives back an entry directly and has no refusal path.
  if (s.type == kind::kBatchGenerate) {
    id = jobs.begin_batch_job(project, 0).id;
  } else if (s.type == kind::kSplit) {
    take(jobs.begin_split_job(project));
  } else if (s.type == kind::kVideoGenerate) {
    // A video start always has total 2; a Start without a group asks for all groups.
    take(jobs.begin_video_job(project, 2, s.group));
  } else if (s.type == kind::kVideoRewrite) {
    // A rewrite without a group starts at group 0, with the case's targets and the single shot s1.
    take(jobs.begin_rewrite_job(project, s.group.value_or(0), s.targets, {"s1"}));
  } else {
    // The shot reorder start answers with only the id, not an entry.
    auto r = jobs.begin_shot_reorder_job(project);
    if (r)
      id = *r;
    else
      refusal = r.error();
  }
  if (refusal) {
    // Every refusal carries the code error; only the message tells the conflicts apart.
    EXPECT_EQ(refusal->code, "error");
    return refusal->message;
  }
  auto found = jobs.find_job(*id);
  // An accepted start must have registered a pending entry of the requested type in this project.
  EXPECT_TRUE(found && found->type == s.type && found->status == status::kPending && found->project_id == project);
  return "";
}

TEST(JobRegistryConflicts, WhichActiveEntryRefusesWhichStart) {
  struct Case {
    const char* why;
    Existing existing;
    Start start;
    std::string_view refusal;  // "" when accepted
  };
  // A video start and a rewrite meet through the rewrite's target groups, not its own index: group
  // 4 passes beside a rewrite of index 4 that targets 1 and 2. A rewrite beside an all-groups
  // video is accepted only when that video already holds a result under each target's key, as with
  // 1 and 2 or -1. A rewrite with no targets passes even when there are no results.
  const Case cases[] = {
      // A batch is never refused.
      {"batch beside batch", {kind::kBatchGenerate}, {kind::kBatchGenerate}, ""},
      {"batch beside split", {kind::kSplit}, {kind::kBatchGenerate}, ""},
      {"batch beside video", {kind::kVideoGenerate}, {kind::kBatchGenerate}, ""},
      {"batch beside move", {.type = kind::kShotReorder, .status = status::kPending}, {kind::kBatchGenerate}, ""},
      {"batch beside rewrite", {.type = kind::kVideoRewrite, .targets = {1}}, {kind::kBatchGenerate}, ""},
      // split
      {"split beside batch", {kind::kBatchGenerate}, {kind::kSplit}, ""},
      {"split beside split", {kind::kSplit}, {kind::kSplit}, kSplitBusy},
      {"split beside pending split", {.type = kind::kSplit, .status = status::kPending}, {kind::kSplit}, kSplitBusy},
      {"split beside video", {kind::kVideoGenerate}, {kind::kSplit}, ""},
      {"split beside move",
       {.type = kind::kShotReorder, .status = status::kPending},
       {kind::kSplit},
       kSplitBlockedByEdit},
      {"split beside rewrite", {.type = kind::kVideoRewrite, .targets = {1}}, {kind::kSplit}, kSplitBlockedByEdit},
      // video_generate
      {"video beside batch", {kind::kBatchGenerate}, {kind::kVideoGenerate}, ""},
      {"video beside split", {kind::kSplit}, {kind::kVideoGenerate, 1}, ""},
      {"group 2 beside group 3", {kind::kVideoGenerate, 3}, {kind::kVideoGenerate, 2}, ""},
      {"group 3 beside group 3", {kind::kVideoGenerate, 3}, {kind::kVideoGenerate, 3}, kVideoBusy},
      {"all groups beside group 3", {kind::kVideoGenerate, 3}, {kind::kVideoGenerate}, kVideoBusy},
      {"group 2 beside all groups", {kind::kVideoGenerate}, {kind::kVideoGenerate, 2}, kVideoBusy},
      {"all groups beside all groups", {kind::kVideoGenerate}, {kind::kVideoGenerate}, kVideoBusy},
      {"group 0 beside group 0", {kind::kVideoGenerate, 0}, {kind::kVideoGenerate, 0}, kVideoBusy},
      {"video beside move",
       {.type = kind::kShotReorder, .status = status::kPending},
       {kind::kVideoGenerate, 1},
       kVideoBusy},
      {"group 1 beside rewrite of 1,2", {kind::kVideoRewrite, 1, {1, 2}}, {kind::kVideoGenerate, 1}, kVideoBusy},
      {"group 2 beside rewrite of 1,2", {kind::kVideoRewrite, 1, {1, 2}}, {kind::kVideoGenerate, 2}, kVideoBusy},
      {"group 4 beside rewrite of 1,2", {kind::kVideoRewrite, 1, {1, 2}}, {kind::kVideoGenerate, 4}, ""},
      {"group equal to the rewrite's own index but not a target",
       {kind::kVideoRewrite, 4, {1, 2}},
       {kind::kVideoGenerate, 4},
       ""},
      {"all groups beside rewrite", {kind::kVideoRewrite, 1, {1, 2}}, {kind::kVideoGenerate}, kVideoBusy},
      {"all groups beside rewrite without targets", {kind::kVideoRewrite, 1, {}}, {kind::kVideoGenerate}, kVideoBusy},
      // shot_reorder
      {"move beside batch", {kind::kBatchGenerate}, {kind::kShotReorder}, ""},
      {"move beside split", {kind::kSplit}, {kind::kShotReorder}, kMoveBusy},
      {"move beside video", {kind::kVideoGenerate, 1}, {kind::kShotReorder}, kMoveBusy},
      {"move beside move", {.type = kind::kShotReorder, .status = status::kPending}, {kind::kShotReorder}, kMoveBusy},
      {"move beside rewrite", {.type = kind::kVideoRewrite, .targets = {1}}, {kind::kShotReorder}, kMoveBusy},
      // video_rewrite
      {"rewrite beside batch", {kind::kBatchGenerate}, {kind::kVideoRewrite, 1, {1}}, ""},
      {"rewrite beside split", {kind::kSplit}, {kind::kVideoRewrite, 1, {1}}, kRewriteBusy},
      {"rewrite beside move",
       {.type = kind::kShotReorder, .status = status::kPending},
       {kind::kVideoRewrite, 1, {1}},
       kRewriteBusy},
      {"rewrite beside rewrite of other groups",
       {kind::kVideoRewrite, 5, {5}},
       {kind::kVideoRewrite, 1, {1}},
       kRewriteBusy},
      {"rewrite of 1,2 beside group 2", {kind::kVideoGenerate, 2}, {kind::kVideoRewrite, 1, {1, 2}}, kRewriteBusy},
      {"rewrite of 1,2 beside group 3", {kind::kVideoGenerate, 3}, {kind::kVideoRewrite, 3, {1, 2}}, ""},
      {"rewrite of 1,2 beside all groups with both results",
       {.type = kind::kVideoGenerate, .result_keys = {"1", "2"}},
       {kind::kVideoRewrite, 1, {1, 2}},
       ""},
      {"rewrite of 1,2 beside all groups with result 1 only",
       {.type = kind::kVideoGenerate, .result_keys = {"1"}},
       {kind::kVideoRewrite, 1, {1, 2}},
       kRewriteBusy},
      {"rewrite of 1,2 beside all groups with result 2 only",
       {.type = kind::kVideoGenerate, .result_keys = {"2"}},
       {kind::kVideoRewrite, 1, {1, 2}},
       kRewriteBusy},
      {"rewrite of -1 beside all groups with result -1",
       {.type = kind::kVideoGenerate, .result_keys = {"-1"}},
       {kind::kVideoRewrite, -1, {-1}},
       ""},
      {"rewrite beside all groups with no results",
       {kind::kVideoGenerate},
       {kind::kVideoRewrite, 1, {1}},
       kRewriteBusy},
      {"rewrite without targets beside all groups with no results",
       {kind::kVideoGenerate},
       {kind::kVideoRewrite, 1, {}},
       ""},
      // Only active entries of the same project take part.
      {"finished split", {.type = kind::kSplit, .status = status::kDone}, {kind::kSplit}, ""},
      {"failed split", {.type = kind::kSplit, .status = status::kFailed}, {kind::kSplit}, ""},
      {"failed move", {.type = kind::kShotReorder, .status = status::kFailed}, {kind::kVideoGenerate}, ""},
      {"done rewrite",
       {.type = kind::kVideoRewrite, .group = 1, .targets = {1}, .status = status::kDone},
       {kind::kVideoRewrite, 1, {1}},
       ""},
      {"status is compared exactly", {.type = kind::kSplit, .status = "Running"}, {kind::kSplit}, ""},
      {"split of another project", {.type = kind::kSplit, .owner = Existing::Other}, {kind::kSplit}, ""},
      {"move of another project",
       {.type = kind::kShotReorder, .status = status::kPending, .owner = Existing::Other},
       {kind::kShotReorder},
       ""},
      {"split without a project", {.type = kind::kSplit, .owner = Existing::None}, {kind::kSplit}, ""},
  };
  // Each case gets a fresh project, so entries from earlier cases never take part.
  for (const auto& c : cases) {
    const std::string project = fresh_project();
    put(project, c.existing);
    // Counted before the start, so a refusal can be shown to have added nothing.
    const auto before = jobs.active_jobs(project).size();
    EXPECT_EQ(try_start(project, c.start), c.refusal) << c.why;
    if (!c.refusal.empty()) {
      EXPECT_EQ(jobs.active_jobs(project).size(), before) << c.why << ": a refusal registers nothing";
    }
  }
}

// A running split, a rewrite and a pending split together: the edit refusal must be the one given.
TEST(JobRegistryConflicts, EditRefusalWinsOverSplitRefusal) {
  // Both conflicts at once: the message must not depend on which entry the scan meets first.
  for (int i = 0; i < 20; ++i) {
    const std::string project = fresh_project();
    put(project, {kind::kSplit});
    put(project, {kind::kVideoRewrite, 1, {1}});
    put(project, {.type = kind::kSplit, .status = status::kPending});
    EXPECT_EQ(try_start(project, {kind::kSplit}), kSplitBlockedByEdit);
  }
}

// Both pending and running splits block a new split. Finishing one releases the project, and so
// does failing the next. Removing a shot reorder entry outright also frees its project.
TEST(JobRegistryConflicts, FinishingOrRemovingReleasesTheProject) {
  const std::string project = fresh_project();
  auto first = jobs.begin_split_job(project);
  ASSERT_TRUE(first);
  EXPECT_EQ(try_start(project, {kind::kSplit}), kSplitBusy);
  jobs.mark_job_running(first->id);
  EXPECT_EQ(try_start(project, {kind::kSplit}), kSplitBusy);
  jobs.finish_split_job(first->id, 4);
  auto second = jobs.begin_split_job(project);
  ASSERT_TRUE(second);
  jobs.fail_job(second->id, "x");
  EXPECT_EQ(try_start(project, {kind::kSplit}), "");

  const std::string moved = fresh_project();
  auto move = jobs.begin_shot_reorder_job(moved);
  ASSERT_TRUE(move);
  EXPECT_EQ(try_start(moved, {kind::kSplit}), kSplitBlockedByEdit);
  // Removal deletes the entry, so it can no longer be found.
  jobs.remove_job(*move);
  EXPECT_FALSE(jobs.find_job(*move));
  EXPECT_EQ(try_start(moved, {kind::kSplit}), "");
}

// Sixteen threads start splits on one project at once. One acceptance and fifteen refusals show
// that the check and the registration happen as one step.
TEST(JobRegistryConflicts, OfConcurrentSplitsExactlyOneRegisters) {
  const std::string project = fresh_project();
  std::atomic<int> accepted = 0;
  std::atomic<int> refused = 0;
  // Every thread spins until go is set, so the calls begin as close together as possible.
  std::atomic<bool> go = false;
  std::vector<std::jthread> threads;
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      if (jobs.begin_split_job(project))
        ++accepted;
      else
        ++refused;
    });
  go = true;
  // Destroying the jthreads joins them, so the counts are final below.
  threads.clear();
  EXPECT_EQ(accepted.load(), 1);
  EXPECT_EQ(refused.load(), 15);
  // Only the accepted split is in the registry.
  EXPECT_EQ(jobs.active_jobs(project).size(), 1u);
}

// Timestamps are UTC to the second with a trailing Z. Ids are lower-case version 4 UUIDs and
// differ between entries.
TEST(JobRegistryEntries, NewEntriesAndTheCopiesAnswered) {
  const std::regex stamp(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)");
  EXPECT_TRUE(std::regex_match(utc_timestamp_text(), stamp));

  const std::string project = fresh_project();
  JobEntry entry = jobs.begin_batch_job(project, 1);
  EXPECT_TRUE(std::regex_match(entry.created_at, stamp)) << entry.created_at;
  // A new entry has never been updated, so both stamps match.
  EXPECT_EQ(entry.created_at, entry.updated_at);
  EXPECT_TRUE(
      std::regex_match(entry.id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << entry.id;
  EXPECT_EQ(entry.status, status::kPending);
  EXPECT_EQ(entry.total, 1);
  EXPECT_NE(jobs.begin_batch_job(project, 1).id, entry.id);

  // The answered copy does not follow later changes.
  jobs.record_shot_ok(entry.id, "s", "k");
  EXPECT_EQ(entry.done, 0);
  EXPECT_TRUE(entry.results.empty());
  EXPECT_EQ(jobs.find_job(entry.id)->done, 1);

  auto rewrite = jobs.begin_rewrite_job(project, 7, {7, 8}, {"a", "b", "c"});
  ASSERT_TRUE(rewrite);
  EXPECT_EQ(rewrite->total, 3) << "a rewrite counts its shots";
  EXPECT_EQ(rewrite->group_index, 7);
  EXPECT_EQ(rewrite->target_groups, (std::vector<std::int64_t>{7, 8}));
  EXPECT_EQ(rewrite->target_shot_ids, (std::vector<std::string>{"a", "b", "c"}));

  auto video = jobs.begin_video_job(fresh_project(), 5, std::nullopt);
  ASSERT_TRUE(video);
  EXPECT_EQ(video->total, 5);
  // An all-groups video keeps no group index.
  EXPECT_FALSE(video->group_index);

  auto split = jobs.begin_split_job(fresh_project());
  ASSERT_TRUE(split);
  // A split starts with no total; finish_split_job sets one later.
  EXPECT_EQ(split->total, 0);

  EXPECT_FALSE(jobs.find_job(Uuid::random_v4().str()));
}

// Result keys are the plain decimal text of the index, minus sign included, down to the smallest
// int64.
TEST(JobRegistryEntries, IndexKeys) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0"}, {7, "7"}, {10, "10"}, {-3, "-3"}, {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
  };
  for (const auto& [group, key] : cases) EXPECT_EQ(index_key(group), key);
}

TEST(JobRegistryUpdates, EachChange) {
  // The expected entry after the change; results default to none.
  struct After {
    std::string_view status;
    std::int64_t total, done, failed;
    std::optional<std::string> error;
    std::map<std::string, models::GenerationResult> results;
  };
  using models::GenerationResult;
  const GenerationResult ok_a{"ok", "a.png", std::nullopt};
  const GenerationResult ok_b{"ok", "b.png", std::nullopt};
  struct Case {
    const char* why;
    std::int64_t total, done, failed;  // the entry before, running
    std::function<void(const std::string&)> change;
    After after;
  };
  // finish_job_by_counts fails a job only when it had items and none is done: 0/0/0 and 3/1/2 end
  // done, while 3/0/3 and 1/0/0 fail. A finished split sets total and done to its count. A
  // finished rewrite sets done to total, so 1 becomes 3. A failed rewrite sets failed to total,
  // keeps done at 1 and takes the error's message.
  const Case cases[] = {
      {"by counts, nothing to do", 0, 0, 0, [](auto& id) { jobs.finish_job_by_counts(id); }, {status::kDone, 0, 0, 0}},
      {"by counts, all failed", 3, 0, 3, [](auto& id) { jobs.finish_job_by_counts(id); }, {status::kFailed, 3, 0, 3}},
      {"by counts, one of three", 3, 1, 2, [](auto& id) { jobs.finish_job_by_counts(id); }, {status::kDone, 3, 1, 2}},
      {"by counts, one item none done",
       1,
       0,
       0,
       [](auto& id) { jobs.finish_job_by_counts(id); },
       {status::kFailed, 1, 0, 0}},
      {"total", 1, 0, 0, [](auto& id) { jobs.set_job_total(id, 9); }, {status::kRunning, 9, 0, 0}},
      {"progress", 1, 0, 1, [](auto& id) { jobs.set_job_progress(id, 6, 4); }, {status::kRunning, 6, 4, 1}},
      {"split finished", 0, 0, 0, [](auto& id) { jobs.finish_split_job(id, 5); }, {status::kDone, 5, 5, 0}},
      {"failure counted without a result",
       2,
       0,
       1,
       [](auto& id) { jobs.count_job_failure(id); },
       {status::kRunning, 2, 0, 2}},
      {"fail keeps counters", 4, 2, 1, [](auto& id) { jobs.fail_job(id, "坏了"); }, {status::kFailed, 4, 2, 1, "坏了"}},
      {"shot ok twice keeps the second",
       2,
       0,
       0,
       [](auto& id) {
         // Both calls count toward done, which reaches 2, while the result for s1 keeps only the
         // second key.
         jobs.record_shot_ok(id, "s1", "a.png");
         jobs.record_shot_ok(id, "s1", "b.png");
       },
       {status::kRunning, 2, 2, 0, std::nullopt, {{"s1", ok_b}}}},
      {"shot error",
       2,
       0,
       0,
       [](auto& id) { jobs.record_shot_error(id, "s2", "超时"); },
       {status::kRunning, 2, 0, 1, std::nullopt, {{"s2", {"error", std::nullopt, "超时"}}}}},
      {"segments keyed by index",
       3,
       0,
       0,
       [](auto& id) {
         // Segments are keyed by index_key, so -2 becomes the key -2; an error counts toward
         // failed, not toward done.
         jobs.record_segment_ok(id, 0, "a.png");
         jobs.record_segment_error(id, -2, "e");
       },
       {status::kRunning, 3, 1, 1, std::nullopt, {{"0", ok_a}, {"-2", {"error", std::nullopt, "e"}}}}},
      {"rewrite succeeded",
       3,
       1,
       0,
       [](auto& id) { jobs.finish_rewrite_job(id, Result<void>{}); },
       {status::kDone, 3, 3, 0}},
      {"rewrite failed",
       3,
       1,
       0,
       [](auto& id) { jobs.finish_rewrite_job(id, Result<void>{fail("改写失败", "llm_provider_error")}); },
       {status::kFailed, 3, 1, 3, "改写失败"}},
      {"changes apply to a finished job",
       2,
       0,
       0,
       [](auto& id) {
         // Changes still go through on a failed job: the shot counts, and marking the job running
         // restores the status but keeps the error x.
         jobs.fail_job(id, "x");
         jobs.record_shot_ok(id, "s1", "a.png");
         jobs.mark_job_running(id);
       },
       {status::kRunning, 2, 1, 0, "x", {{"s1", ok_a}}}},
  };
  for (const auto& c : cases) {
    // Registered by hand as running with an old updated_at, so any change that stamps the entry
    // shows.
    JobEntry entry = new_job(kind::kBatchGenerate, fresh_project(), c.total);
    entry.status = status::kRunning;
    entry.done = c.done;
    entry.failed = c.failed;
    entry.updated_at = "2000-01-01T00:00:00Z";
    jobs.register_job(entry);
    c.change(entry.id);
    auto now = jobs.find_job(entry.id);
    ASSERT_TRUE(now) << c.why;
    EXPECT_EQ(now->status, c.after.status) << c.why;
    EXPECT_EQ(now->total, c.after.total) << c.why;
    EXPECT_EQ(now->done, c.after.done) << c.why;
    EXPECT_EQ(now->failed, c.after.failed) << c.why;
    EXPECT_EQ(now->error, c.after.error) << c.why;
    // Copied into a std::map so the comparison does not depend on the order of the registry's own
    // result container.
    const std::map<std::string, GenerationResult> results(now->results.begin(), now->results.end());
    EXPECT_EQ(results, c.after.results) << c.why;
    EXPECT_NE(now->updated_at, "2000-01-01T00:00:00Z") << c.why << ": updated_at is stamped";
    EXPECT_EQ(now->created_at, entry.created_at) << c.why;
  }
}

// Updates on an unknown id return false and create nothing; removing an unknown id does nothing.
TEST(JobRegistryUpdates, UnknownOrRemovedIdChangesNothing) {
  const std::string unknown = Uuid::random_v4().str();
  EXPECT_FALSE(jobs.mark_job_running(unknown));
  EXPECT_FALSE(jobs.record_shot_ok(unknown, "s", "k"));
  EXPECT_FALSE(jobs.fail_job(unknown, "x"));
  EXPECT_FALSE(jobs.find_job(unknown)) << "an update must not create an entry";
  jobs.remove_job(unknown);

  auto move = jobs.begin_shot_reorder_job(fresh_project());
  ASSERT_TRUE(move);
  EXPECT_TRUE(jobs.mark_job_running(*move));
  // After removal the id is unknown, so finishing it returns false.
  jobs.remove_job(*move);
  EXPECT_FALSE(jobs.finish_job_by_counts(*move));
  EXPECT_FALSE(jobs.find_job(*move));
}

TEST(JobRegistryViews, SnapshotAndTicketCopyTheirFieldsOnly) {
  const std::string project = fresh_project();
  auto rewrite = jobs.begin_rewrite_job(project, 2, {2, 3}, {"s1", "s2"});
  ASSERT_TRUE(rewrite);
  jobs.mark_job_running(rewrite->id);
  // A rewrite's total is its shot count, 2 here, not the number of its target groups.
  const JobEntry now = *jobs.find_job(rewrite->id);
  // write_view turns the snapshot into JSON. Comparing the dump() text as a whole fails on any
  // extra or missing key.
  const OJson job = models::write_view(job_snapshot(now));
  const OJson expected_job = {
      {"id", now.id},
      {"type", "video_rewrite"},
      {"status", "running"},
      {"total", 2},
      {"done", 0},
      {"failed", 0},
      {"results", OJson::object()},
      {"error", nullptr},
      {"created_at", now.created_at},
      {"group_index", 2},
      {"target_shot_ids", {"s1", "s2"}},
  };
  EXPECT_EQ(job.dump(), expected_job.dump()) << "no project_id, updated_at or target_groups";

  // The ticket comes from the entry that begin_rewrite_job returned, so it still shows pending
  // although the registry's entry is running.
  const OJson ticket = models::write_view(job_ticket(*rewrite));
  const OJson expected_ticket = {{"id", rewrite->id}, {"type", "video_rewrite"}, {"status", "pending"},
                                 {"total", 2},        {"project_id", project},   {"group_index", 2}};
  EXPECT_EQ(ticket.dump(), expected_ticket.dump());

  JobEntry batch = jobs.begin_batch_job(project, 0);
  // The error result holds only a status and an error; the absent url is left out.
  jobs.record_shot_error(batch.id, "s9", "e");
  jobs.fail_job(batch.id, "全部失败");
  const OJson failed = models::write_view(job_snapshot(*jobs.find_job(batch.id)));
  const OJson expected_failed = {
      {"id", batch.id},
      {"type", "batch_generate"},
      {"status", "failed"},
      {"total", 0},
      {"done", 0},
      {"failed", 1},
      {"results", {{"s9", {{"status", "error"}, {"error", "e"}}}}},
      {"error", "全部失败"},
      {"created_at", batch.created_at},
  };
  EXPECT_EQ(failed.dump(), expected_failed.dump()) << "group_index and empty target_shot_ids left out";

  // Not registered; only its ticket is built, with no project.
  JobEntry orphan = new_job(kind::kSplit, project, 0);
  orphan.project_id.reset();
  const OJson orphan_ticket = models::write_view(job_ticket(orphan));
  // A missing project id is written as an empty string, not left out or written as null.
  EXPECT_EQ(orphan_ticket["project_id"], "");
  EXPECT_FALSE(orphan_ticket.contains("group_index"));
}

TEST(JobRegistryActive, ListsTheProjectsWaitingAndRunningJobsOldestFirst) {
  const std::string project = fresh_project();
  // Registers a copy with a given created_at and status, going around the begin_* checks.
  auto entry_at = [&](std::string_view type, std::string created, std::string_view st) {
    JobEntry e = new_job(type, project, 0);
    e.created_at = std::move(created);
    e.status = std::string(st);
    jobs.register_job(e);
    return e.id;
  };
  // Registered out of created_at order, so only sorting gives the expected list.
  const std::string third = entry_at(kind::kVideoGenerate, "2024-03-01T10:00:02Z", status::kPending);
  const std::string first = entry_at(kind::kSplit, "2023-12-31T23:59:59Z", status::kRunning);
  entry_at(kind::kBatchGenerate, "2024-01-01T00:00:00Z", status::kDone);
  entry_at(kind::kBatchGenerate, "2024-01-01T00:00:00Z", status::kFailed);
  // Pending, yet not in the expected list: the listing leaves out this shot_reorder entry.
  entry_at(kind::kShotReorder, "2024-01-01T00:00:00Z", status::kPending);
  const std::string second = entry_at(kind::kBatchGenerate, "2024-03-01T10:00:01Z", status::kRunning);
  // An active entry of another project, which must not be listed.
  JobEntry other = new_job(kind::kSplit, fresh_project(), 0);
  jobs.register_job(other);

  std::vector<std::string> ids;
  for (const auto& e : jobs.active_jobs(project)) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{first, second, third}));
  // A project with no entries gives an empty list.
  EXPECT_TRUE(jobs.active_jobs(fresh_project()).empty());
}

// A job task as later work writes it: holds the guard, marks the job running, then does its part.
void run_task(const std::string& id, const std::function<void()>& body) {
  // The guard is made before the job is marked running, so it covers everything after, including
  // an exception from the body.
  JobCompletion completion(jobs, id);
  jobs.mark_job_running(id);
  body();
}

TEST(JobCompletionGuard, NoJobStaysActiveWhenItsTaskEnds) {
  struct Case {
    const char* why;
    std::function<void(const std::string&)> body;
    bool throws;
    std::string_view status;
    std::optional<std::string> error;
  };
  // The guard fails the job with kJobEndedUnexpectedly when it is still active as the task ends,
  // whether the task returned or threw. A job already done or failed keeps its status and error.
  const Case cases[] = {
      {"returns without finishing", [](auto&) {}, false, status::kFailed, std::string(kJobEndedUnexpectedly)},
      {"throws half-way",
       [](auto& id) {
         jobs.record_shot_ok(id, "s1", "a.png");
         throw std::runtime_error("boom");
       },
       true, status::kFailed, std::string(kJobEndedUnexpectedly)},
      {"finished by counts", [](auto& id) { jobs.finish_job_by_counts(id); }, false, status::kDone, std::nullopt},
      {"failed with its own message", [](auto& id) { jobs.fail_job(id, "额度不足"); }, false, status::kFailed,
       "额度不足"},
      {"finished, then throws",
       [](auto& id) {
         jobs.finish_split_job(id, 2);
         throw std::runtime_error("late");
       },
       true, status::kDone, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string project = fresh_project();
    auto job = jobs.begin_split_job(project);
    ASSERT_TRUE(job);
    bool threw = false;
    try {
      run_task(job->id, [&] { c.body(job->id); });
    } catch (const std::runtime_error&) {
      threw = true;
    }
    EXPECT_EQ(threw, c.throws) << c.why;
    auto now = jobs.find_job(job->id);
    ASSERT_TRUE(now) << c.why;
    EXPECT_EQ(now->status, c.status) << c.why;
    EXPECT_EQ(now->error, c.error) << c.why;
    // Whatever the ending, the project is no longer blocked for a split.
    EXPECT_TRUE(jobs.begin_split_job(project)) << c.why << ": the project takes a new split";
  }
}

// Moving a guard hands over its duty: the moved-from one ends without touching the job, and the
// new one fails it when reset.
TEST(JobCompletionGuard, MovedGuardActsOnceWhereItEnds) {
  auto job = jobs.begin_split_job(fresh_project());
  ASSERT_TRUE(job);
  std::optional<JobCompletion> outer;
  {
    JobCompletion inner(jobs, job->id);
    outer.emplace(std::move(inner));
  }
  EXPECT_EQ(jobs.find_job(job->id)->status, status::kPending) << "the moved-from guard does nothing";
  outer.reset();
  EXPECT_EQ(jobs.find_job(job->id)->status, status::kFailed);

  // A task started on another thread: the guard travels with it.
  auto threaded = jobs.begin_batch_job(fresh_project(), 1);
  // The guard is moved into the lambda and ends with the thread's copy of it, after the body has
  // only marked the job running, so the job is failed by the time join returns.
  std::jthread task([completion = JobCompletion(jobs, threaded.id)] { jobs.mark_job_running(completion.job_id()); });
  task.join();
  EXPECT_EQ(jobs.find_job(threaded.id)->status, status::kFailed);
}

// JobRemoval removes the move's entry when its scope is left by an exception, so the project
// accepts a video start again.
TEST(JobCompletionGuard, RemovalGuardFreesTheMove) {
  const std::string project = fresh_project();
  std::string id;
  try {
    auto move = jobs.begin_shot_reorder_job(project);
    ASSERT_TRUE(move);
    JobRemoval removal(jobs, *move);
    id = *move;
    // While the removal guard is alive, the move still blocks a video start.
    EXPECT_EQ(try_start(project, {kind::kVideoGenerate, 1}), kVideoBusy);
    throw std::runtime_error("move abandoned");
  } catch (const std::runtime_error&) {
  }
  // The entry is gone entirely, not just marked failed.
  EXPECT_FALSE(jobs.find_job(id));
  EXPECT_EQ(try_start(project, {kind::kVideoGenerate, 1}), "");
}

// A job started on a pool: its task holds the guard from the moment it is posted, so a task that
// ends without finishing the job, or that the pool drops without running (it is stopping), still
// fails the job; a task that finishes it leaves it as it finished.
TEST(JobCompletionGuard, APostedJobTaskFailsItsJobUnlessItFinishesIt) {
  struct Case {
    const char* why;
    bool pool_stopped;
    std::function<void(const std::string&)> body;
    std::string_view status;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"finishes the job", false, [](auto& id) { jobs.finish_split_job(id, 2); }, status::kDone, std::nullopt},
      {"returns without finishing", false, [](auto& id) { jobs.mark_job_running(id); }, status::kFailed,
       std::string(kJobEndedUnexpectedly)},
      {"throws", false, [](auto&) { throw std::runtime_error("boom"); }, status::kFailed,
       std::string(kJobEndedUnexpectedly)},
      {"dropped by a stopping pool", true, [](auto& id) { jobs.finish_split_job(id, 2); }, status::kFailed,
       std::string(kJobEndedUnexpectedly)},
  };
  for (const auto& c : cases) {
    TaskPool pool;
    // A pool shut down before posting drops the task unrun, so only the guard's end acts on the
    // job.
    if (c.pool_stopped) pool.shutdown();
    JobEntry begun = jobs.begin_batch_job(fresh_project(), 1);
    const std::string id = begun.id;
    // post_job_task answers with the entry it was given; the task may still be running afterwards,
    // hence the wait below.
    const JobEntry answered = post_job_task(pool, jobs, std::move(begun), [&c, id] { c.body(id); });
    EXPECT_EQ(answered.id, id) << c.why;
    // Waits up to 30 seconds for the job to leave the active states. A job still active after that
    // shows up in the status check below.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (jobs.job_is_active(id) && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto job = jobs.find_job(id);
    ASSERT_TRUE(job) << c.why;
    EXPECT_EQ(job->status, c.status) << c.why;
    EXPECT_EQ(job->error, c.error) << c.why;
  }
}

}  // namespace
}  // namespace drawlark
