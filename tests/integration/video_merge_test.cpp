// Joining segments with the real /usr/bin/ffmpeg on clips made with lavfi: equal inputs are copied,
// differing ones normalised, a failing copy re-encoded; a stored "segment" that is a concat script
// is never followed; no working file outlives a join. Then export_video on a real account
// workspace: which rows take part, the unfinished count, the stored clip and its row, a second
// merge, and failures that keep the previous finished video.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "base/uuid_text.h"
#include "providers/child_process.h"
#include "providers/ffmpeg.h"
#include "services/runtime/storage.h"
#include "services/video/video_concat.h"
#include "services/video/video_merge.h"
#include "support/core_fixture.h"
#include "support/workspace_fixture.h"

namespace drawlark {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::TempDir;
using testing::WorkspaceFixture;

// Safety limit only: a fault shows as a failed assertion instead of a hung test.
constexpr std::chrono::seconds kSafety{120};

struct ClipSpec {
  int width = 160;
  int height = 120;
  std::string rate = "25";
  bool audio = true;
  bool surround = false;  // 5.1 sound, whose channel layout the probe does not read
};

void make_clip(const fs::path& out, const ClipSpec& spec) {
  ChildOptions options;
  options.argv = {
      "/usr/bin/ffmpeg",
      "-nostdin",
      "-v",
      "error",
      "-y",
      "-f",
      "lavfi",
      "-i",
      "testsrc=size=" + std::to_string(spec.width) + "x" + std::to_string(spec.height) + ":rate=" + spec.rate};
  if (spec.audio) options.argv.insert(options.argv.end(), {"-f", "lavfi", "-i", "sine=sample_rate=44100"});
  options.argv.insert(options.argv.end(),
                      {"-t", "1", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
  if (spec.audio && spec.surround)
    options.argv.insert(options.argv.end(), {"-af", "pan=5.1|c0=c0|c1=c0|c2=c0|c3=c0|c4=c0|c5=c0", "-c:a", "aac"});
  else if (spec.audio)
    options.argv.insert(options.argv.end(), {"-c:a", "aac", "-ac", "2"});
  options.argv.push_back(out.string());
  options.timeout = kSafety;
  auto r = run_child(options);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(r->succeeded()) << r->status.describe() << ": " << r->stderr_tail;
}

// What FFmpeg says about a result, read without any whitelist (the test trusts its own files).
struct Seen {
  FfmpegProbe probe;
  double seconds = 0;
  int frames = 0;  // video frames in the file
};

Seen look_at(const fs::path& file) {
  ChildOptions options;
  options.argv = {"/usr/bin/ffmpeg", "-nostdin", "-hide_banner", "-i", file.string()};
  options.timeout = kSafety;
  options.stderr_tail = 1 << 20;
  auto r = run_child(options);
  EXPECT_TRUE(r);
  if (!r) return {};
  Seen seen{.probe = parse_probe_output(lossy_utf8(r->stderr_tail))};
  int h = 0, m = 0;
  double s = 0;
  if (RE2::PartialMatch(r->stderr_tail, R"(Duration: (\d+):(\d+):([\d.]+))", &h, &m, &s))
    seen.seconds = h * 3600 + m * 60 + s;
  // Frames counted by copying the video stream to nowhere.
  options.argv = {"/usr/bin/ffmpeg", "-nostdin", "-i", file.string(), "-map", "0:v:0", "-c", "copy", "-f", "null", "-"};
  auto counted = run_child(options);
  EXPECT_TRUE(counted);
  if (counted) {
    re2::StringPiece rest(counted->stderr_tail);
    int frames = 0;
    while (RE2::FindAndConsume(&rest, R"(frame=\s*(\d+))", &frames)) seen.frames = frames;
  }
  return seen;
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Clips made once for the whole file.
class Clips {
 public:
  static const fs::path& get(const std::string& name) {
    static Clips* clips = new Clips();
    return clips->paths_.at(name);
  }

 private:
  Clips() {
    const std::vector<std::pair<std::string, ClipSpec>> specs = {
        {"small", {}},
        {"small-2", {}},
        {"large", {.width = 320, .height = 240}},
        {"fps30", {.rate = "30"}},
        {"silent", {.audio = false}},
        {"surround", {.surround = true}},
        {"wide", {.width = 64, .height = 36}},
        {"tall", {.width = 36, .height = 64}},
    };
    for (const auto& [name, spec] : specs) {
      fs::path p = dir_.path() / (name + ".mp4");
      make_clip(p, spec);
      paths_[name] = p;
    }
  }
  TempDir dir_;
  std::map<std::string, fs::path> paths_;
};

// ---- the join ----------------------------------------------------------------------------------

class VideoConcat : public ::testing::Test {
 protected:
  fs::path input(const std::string& clip, const std::string& as) {
    const fs::path p = in_.path() / as;
    fs::copy_file(Clips::get(clip), p);
    return p;
  }
  fs::path output() const { return out_.path() / "clip.mp4"; }

  TempDir in_;
  TempDir out_;
};

TEST_F(VideoConcat, EqualInputsAreCopiedInOrder) {
  // A quote in a name is escaped in the list; the output that exists before is overwritten.
  const std::vector<fs::path> inputs = {input("small", "a.mp4"), input("small-2", "it's b.mp4")};
  std::ofstream(output()) << "old";
  auto mode = concat_segments(inputs, output());
  ASSERT_TRUE(mode) << mode.error().message;
  EXPECT_EQ(*mode, "concat_copy");
  const Seen seen = look_at(output());
  ASSERT_TRUE(seen.probe.details);
  EXPECT_EQ(seen.probe.details->width, 160u);
  EXPECT_TRUE(seen.probe.has_audio);
  EXPECT_NEAR(seen.seconds, 2.0, 0.2);
  EXPECT_EQ(names_in(out_.path()), std::set<std::string>{"clip.mp4"});  // no list, no folder
}

TEST_F(VideoConcat, DifferingInputsAreNormalisedToTheLastLargest) {
  struct Case {
    const char* name;
    std::vector<std::string> clips;
    int width, height;
    int fps;
  };
  const std::vector<Case> cases = {
      {"sizes", {"large", "small"}, 320, 240, 25},
      {"frame rates", {"small", "fps30"}, 160, 120, 30},
      {"sound on one side only", {"silent", "small"}, 160, 120, 25},
      // Equal details, as the probe cannot read 5.1: only the audio line tells them apart.
      {"unreadable sound beside none", {"surround", "silent"}, 160, 120, 25},
      {"equal areas: the later wins", {"wide", "tall"}, 36, 64, 25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir in, out;
    std::vector<fs::path> inputs;
    for (const std::string& clip : c.clips) {
      inputs.push_back(in.path() / (std::to_string(inputs.size()) + ".mp4"));
      fs::copy_file(Clips::get(clip), inputs.back());
    }
    const fs::path target = out.path() / "clip.mp4";
    auto mode = concat_segments(inputs, target);
    ASSERT_TRUE(mode) << mode.error().message;
    EXPECT_EQ(*mode, "concat_normalize");
    const Seen seen = look_at(target);
    ASSERT_TRUE(seen.probe.details);
    EXPECT_EQ(seen.probe.details->width, std::uint32_t(c.width));
    EXPECT_EQ(seen.probe.details->height, std::uint32_t(c.height));
    EXPECT_NEAR(seen.frames, 2 * c.fps, 1);  // two seconds at the target's frame rate
    ASSERT_TRUE(seen.probe.details->audio);  // every input carries sound now, silence where it had none
    EXPECT_EQ(seen.probe.details->audio->sample_rate, "44100");
    EXPECT_EQ(seen.probe.details->audio->channel_layout, "stereo");
    EXPECT_NEAR(seen.seconds, 2.0, 0.25);
    EXPECT_EQ(names_in(out.path()), std::set<std::string>{"clip.mp4"});
  }
}

TEST_F(VideoConcat, AFailingCopyJoinIsDoneAgainByEncoding) {
  const std::vector<fs::path> inputs = {input("small", "a.mp4"), input("small-2", "b.mp4")};
  ConcatSeams seams{.copy_join_extra = {"-bsf:v", "no_such_bitstream_filter"}};
  auto mode = concat_segments(inputs, output(), seams);
  ASSERT_TRUE(mode) << mode.error().message;
  EXPECT_EQ(*mode, "concat_encode");
  const Seen seen = look_at(output());
  ASSERT_TRUE(seen.probe.details);
  EXPECT_NEAR(seen.seconds, 2.0, 0.2);
  EXPECT_EQ(names_in(out_.path()), std::set<std::string>{"clip.mp4"});
}

TEST_F(VideoConcat, AFailingCopyJoinWritesItsOwnLineToStandardError) {
  const std::vector<fs::path> inputs = {input("small", "a.mp4"), input("small-2", "b.mp4")};
  ConcatSeams seams{.copy_join_extra = {"-bsf:v", "no_such_bitstream_filter"}};
  ::testing::internal::CaptureStderr();
  auto mode = concat_segments(inputs, output(), seams);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(mode) << mode.error().message;
  EXPECT_EQ(*mode, "concat_encode");
  // The line itself, from its first character, ended by a line feed: no logger's prefix.
  constexpr std::string_view kLine = "ffmpeg concat -c copy 失败,降级重编码: ";
  const std::size_t at = err.find(kLine);
  ASSERT_NE(at, std::string::npos) << err;
  EXPECT_TRUE(at == 0 || err[at - 1] == '\n') << err;
  const std::size_t end = err.find('\n', at);
  ASSERT_NE(end, std::string::npos) << err;
  EXPECT_GT(end, at + kLine.size()) << "the tail of FFmpeg's message follows: " << err;
  EXPECT_NE(err.find("no_such_bitstream_filter", at), std::string::npos) << err;
}

TEST_F(VideoConcat, AConcatScriptSegmentIsNotFollowed) {
  // The script names a real clip beside it; FFmpeg without the whitelists would read that clip in.
  input("large", "hidden.mp4");
  const fs::path script = in_.path() / "0123456789abcdef0123456789abcdef.mp4";
  std::ofstream(script) << "ffconcat version 1.0\nfile 'hidden.mp4'\n";
  const std::vector<fs::path> inputs = {input("large", "a.mp4"), script};
  auto mode = concat_segments(inputs, output());
  ASSERT_FALSE(mode) << "joined as " << *mode;
  EXPECT_TRUE(mode.error().message.starts_with("视频规格化失败: ")) << mode.error().message;
  EXPECT_EQ(mode.error().code, ErrorCode::Error);
  // The script alone is not read as a video either.
  const FfmpegProbe probe = probe_stored_video("/usr/bin/ffmpeg", script);
  EXPECT_FALSE(probe.details);
  EXPECT_FALSE(probe.has_audio);
  // Failure leaves no working file.
  const auto left = names_in(out_.path());
  EXPECT_FALSE(left.contains("clip.concat.txt"));
  EXPECT_FALSE(left.contains("clip.norm"));
}

TEST_F(VideoConcat, RefusalsBeforeAnyJoin) {
  auto none = concat_segments(std::vector<fs::path>{}, output());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "没有可拼接的视频分段");

  // A readable input whose name holds a line feed never goes into a list.
  const std::vector<fs::path> odd = {input("small", "a\nfile 'b.mp4'.mp4")};
  auto refused = concat_segments(odd, output());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("写入拼接清单失败: ")) << refused.error().message;
  EXPECT_FALSE(fs::exists(output()));
  EXPECT_TRUE(names_in(out_.path()).empty());
}

// ---- export_video ------------------------------------------------------------------------------

// TMPDIR pointed at a folder of the test while it runs, so the merge's working folder is seen.
class ScopedTmpdir {
 public:
  explicit ScopedTmpdir(const fs::path& dir) {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  ~ScopedTmpdir() {
    if (old_)
      ::setenv("TMPDIR", old_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }

 private:
  std::optional<std::string> old_;
};

class ExportVideo : public ::testing::Test {
 protected:
  // The clips are made first: their folder lives outside the merge's temporary folder.
  ExportVideo() : clips_made_(&Clips::get("small")), tmpdir_(tmp_.path()) {}

  // A video project (or another type) with `shots` act-less shots: five to a planned group.
  std::string project(int shots, const std::string& type = "video") {
    const std::string id = Uuid::random_v4().str();
    ws_.exec("INSERT INTO projects (id, name, type) VALUES ('" + id + "', 'p', '" + type + "')");
    for (int i = 0; i < shots; ++i)
      ws_.exec("INSERT INTO shots (id, project_id, \"index\", content) VALUES ('" + Uuid::random_v4().str() + "', '" +
               id + "', " + std::to_string(i) + ", 'c')");
    return id;
  }

  // A stored copy of a clip.
  std::string stored(const std::string& clip) {
    const std::string key = new_storage_key("mp4");
    fs::copy_file(Clips::get(clip), ws_.storage() / key);
    return key;
  }

  // A video_segments row; key: a storage key text or none.
  std::string segment(const std::string& project, std::int64_t group, const std::string& status,
                      std::optional<std::string> key) {
    const std::string id = Uuid::random_v4().str();
    auto db = ws_.db();
    SQLite::Statement insert(db,
                             "INSERT INTO video_segments (id, project_id, group_index, shot_ids, status, storage_key) "
                             "VALUES (?, ?, ?, '[]', ?, ?)");
    insert.bind(1, id);
    insert.bind(2, project);
    insert.bind(3, static_cast<std::int64_t>(group));
    insert.bind(4, status);
    if (key)
      insert.bind(5, *key);
    else
      insert.bind(5);
    insert.exec();
    return id;
  }

  testing::CallResult merge(const std::string& project, std::optional<bool> allow_partial = std::nullopt) {
    Json args = {{"projectId", project}};
    if (allow_partial) args["allowPartial"] = *allow_partial;
    return ws_.call("export_video", args);
  }

  std::set<std::string> stored_files() { return names_in(ws_.storage()); }

  WorkspaceFixture ws_;
  TempDir tmp_;
  const fs::path* clips_made_;
  ScopedTmpdir tmpdir_;
};

TEST_F(ExportVideo, UnfinishedSegmentsAreCountedThenSkippedWhenAllowed) {
  // Four planned groups: 0 done, 1 failed, 2 done, 3 without a row.
  const std::string p = project(16);
  const std::string g0 = segment(p, 0, "done", stored("small"));
  segment(p, 1, "failed", std::nullopt);
  const std::string g2 = segment(p, 2, "done", stored("small-2"));
  segment(p, -1, "stale", stored("small"));  // lost its place: neither merged nor counted

  for (std::optional<bool> allow : {std::optional<bool>(), std::optional<bool>(false)}) {
    const AppError refused = testing::error_of(merge(p, allow));
    EXPECT_EQ(refused.message, "还有 2 个分段未完成，请确认跳过后再合并已完成的分段");
    EXPECT_EQ(refused.code, ErrorCode::Error);
  }
  EXPECT_EQ(ws_.count("SELECT COUNT(*) FROM video_clips"), 0);

  const auto before = stored_files();
  const OJson answer = testing::ok(merge(p, true));
  ASSERT_EQ(answer.size(), 5u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : answer.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("id", "storage_key", "duration", "format", "created_at"));
  EXPECT_EQ(answer["duration"].get<double>(), 30.0);
  EXPECT_EQ(answer["format"], "mp4");
  EXPECT_EQ(answer["created_at"], "");
  const std::string key = answer["storage_key"];
  EXPECT_TRUE(is_storage_key(key) && key.ends_with(".mp4")) << key;
  EXPECT_EQ(answer["id"].get<std::string>().size(), 36u);

  // The row as stored.
  const std::string id = answer["id"];
  EXPECT_EQ(ws_.text("SELECT storage_key FROM video_clips WHERE id = '" + id + "'"), key);
  EXPECT_EQ(ws_.text("SELECT params FROM video_clips WHERE id = '" + id + "'"),
            R"({"mode":"concat_copy","segment_ids":[")" + g0 + R"(",")" + g2 + R"("]})");
  EXPECT_EQ(ws_.text("SELECT format FROM video_clips WHERE id = '" + id + "'"), "mp4");
  EXPECT_EQ(ws_.text("SELECT duration FROM video_clips WHERE id = '" + id + "'"), "30.0");
  EXPECT_NE(ws_.text("SELECT created_at FROM video_clips WHERE id = '" + id + "'"), "");
  EXPECT_EQ(ws_.count("SELECT COUNT(*) FROM pending_files"), 0);

  // The stored file is the join of the two segments, and the only new file.
  auto after = stored_files();
  for (const auto& name : before) after.erase(name);
  EXPECT_EQ(after, std::set<std::string>{key});
  EXPECT_NEAR(look_at(ws_.storage() / key).seconds, 2.0, 0.2);
  EXPECT_EQ(names_in(tmp_.path()), std::set<std::string>{});  // the working folder is gone
}

TEST_F(ExportVideo, OnlyExactlyDoneRowsWithAKeyTakePart) {
  // No shots: no planned group; only the rows that cannot take part are counted.
  const std::string p = project(0);
  const std::string good = segment(p, 0, "done", stored("small"));
  segment(p, 1, "Done", stored("small"));
  segment(p, 2, "done ", stored("small"));
  segment(p, 3, "processing", stored("small"));
  segment(p, 4, "done", std::nullopt);
  segment(p, 5, "done", std::string(" \t "));
  segment(p, 6, "stale", stored("small"));

  EXPECT_EQ(testing::error_of(merge(p)).message, "还有 6 个分段未完成，请确认跳过后再合并已完成的分段");
  const OJson answer = testing::ok(merge(p, true));
  EXPECT_EQ(answer["duration"].get<double>(), 15.0);
  EXPECT_EQ(ws_.text("SELECT params FROM video_clips"), R"({"mode":"concat_copy","segment_ids":[")" + good + R"("]})");
}

TEST_F(ExportVideo, MixedSegmentsAreNormalised) {
  const std::string p = project(10);
  segment(p, 0, "done", stored("silent"));
  segment(p, 1, "done", stored("large"));
  const OJson answer = testing::ok(merge(p));
  EXPECT_THAT(ws_.text("SELECT params FROM video_clips"), HasSubstr(R"("mode":"concat_normalize")"));
  const Seen seen = look_at(ws_.storage() / answer["storage_key"].get<std::string>());
  ASSERT_TRUE(seen.probe.details);
  EXPECT_EQ(seen.probe.details->width, 320u);
  EXPECT_TRUE(seen.probe.has_audio);
  EXPECT_EQ(names_in(tmp_.path()), std::set<std::string>{});
}

TEST_F(ExportVideo, RefusalsInTheirOrder) {
  struct Case {
    const char* name;
    std::string project;
    std::string message;
    ErrorCode code;
  };
  const std::string comic = project(5, "comic");
  segment(comic, 0, "done", stored("small"));
  const std::string empty = project(5);
  const std::string only_stale = project(5);
  segment(only_stale, -1, "done", stored("small"));
  const std::string unfinished = project(5);
  segment(unfinished, 0, "failed", std::nullopt);
  segment(unfinished, 1, "Done", stored("small"));
  const std::vector<Case> cases = {
      {"no such project", Uuid::random_v4().str(), "项目不存在", ErrorCode::NotFound},
      {"not a video project", comic, "仅视频项目可导出，请前往视频工作台使用", ErrorCode::Error},
      {"no segment row", empty, "还没有视频分段，请先生成视频", ErrorCode::Error},
      {"only rows without a place", only_stale, "还没有视频分段，请先生成视频", ErrorCode::Error},
      {"nothing mergeable", unfinished, "还没有可合并的视频分段，请先生成成功至少一个分段", ErrorCode::Error},
  };
  for (const Case& c : cases) {
    for (bool allow : {false, true}) {
      const AppError e = testing::error_of(merge(c.project, allow));
      EXPECT_EQ(e.message, c.message) << c.name;
      EXPECT_EQ(e.code, c.code) << c.name;
    }
  }
  EXPECT_EQ(ws_.count("SELECT COUNT(*) FROM video_clips"), 0);
  EXPECT_EQ(names_in(tmp_.path()), std::set<std::string>{});
}

TEST_F(ExportVideo, ASecondMergeReplacesTheFirst) {
  const std::string p = project(5);
  segment(p, 0, "done", stored("small"));
  const std::string first = testing::ok(merge(p))["storage_key"];
  ASSERT_TRUE(fs::exists(ws_.storage() / first));
  const OJson second = testing::ok(merge(p));
  const std::string key = second["storage_key"];
  EXPECT_NE(key, first);
  EXPECT_EQ(ws_.count("SELECT COUNT(*) FROM video_clips WHERE project_id = '" + p + "'"), 1);
  EXPECT_EQ(ws_.text("SELECT id FROM video_clips"), second["id"].get<std::string>());
  EXPECT_FALSE(fs::exists(ws_.storage() / first));
  EXPECT_TRUE(fs::exists(ws_.storage() / key));
  EXPECT_EQ(names_in(tmp_.path()), std::set<std::string>{});
}

TEST_F(ExportVideo, AFailingJoinOrInsertKeepsThePreviousVideo) {
  const std::string p = project(5);
  const std::string seg = segment(p, 0, "done", stored("small"));
  const OJson kept = testing::ok(merge(p));
  const std::string kept_key = kept["storage_key"];
  const std::string kept_bytes = read_file(ws_.storage() / kept_key);

  auto expect_kept = [&](const char* name) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ws_.count("SELECT COUNT(*) FROM video_clips"), 1);
    EXPECT_EQ(ws_.text("SELECT id FROM video_clips"), kept["id"].get<std::string>());
    EXPECT_EQ(read_file(ws_.storage() / kept_key), kept_bytes);
    EXPECT_EQ(ws_.count("SELECT COUNT(*) FROM pending_files"), 0);
    EXPECT_EQ(names_in(tmp_.path()), std::set<std::string>{});
  };

  // The join fails: the segment's file is no video.
  const std::string broken = ws_.store("not a video at all", "mp4");
  ws_.exec("UPDATE video_segments SET storage_key = '" + broken + "' WHERE id = '" + seg + "'");
  auto files = stored_files();
  const AppError join = testing::error_of(merge(p));
  EXPECT_TRUE(join.message.starts_with("视频规格化失败: ")) << join.message;
  EXPECT_EQ(stored_files(), files);
  expect_kept("join");

  // The insert fails: the new file goes with it.
  const std::string good = stored("small");
  ws_.exec("UPDATE video_segments SET storage_key = '" + good + "' WHERE id = '" + seg + "'");
  ws_.exec("CREATE TRIGGER refuse_clip BEFORE INSERT ON video_clips BEGIN SELECT RAISE(ABORT, 'no room'); END");
  files = stored_files();
  const AppError insert = testing::error_of(merge(p));
  EXPECT_EQ(insert.message, "保存成片记录失败: no room");
  EXPECT_EQ(insert.code, ErrorCode::Error);
  EXPECT_EQ(stored_files(), files);
  expect_kept("insert");
}

}  // namespace
}  // namespace drawlark
