// export_video_segment and export_video_clip through the dispatcher on a real workspace: the names
// proposed from the project's name, the checks in their order before any dialog, the newest
// finished video, and the folder picker answering a folder, a cancel (null) or the headless host's
// save folder.
#include <gtest/gtest.h>

#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/uuid_text.h"
#include "host/headless_events.h"
#include "host/headless_handle.h"
#include "services/runtime/host_handle.h"
#include "services/video/video_saving.h"
#include "support/workspace_fixture.h"

namespace drawlark::testing {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as raw bytes so a saved copy can be compared byte for byte with what was
// stored; a file that cannot be opened gives an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Lists the bare file names in a folder, sorted so the comparisons do not depend on directory
// order; the error_code overload keeps a missing folder from throwing and gives an empty list.
std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// ---------------------------------------------------------------------------------------------
// Names

TEST(VideoFileStem, RunsOfSeparatorsBecomeOneSpaceAndTheEndsGo) {
  // Each case pairs a raw project name with the stem video_file_stem must return for it.
  struct Case {
    std::string name;
    std::string stem;
  };
  const Case cases[] = {
      {"  a / b ::  c  ", "a b c"},
      {"a\tb", "a b"},
      {"a\u3000b", "a b"},
      {"a.b", "a.b"},
      {"", "未命名"},
      {"  ", "未命名"},
      {" \"*/:<>?\\| ", "未命名"},
      {"\t\n\v\f\r\u0085\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000", "未命名"},
      {"...", "..."},                // the save-as flow trims dots later, not here
      {"a\x01z\x7f", "a\x01z\x7f"},  // control characters other than white space stay
      {"我的 视频", "我的 视频"},
      {"第1集：开场", "第1集：开场"},  // the full-width colon is no separator
      {"a|b<c>d?e*f\"g\\h", "a b c d e f g h"},
      {"x\u00a0\u3000 y", "x y"},
      {"\u200b a", "\u200b a"},  // a zero-width space is no white space
      {"-_-", "-_-"},
      {std::string("a\xff b", 4), std::string("a\xff b", 4)},  // bytes that are no UTF-8 stay
  };
  // SCOPED_TRACE labels a failure with its input, so one loop reports which case broke.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(video_file_stem(c.name), c.stem);
  }
}

TEST(VideoFileStem, ProposedNamesNumberTheGroupFromOne) {
  struct Case {
    std::int64_t group;
    std::string name;
  };
  // The number is group + 1, padded to at least two digits: 0 gives 01, 8 gives 09, and 99 gives
  // 100 unpadded. For negative groups, -1 gives 00 and -5 gives -4, which is already two
  // characters. INT64_MAX gives 9223372036854775808, so the increment must not wrap in 64-bit
  // arithmetic.
  const Case cases[] = {
      {0, "我的 视频-第01段.mp4"},   {8, "我的 视频-第09段.mp4"},
      {9, "我的 视频-第10段.mp4"},   {11, "我的 视频-第12段.mp4"},
      {99, "我的 视频-第100段.mp4"}, {-1, "我的 视频-第00段.mp4"},
      {-5, "我的 视频-第-4段.mp4"},  {INT64_MAX, "我的 视频-第9223372036854775808段.mp4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.group);
    // The name passed has a doubled inner space and spaces at both ends, so segment_file_name
    // applies the stem rules itself.
    EXPECT_EQ(segment_file_name(" 我的  视频 ", c.group), c.name);
  }
  // The finished video uses the same stem with a fixed suffix; "//" leaves no characters, so it
  // takes the placeholder stem.
  EXPECT_EQ(finished_video_file_name("我的 视频"), "我的 视频-成片.mp4");
  EXPECT_EQ(finished_video_file_name("//"), "未命名-成片.mp4");
}

// ---------------------------------------------------------------------------------------------
// The commands

// Answers the folder picker as told and keeps the titles it was asked with.
class FolderHost final : public HostHandle {
 public:
  // Defaults to a cancel; SetUp replaces it with the target folder, so each test starts with a
  // picked folder.
  FolderAnswer answer = FolderAnswer::cancelled();
  // Returned from every ask. In the first test, a second save under an existing name comes out as
  // a " (2)" copy with this answer.
  std::optional<std::string> button = "保留两份";  // the answer to a name clash
  // Records each picker title in call order; tests use it to show whether any dialog was reached.
  std::vector<std::string> titles;

  // The other host calls do nothing or decline, so only pick_folder and ask shape what these
  // commands do.
  void emit(std::string_view, const OJson&) override {}
  Result<void> open_url(const std::string&) override { return {}; }
  std::optional<std::vector<fs::path>> pick_files(const OpenFileDialog&) override { return std::nullopt; }
  std::optional<fs::path> save_file(const SaveFileDialog&) override { return std::nullopt; }
  std::optional<std::string> ask(const MessageDialog&) override { return button; }
  FolderAnswer pick_folder(const FolderDialog& dialog) override {
    titles.push_back(dialog.title);
    return answer;
  }
};

class VideoSaving : public ::testing::Test {
 protected:
  WorkspaceFixture w;
  FolderHost host;
  TempDir target;

  // Tests that need a cancelled or undelivered picker overwrite answer after this.
  void SetUp() override {
    w.core().attach_host(&host);
    host.answer = FolderAnswer::picked(target.path().string());
  }
  // Detaches the fixture host that SetUp attached; host is destroyed with the test object after
  // this.
  void TearDown() override { w.core().attach_host(nullptr); }

  // Writes a project row straight into the database with a fresh random id and returns that id.
  // Type is free text, so tests can make both video and comic projects.
  std::string project(const std::string& type, const std::string& name) {
    const std::string id = Uuid::random_v4().str();
    auto db = w.db();
    SQLite::Statement s(db, "INSERT INTO projects (id, name, type) VALUES (?, ?, ?)");
    s.bind(1, id);
    s.bind(2, name);
    s.bind(3, type);
    s.exec();
    return id;
  }

  // Writes a segment row with a fixed one-shot shot_ids list. A missing key binds SQL NULL, which
  // the refusal cases tell apart from an empty string.
  std::string segment(const std::string& project, std::int64_t group, const std::string& status,
                      const std::optional<std::string>& key) {
    const std::string id = Uuid::random_v4().str();
    auto db = w.db();
    SQLite::Statement s(db,
                        "INSERT INTO video_segments (id, project_id, group_index, shot_ids, status, storage_key) "
                        "VALUES (?, ?, ?, '[\"s\"]', ?, ?)");
    s.bind(1, id);
    s.bind(2, project);
    s.bind(3, group);
    s.bind(4, status);
    // bind(5) with no value binds NULL in SQLiteCpp.
    if (key)
      s.bind(5, *key);
    else
      s.bind(5);
    s.exec();
    return id;
  }

  // Writes a finished-video row with a fixed duration; created_at is the value the clip command
  // orders by to find the newest.
  void clip(const std::string& project, const std::string& key, const std::string& created_at) {
    auto db = w.db();
    SQLite::Statement s(db,
                        "INSERT INTO video_clips (id, project_id, storage_key, duration, created_at) "
                        "VALUES (?, ?, ?, 30, ?)");
    s.bind(1, Uuid::random_v4().str());
    s.bind(2, project);
    s.bind(3, key);
    s.bind(4, created_at);
    s.exec();
  }

  // Both helpers go through the dispatcher by command name, so argument reading and error mapping
  // are covered too.
  CallResult save_segment(const std::string& project, const std::string& segment) {
    return w.call("export_video_segment", {{"projectId", project}, {"segmentId", segment}});
  }
  CallResult save_clip(const std::string& project) { return w.call("export_video_clip", {{"projectId", project}}); }
};

TEST_F(VideoSaving, ASegmentAndTheFinishedVideoLandUnderTheProjectsName) {
  const std::string p = project("video", "我的 视频");
  const std::string key = w.store("segment bytes", "mp4");
  const std::string seg = segment(p, 0, "done", key);
  const std::string clip_key = w.store("finished bytes", "mp4");
  clip(p, clip_key, "2024-05-01T00:00:00Z");

  // ok() unwraps the reply. The answer is the full path of the copy in the picked folder, and
  // group 0 is saved as segment 01.
  const OJson saved = ok(save_segment(p, seg));
  EXPECT_EQ(saved, OJson((target.path() / "我的 视频-第01段.mp4").string()));
  const OJson finished = ok(save_clip(p));
  EXPECT_EQ(finished, OJson((target.path() / "我的 视频-成片.mp4").string()));
  EXPECT_EQ(read_file(target.path() / "我的 视频-第01段.mp4"), "segment bytes");
  EXPECT_EQ(read_file(target.path() / "我的 视频-成片.mp4"), "finished bytes");
  // Each command asked the picker once, with its own title, in call order.
  EXPECT_EQ(host.titles, (std::vector<std::string>{"保存视频分段 · 选择保存文件夹", "导出成片 · 选择保存文件夹"}));
  // The stored files stay where they were, as they were.
  EXPECT_EQ(read_file(w.storage() / key), "segment bytes");
  EXPECT_EQ(read_file(w.storage() / clip_key), "finished bytes");

  // A later group, and a second save of the same segment kept beside the first.
  const std::string later = segment(p, 11, "done", w.store("twelfth", "mp4"));
  EXPECT_EQ(ok(save_segment(p, later)), OJson((target.path() / "我的 视频-第12段.mp4").string()));
  // Saving the same segment again meets its existing name; the host's clash answer produces a "
  // (2)" copy rather than overwriting.
  EXPECT_EQ(ok(save_segment(p, seg)), OJson((target.path() / "我的 视频-第01段 (2).mp4").string()));
  // Exactly these four files, so no other file was left in the folder.
  EXPECT_EQ(files_in(target.path()), (std::vector<std::string>{"我的 视频-成片.mp4", "我的 视频-第01段 (2).mp4",
                                                               "我的 视频-第01段.mp4", "我的 视频-第12段.mp4"}));
}

TEST_F(VideoSaving, ACancelledFolderAnswersNullAndWritesNothing) {
  const std::string p = project("video", "v");
  const std::string seg = segment(p, 0, "done", w.store("bytes", "mp4"));
  clip(p, w.store("clip", "mp4"), "2024-05-01T00:00:00Z");
  host.answer = FolderAnswer::cancelled();
  // A cancel is a successful reply whose value is null, not an error.
  EXPECT_EQ(ok(save_segment(p, seg)), OJson(nullptr));
  EXPECT_EQ(ok(save_clip(p)), OJson(nullptr));
  // Both commands still reached the picker, so the null comes from the picker's answer.
  EXPECT_EQ(host.titles.size(), 2u);
  EXPECT_TRUE(files_in(target.path()).empty());
  // A picker that could not be shown is the save-as flow's error, passed on.
  host.answer = FolderAnswer::undelivered();
  EXPECT_EQ(error_of(save_segment(p, seg)), AppError::make("无法打开保存位置选择", "error"));
}

TEST_F(VideoSaving, TheHeadlessHostsPicker) {
  // The slash in the name becomes a space in the headless host's file names too.
  const std::string p = project("video", "a/b");
  const std::string seg = segment(p, 2, "done", w.store("headless", "mp4"));
  clip(p, w.store("headless clip", "mp4"), "2024-05-01T00:00:00Z");
  EventBroadcaster events;
  {
    // This handle lives only in this block; the next attach replaces it.
    HeadlessHandle without(events, std::nullopt);  // no save folder: the picker is cancelled
    w.core().attach_host(&without);
    EXPECT_EQ(ok(save_segment(p, seg)), OJson(nullptr));
    EXPECT_EQ(ok(save_clip(p)), OJson(nullptr));
  }
  HeadlessHandle with(events, target.path());
  w.core().attach_host(&with);
  // Given a folder, the headless picker answers with it. Group 2 is saved as segment 03.
  EXPECT_EQ(ok(save_segment(p, seg)), OJson((target.path() / "a b-第03段.mp4").string()));
  EXPECT_EQ(ok(save_clip(p)), OJson((target.path() / "a b-成片.mp4").string()));
  EXPECT_EQ(read_file(target.path() / "a b-第03段.mp4"), "headless");
  EXPECT_EQ(read_file(target.path() / "a b-成片.mp4"), "headless clip");
  // Reattaches the fixture host before `with` goes out of scope at the end of the test.
  w.core().attach_host(&host);
}

TEST_F(VideoSaving, SegmentRefusalsInTheirOrderBeforeAnyDialog) {
  const std::string video = project("video", "v");
  const std::string comic = project("comic", "c");
  const std::string other = project("video", "o");
  const std::string file = w.store("bytes", "mp4");
  // A directory whose name has the form of a storage key, for the case where the key names a
  // folder and not a file.
  fs::create_directory(w.storage() / "0123456789abcdef0123456789abcdef.mp4");

  const AppError not_found = AppError::make("视频分段不存在", "not_found");
  const AppError not_video = AppError::make("仅视频项目可下载视频分段", "error");
  const AppError unfinished = AppError::make("该视频分段尚未生成完成，请完成后再下载", "error");
  const AppError missing = AppError::make("分段视频文件缺失，请重新生成该分段后再下载", "error");
  // Each case writes a fresh group-0 row under project and calls with asked; only the first case
  // makes them differ.
  struct Case {
    const char* why;
    std::string project;  // of the row
    std::string asked;    // the project the call names
    std::string status;
    std::optional<std::string> key;
    AppError expected;
  };
  // The checks run in this order. A row of another project is not_found before anything else. A
  // comic project is refused whatever its status. The status must be exactly "done", so case and a
  // trailing space both matter, and it is checked before the key; the queued row with no key shows
  // this. Last, the key must be non-null, not empty or blank, and taken untrimmed, and it must
  // name an existing file, not a folder.
  const Case cases[] = {
      {"another project's segment", other, video, "done", file, not_found},
      {"a comic project, whatever the status", comic, comic, "pending", std::nullopt, not_video},
      {"a comic project's done segment", comic, comic, "done", file, not_video},
      {"failed", video, video, "failed", file, unfinished},
      {"pending", video, video, "pending", file, unfinished},
      {"stale", video, video, "stale", file, unfinished},
      {"processing", video, video, "processing", file, unfinished},
      {"Done", video, video, "Done", file, unfinished},
      {"done with a space", video, video, "done ", file, unfinished},
      {"unfinished before its missing file", video, video, "queued", std::nullopt, unfinished},
      {"no key", video, video, "done", std::nullopt, missing},
      {"an empty key", video, video, "done", "", missing},
      {"a blank key", video, video, "done", " \t\u3000", missing},
      {"a key without its file", video, video, "done", "ffffffffffffffffffffffffffffffff.mp4", missing},
      {"a key naming a folder", video, video, "done", "0123456789abcdef0123456789abcdef.mp4", missing},
      {"a key with spaces around it is not trimmed", video, video, "done", " " + file, missing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string seg = segment(c.project, 0, c.status, c.key);
    EXPECT_EQ(error_of(save_segment(c.asked, seg)), c.expected);
  }
  // An id with no row at all gives the same not_found as another project's segment.
  EXPECT_EQ(error_of(save_segment(video, "no-such-segment")), not_found);
  // No case reached the picker and nothing was written, so every refusal comes before any dialog.
  EXPECT_TRUE(host.titles.empty());
  EXPECT_TRUE(files_in(target.path()).empty());
}

TEST_F(VideoSaving, ADeletedSegmentFileIsMissing) {
  const std::string p = project("video", "v");
  const std::string key = w.store("bytes", "mp4");
  const std::string seg = segment(p, 0, "done", key);
  // The row stays done with its key, but its file is gone; the command checks the disk, not just
  // the key.
  fs::remove(w.storage() / key);
  EXPECT_EQ(error_of(save_segment(p, seg)), AppError::make("分段视频文件缺失，请重新生成该分段后再下载", "error"));
  EXPECT_TRUE(host.titles.empty());
}

TEST_F(VideoSaving, TheNewestFinishedVideoIsSaved) {
  // Unlike segment export, the clip command does not refuse a comic project.
  const std::string p = project("comic", "成片");  // the type is not looked at
  clip(p, w.store("old", "mp4"), "2024-01-01T00:00:00Z");
  clip(p, w.store("newest", "mp4"), "2024-09-01T00:00:00Z");
  clip(p, w.store("middle", "mp4"), "2024-05-01T00:00:00Z");
  // A newer clip of another project must not be chosen, so the lookup is limited to the project.
  clip(project("video", "x"), w.store("other project", "mp4"), "2025-01-01T00:00:00Z");
  // The newest clip was inserted second of three, so the choice follows created_at, not insertion
  // order.
  const OJson saved = ok(save_clip(p));
  EXPECT_EQ(saved, OJson((target.path() / "成片-成片.mp4").string()));
  EXPECT_EQ(read_file(target.path() / "成片-成片.mp4"), "newest");
}

TEST_F(VideoSaving, FinishedVideoRefusals) {
  const AppError none = AppError::make("还没有成片，请先合并导出", "error");
  // A project with no clips, an unknown well-formed id and a malformed id all give the same "no
  // finished video" error; the id is not checked on its own.
  EXPECT_EQ(error_of(save_clip(project("video", "v"))), none);
  EXPECT_EQ(error_of(save_clip("00000000-0000-4000-8000-000000000000")), none);
  EXPECT_EQ(error_of(save_clip("not an id")), none);
  EXPECT_TRUE(host.titles.empty());

  // A missing file is found by the save-as flow, before its dialog.
  const std::string p = project("video", "v");
  // The clip's key has no file behind it. The save-as flow finds this before its dialog, so only
  // its fixed message prefix is checked.
  clip(p, "ffffffffffffffffffffffffffffffff.mp4", "2024-01-01T00:00:00Z");
  const AppError missing = error_of(save_clip(p));
  EXPECT_EQ(missing.code, ErrorCode::Error);
  EXPECT_TRUE(missing.message.starts_with("读取导出文件失败：")) << missing.message;
  EXPECT_TRUE(host.titles.empty());
}

TEST_F(VideoSaving, UnreadableLookupRowsAreQueryFailures) {
  // A project name stored as bytes, not text.
  const std::string p = Uuid::random_v4().str();
  // Raw SQL with a blob literal stores the name as bytes; a bound std::string would have stored
  // text, and reading the blob as text fails.
  w.exec("INSERT INTO projects (id, name, type) VALUES ('" + p + "', X'e4bda0', 'video')");
  const std::string seg = segment(p, 0, "done", w.store("bytes", "mp4"));
  clip(p, w.store("clip", "mp4"), "2024-01-01T00:00:00Z");
  // Each command fails its lookup with its own query-failure prefix, and neither reaches a dialog.
  const AppError s = error_of(save_segment(p, seg));
  EXPECT_EQ(s.code, ErrorCode::Error);
  EXPECT_TRUE(s.message.starts_with("查询视频分段失败: ")) << s.message;
  const AppError c = error_of(save_clip(p));
  EXPECT_EQ(c.code, ErrorCode::Error);
  EXPECT_TRUE(c.message.starts_with("查询成片失败: ")) << c.message;
  EXPECT_TRUE(host.titles.empty());
}

TEST_F(VideoSaving, ArgumentsAreReadBeforeTheSessionGuard) {
  // Calls core().invoke directly with the arguments exactly as given, workspaceSession included.
  // The reply callback fulfils a promise, and future.get waits only when invoke reports the
  // command handled.
  auto call = [&](const char* command, Json args) {
    CallResult out;
    std::promise<Reply> promise;
    auto future = promise.get_future();
    out.handled = w.core().invoke(command, std::move(args), [&](Reply r) { promise.set_value(std::move(r)); });
    if (out.handled) out.reply = future.get();
    return out;
  };
  // A fresh random session id, which the guard answers with the cancelled "workspace closed"
  // error.
  const std::string closed = Uuid::random_v4().str();
  EXPECT_EQ(error_of(call("export_video_clip", {{"projectId", "p"}, {"workspaceSession", closed}})),
            AppError::make("本地工作区已关闭", "cancelled"));
  EXPECT_EQ(
      error_of(call("export_video_segment", {{"projectId", "p"}, {"segmentId", "s"}, {"workspaceSession", closed}})),
      AppError::make("本地工作区已关闭", "cancelled"));
  // Without segmentId the reply is an invalid-argument error, not the closed-session one, so
  // arguments are read before the session guard.
  const CallResult no_segment = call("export_video_segment", {{"projectId", "p"}, {"workspaceSession", closed}});
  ASSERT_TRUE(no_segment.handled);
  EXPECT_NE(no_segment.invalid_args(), nullptr) << describe(no_segment);
  EXPECT_TRUE(host.titles.empty());
}

}  // namespace
}  // namespace drawlark::testing
