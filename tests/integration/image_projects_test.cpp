// Image projects on a real workspace: the draft rules, the reference list with its version, the
// detail with its busy flag and its outputs, the image lock within one process and across two,
// the order of the generation's checks and what each failure leaves (against the cloud stand-in
// on loopback), and the checks of exporting one output.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <variant>

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <vips/vips8>

#include "base/base64.h"
#include "db/sql.h"
#include "providers/image_codec.h"
#include "services/projects/image_project_generation.h"
#include "services/projects/image_project_lock.h"
#include "services/projects/image_projects.h"
#include "services/runtime/storage.h"
#include "support/standin_process.h"
#include "support/test_pictures.h"
#include "support/workspace_fixture.h"

namespace drawlark::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A value in the stored form of a reference: sent back, it is kept without decoding (it would not
// decode: its bytes are no JPEG).
const std::string kStoredPicture = "data:image/jpeg;base64,c3RvcmVkIGZvcm0=";
// Not a picture at all: decoding it is refused.
const std::string kBroken = "data:image/png;base64,AAAA";

// Builds n copies of unit. With the three-byte character used here, 8000 copies are 24000 bytes
// but 8000 code points, which lets the tests show that the prompt limit counts code points.
std::string repeat(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

// Helpers write rows straight through SQL, bypassing the commands. Tests can thus set up states,
// keys and times that the commands would never produce, and check the results in the database.
class ImageProjects : public ::testing::Test {
 protected:
  // Inserts an image-type project; the script column holds what the detail reports as the prompt.
  std::string image_project(const std::string& name = "海报", const std::string& prompt = "旧指令",
                            const std::string& ratio = "1:1") {
    const std::string id = Uuid::random_v4().str();
    auto db = w.db();
    exec_bound(db, "INSERT INTO projects (id, name, script, aspect_ratio, type) VALUES (?, ?, ?, ?, 'image')", id, name,
               prompt, ratio);
    return id;
  }
  // A project of another type, which every image command must treat as not found.
  std::string comic_project() {
    const std::string id = Uuid::random_v4().str();
    auto db = w.db();
    exec_bound(db, "INSERT INTO projects (id, name, script, type) VALUES (?, 'c', 's', 'comic')", id);
    return id;
  }
  // Replaces the whole list, giving positions 0, 1, 2 in list order, as the commands' ordering
  // expects.
  void set_references(const std::string& project, const std::vector<std::string>& list) {
    auto db = w.db();
    exec_bound(db, "DELETE FROM image_project_references WHERE project_id = ?", project);
    for (std::size_t i = 0; i < list.size(); ++i)
      exec_bound(db, "INSERT INTO image_project_references (project_id, position, data_url) VALUES (?, ?, ?)", project,
                 static_cast<std::int64_t>(i), list[i]);
  }
  // Read back ordered by position, so comparisons also check the order.
  std::vector<std::string> references(const std::string& project) {
    auto db = w.db();
    return query_rows(
        db, "SELECT data_url FROM image_project_references WHERE project_id = ? ORDER BY position",
        [](SQLite::Statement& r) { return r.getColumn(0).getString(); }, project);
  }
  // Inserts an output row with any storage key and creation time. The ordering and export tests
  // use keys that no generation would write.
  std::string output(const std::string& project, const std::string& key, const std::string& created_at,
                     const std::string& prompt = "p") {
    const std::string id = Uuid::random_v4().str();
    auto db = w.db();
    exec_bound(db,
               "INSERT INTO image_project_outputs (id, project_id, storage_key, prompt, aspect_ratio, created_at) "
               "VALUES (?, ?, ?, ?, '1:1', ?)",
               id, project, key, prompt, created_at);
    return id;
  }
  // Reads one column as text. The generation checks compare a NULL cover to "<null>".
  std::string field(const std::string& project, const std::string& column) {
    return w.text("SELECT " + column + " FROM projects WHERE id = '" + project + "'");
  }
  // The stored media files (the lock folder and nothing else left aside).
  std::set<std::string> stored_files() {
    std::set<std::string> out;
    if (!fs::exists(w.storage())) return out;
    // Only the top level is listed. The lock folder is skipped because taking a lock creates it,
    // and it would otherwise count as a new file.
    for (const auto& e : fs::directory_iterator(w.storage()))
      if (e.path().filename() != kImageProjectLockDir) out.insert(e.path().filename().string());
    return out;
  }
  // The object form of a draft; the other form, a three-item array, is used in the save test.
  Json draft(const std::string& name, const std::string& prompt, const std::string& ratio) {
    return {{"name", name}, {"prompt", prompt}, {"aspect_ratio", ratio}};
  }
  // Goes through the command, so it exercises the same path as the application, including the busy
  // probe.
  OJson detail(const std::string& project) { return ok(w.call("get_image_project", {{"projectId", project}})); }
  // A token of the workspace's own account, so that the session guard lets it through.
  std::string own_token() { return token_for(w.workspace().user_id.str()); }

  // A fresh workspace per test, which gives each test its own database and storage folder.
  WorkspaceFixture w;
};

// ---- the draft ----------------------------------------------------------------------------------

TEST_F(ImageProjects, DraftRulesInTheirOrder) {
  // Saved with the name 海报, so the check after the loop can show no refused draft changed it.
  const std::string project = image_project();
  const std::string comic = comic_project();
  struct Case {
    const char* why;
    std::string project;
    Json draft;
    const char* message;  // null: saved
    ErrorCode code;
  };
  // With one more character appended, this gives 8001 code points, one over the limit.
  const std::string cjk8000 = repeat("字", 8000);
  // Cases that break two rules show which check runs first: a blank name beats an 8001-point
  // prompt, and an over-long prompt beats a bad ratio. U+3000 and tabs count as blank, and the
  // ratio is matched exactly, without trimming.
  const Case cases[] = {
      {"a name of spaces only", project, draft(" \u3000\t", "p", "1:1"), "请填写项目名称", ErrorCode::Error},
      {"a blank name comes before a long prompt", project, draft("  ", cjk8000 + "字", "x"), "请填写项目名称",
       ErrorCode::Error},
      {"8001 code points", project, draft("n", cjk8000 + "字", "1:1"), "生图指令最多支持 8000 字", ErrorCode::Error},
      {"the prompt before the ratio", project, draft("n", cjk8000 + "a", "16/9"), "生图指令最多支持 8000 字",
       ErrorCode::Error},
      {"16/9", project, draft("n", "p", "16/9"), "请选择有效的图片比例", ErrorCode::Error},
      {"a leading space", project, draft("n", "p", " 16:9"), "请选择有效的图片比例", ErrorCode::Error},
      {"a trailing space", project, draft("n", "p", "16:9 "), "请选择有效的图片比例", ErrorCode::Error},
      {"an empty ratio", project, draft("n", "p", ""), "请选择有效的图片比例", ErrorCode::Error},
      {"a comic project", comic, draft("n", "p", "1:1"), "图片项目不存在", ErrorCode::NotFound},
      {"no such row", Uuid::random_v4().str(), draft("n", "p", "1:1"), "图片项目不存在", ErrorCode::NotFound},
      {"an id that is no UUID", "not-a-uuid", draft("n", "p", "1:1"), "图片项目不存在", ErrorCode::NotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // error_of fails the test if the call succeeds, and otherwise yields the AppError.
    const AppError e = error_of(w.call("save_image_project", {{"projectId", c.project}, {"draft", c.draft}}));
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.code, c.code);
  }
  EXPECT_EQ(field(project, "name"), "海报") << "no refused draft was saved";
  EXPECT_EQ(field(comic, "name"), "c");
}

TEST_F(ImageProjects, DraftIsSavedTrimmedNameUntrimmedPromptEveryRatio) {
  const std::string project = image_project();
  const std::string cjk8000 = repeat("字", 8000);
  // Checks the fixture's assumption: 8000 three-byte characters, so an accepted 24000-byte prompt
  // shows the limit counts code points.
  ASSERT_EQ(cjk8000.size(), 24000u);
  // A successful save answers null.
  EXPECT_EQ(
      ok(w.call("save_image_project", {{"projectId", project}, {"draft", draft("\u3000 新海报 \t", cjk8000, "16:9")}})),
      OJson(nullptr));
  // The name is trimmed of U+3000, spaces and tabs; the prompt below is stored untouched.
  EXPECT_EQ(field(project, "name"), "新海报");
  EXPECT_EQ(field(project, "script"), cjk8000);
  EXPECT_EQ(field(project, "aspect_ratio"), "16:9");
  // An ISO time with milliseconds, such as 2024-01-01T00:00:00.000Z, is 24 characters long.
  EXPECT_EQ(field(project, "updated_at").size(), 24u) << "milliseconds: " << field(project, "updated_at");

  // The draft as an array of its three texts; the prompt keeps its spaces; an empty prompt passes.
  for (const char* ratio : {"1:1", "3:2", "2:3", "4:3", "3:4", "16:9", "9:16", "21:9"}) {
    SCOPED_TRACE(ratio);
    // The array form of the draft, in the order name, prompt, ratio; each listed ratio is
    // accepted.
    ok(w.call("save_image_project", {{"projectId", project}, {"draft", Json::array({"n", "  p  ", ratio})}}));
    EXPECT_EQ(field(project, "aspect_ratio"), ratio);
    EXPECT_EQ(field(project, "script"), "  p  ");
  }
  // Saving accepts an empty prompt; only generation refuses a blank one.
  ok(w.call("save_image_project", {{"projectId", project}, {"draft", draft("n", "", "1:1")}}));
  EXPECT_EQ(field(project, "script"), "");

  // The id is bound as received: another spelling of the UUID names no row.
  std::string upper = project;
  // Upper-casing letters only; digits and dashes are unchanged.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Unlike the lock, the row lookup binds the id string as sent, so the upper-case spelling finds
  // nothing.
  EXPECT_EQ(error_of(w.call("save_image_project", {{"projectId", upper}, {"draft", draft("n", "p", "1:1")}})).message,
            "图片项目不存在");

  // A draft of the wrong shape is the dispatcher's argument error.
  const auto bad = w.call("save_image_project", {{"projectId", project}, {"draft", {{"name", "n"}}}});
  // A draft object without prompt and ratio fails argument parsing before any rule runs.
  EXPECT_NE(bad.invalid_args(), nullptr) << describe(bad);
}

// ---- references ---------------------------------------------------------------------------------

TEST_F(ImageProjects, ReferencesKeepStoredEntriesDecodeNewOnesAndDropDuplicates) {
  const std::string project = image_project();
  set_references(project, {kStoredPicture});
  // The detail reports the version; a save must send it back to be accepted.
  const std::string version = detail(project)["references"]["version"];
  // The version is derived from the list's contents, so the test computes the same value from the
  // same list.
  EXPECT_EQ(version, reference_version(std::vector<std::string>{kStoredPicture}));

  const std::string picture = png_data_url();
  // One stored entry plus the same new PNG twice; the two new copies collapse into one.
  const OJson saved =
      ok(w.call("save_image_project_references", {{"projectId", project},
                                                  {"sources", json::array({kStoredPicture, picture, picture})},
                                                  {"referenceVersion", version}}));
  std::vector<std::string> keys;
  // OJson keeps insertion order, so this checks the answer's key order as well.
  for (const auto& [key, value] : saved.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"sources", "version"}));
  ASSERT_EQ(saved["sources"].size(), 2u) << "the two equal new pictures are stored once";
  EXPECT_EQ(saved["sources"][0], kStoredPicture) << "a stored entry is kept byte for byte";
  const std::string converted = saved["sources"][1];
  // A new picture is stored as a JPEG data URL, whatever format it was sent in.
  EXPECT_TRUE(converted.starts_with("data:image/jpeg;base64,")) << converted.substr(0, 40);
  // The stored order follows the sources: the kept entry first, then the converted one.
  EXPECT_EQ(references(project), (std::vector<std::string>{kStoredPicture, converted}));
  EXPECT_EQ(saved["version"], reference_version(references(project)));
  // Saving references also stamps the project's updated_at with milliseconds.
  EXPECT_EQ(field(project, "updated_at").size(), 24u);

  // Sending the list back unchanged keeps it and its version.
  const OJson again =
      ok(w.call("save_image_project_references",
                {{"projectId", project}, {"sources", saved["sources"]}, {"referenceVersion", saved["version"]}}));
  // Sending the converted entry back keeps it as stored, so the list and its version come out
  // equal.
  EXPECT_EQ(again, saved);

  // An empty list removes every reference and answers the empty list's version.
  const OJson emptied =
      ok(w.call("save_image_project_references",
                {{"projectId", project}, {"sources", json::array()}, {"referenceVersion", saved["version"]}}));
  EXPECT_EQ(emptied["sources"], OJson::array());
  EXPECT_EQ(emptied["version"], reference_version(std::vector<std::string>{}));
  EXPECT_TRUE(references(project).empty());
}

TEST_F(ImageProjects, ReferenceRefusalsComeInOrderAndChangeNothing) {
  const std::string project = image_project();
  const std::string comic = comic_project();
  set_references(project, {kStoredPicture});
  // The version the stored one-entry list must carry to be accepted.
  const std::string current = reference_version(std::vector<std::string>{kStoredPicture});
  std::string wrong_case = current;
  for (char& ch : wrong_case) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // If the version held only digits, upper-casing would not change it and that case would prove
  // nothing.
  ASSERT_NE(wrong_case, current) << "the version holds letters";
  struct Case {
    const char* why;
    std::string project;
    std::vector<std::string> sources;
    std::string version;
    const char* message;
    ErrorCode code;
  };
  // The order shown: id, then project, then version, then count, then decoding. A non-UUID and a
  // comic project say 图片项目不存在, but an unknown UUID says 项目不存在. The count is taken before
  // duplicates are dropped, and a broken picture and a non-data URL get different sentences.
  const Case cases[] = {
      {"not a UUID", "p-1", {}, current, "图片项目不存在", ErrorCode::NotFound},
      {"no such project", Uuid::random_v4().str(), {}, current, "项目不存在", ErrorCode::NotFound},
      {"a comic project", comic, {}, current, "图片项目不存在", ErrorCode::NotFound},
      {"stale: before any decoding",
       project,
       {kBroken},
       "0000000000000000",
       "参考图已更新，请核对后重试",
       ErrorCode::StaleImageReferences},
      {"stale: another letter case",
       project,
       {},
       wrong_case,
       "参考图已更新，请核对后重试",
       ErrorCode::StaleImageReferences},
      {"four sources, before decoding",
       project,
       {kBroken, kBroken, kBroken, kBroken},
       current,
       "最多上传 3 张参考图",
       ErrorCode::InvalidImage},
      {"four equal stored entries",
       project,
       {kStoredPicture, kStoredPicture, kStoredPicture, kStoredPicture},
       current,
       "最多上传 3 张参考图",
       ErrorCode::InvalidImage},
      {"a picture that does not decode",
       project,
       {kStoredPicture, kBroken},
       current,
       "请提供有效的 JPG、PNG 或 WebP 参考图",
       ErrorCode::InvalidImage},
      {"not a data URL",
       project,
       {"https://example.com/a.png"},
       current,
       "请上传有效的 JPG、PNG 或 WebP 参考图",
       ErrorCode::InvalidImage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const AppError e =
        error_of(w.call("save_image_project_references",
                        {{"projectId", c.project}, {"sources", c.sources}, {"referenceVersion", c.version}}));
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.code, c.code);
    // Every refusal leaves the one stored entry in place.
    EXPECT_EQ(references(project), (std::vector<std::string>{kStoredPicture}));
  }

  // Busy: refused before the project is even looked at.
  auto held = lock_image_project(w.storage(), *Uuid::parse(project));
  ASSERT_TRUE(held.has_value());
  const AppError busy =
      error_of(w.call("save_image_project_references",
                      {{"projectId", project}, {"sources", json::array()}, {"referenceVersion", "x"}}));
  EXPECT_EQ(busy.message, "项目正在处理图片，请稍后重试");
  // Busy has no code of its own; it uses the plain error code.
  EXPECT_EQ(busy.code, ErrorCode::Error);
}

TEST_F(ImageProjects, AFailedReferenceWriteLeavesTheListAsItWas) {
  const std::string project = image_project();
  set_references(project, {kStoredPicture});
  // The trigger aborts every insert into the list, which happens after the old rows are deleted.
  w.exec(
      "CREATE TRIGGER refuse_references BEFORE INSERT ON image_project_references "
      "BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  const AppError e =
      error_of(w.call("save_image_project_references",
                      {{"projectId", project},
                       {"sources", json::array({png_data_url()})},
                       {"referenceVersion", reference_version(std::vector<std::string>{kStoredPicture})}}));
  // The message is a fixed prefix followed by SQLite's error text.
  EXPECT_EQ(e.message, "保存参考图失败：disk says no");
  EXPECT_EQ(e.code, ErrorCode::Error);
  EXPECT_EQ(references(project), (std::vector<std::string>{kStoredPicture})) << "the delete was rolled back";
}

// ---- the detail ---------------------------------------------------------------------------------

TEST_F(ImageProjects, DetailListsOutputsNewestFirstAndReportsBusy) {
  // The prompt keeps its surrounding spaces in the detail.
  const std::string project = image_project("海报", " 指令 ", "9:16");
  set_references(project, {kStoredPicture});
  const std::string old_one = output(project, "old.png", "2024-01-01T00:00:00.000Z");
  // Both middle outputs share one time; the expected order shows that ties put the later insert
  // first.
  const std::string tie_first = output(project, "tie1.png", "2024-06-01T00:00:00.000Z");
  const std::string tie_second = output(project, "tie2.png", "2024-06-01T00:00:00.000Z");
  const std::string newest = output(project, "new.png", "2025-01-01T00:00:00.000Z");
  // A newer output of another project, which must not appear in this project's list.
  output(image_project("other"), "foreign.png", "2030-01-01T00:00:00.000Z");

  const OJson d = detail(project);
  std::vector<std::string> keys;
  for (const auto& [key, value] : d.items()) keys.push_back(key);
  // Key order of the detail is fixed, as in the references answer.
  EXPECT_EQ(keys, (std::vector<std::string>{"draft", "references", "outputs", "busy"}));
  EXPECT_EQ(d["draft"], (OJson{{"name", "海报"}, {"prompt", " 指令 "}, {"aspect_ratio", "9:16"}}));
  EXPECT_EQ(d["references"]["sources"], OJson::array({kStoredPicture}));
  EXPECT_EQ(d["references"]["version"], reference_version(std::vector<std::string>{kStoredPicture}));
  std::vector<std::string> order;
  for (const auto& o : d["outputs"]) order.push_back(o["id"]);
  EXPECT_EQ(order, (std::vector<std::string>{newest, tie_second, tie_first, old_one}))
      << "newest first; among equal times the later inserted first";
  std::vector<std::string> output_keys;
  for (const auto& [key, value] : d["outputs"][0].items()) output_keys.push_back(key);
  // Each output reports these five keys in this order.
  EXPECT_EQ(output_keys, (std::vector<std::string>{"id", "storage_key", "prompt", "aspect_ratio", "created_at"}));
  EXPECT_EQ(d["busy"], false);

  {
    // The lock lives until held leaves the block; meanwhile the detail must report busy.
    auto held = lock_image_project(w.storage(), *Uuid::parse(project));
    ASSERT_TRUE(held.has_value());
    // The same process holds the lock here, yet the detail still sees it.
    EXPECT_EQ(detail(project)["busy"], true);
  }
  EXPECT_EQ(detail(project)["busy"], false) << "the probe gave its lock back, and so did the holder";
  // Taking the lock again proves neither the detail's probe nor the block left it held.
  auto after = lock_image_project(w.storage(), *Uuid::parse(project));
  EXPECT_TRUE(after.has_value()) << "get_image_project holds nothing once it answered";

  struct Case {
    const char* why;
    std::string id;
    const char* message;
  };
  // The detail refuses a non-UUID with 项目不存在, while save_image_project gives 图片项目不存在 for the same
  // input.
  const Case refusals[] = {
      {"no row, even without a UUID", "abc", "项目不存在"},
      {"no such project", Uuid::random_v4().str(), "项目不存在"},
      {"a comic project", comic_project(), "图片项目不存在"},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.why);
    const AppError e = error_of(w.call("get_image_project", {{"projectId", c.id}}));
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.code, ErrorCode::NotFound);
  }
}

// ---- the lock across two processes --------------------------------------------------------------

// A child process that takes the project's lock with the program's own code and holds it until
// release() (or the end of the test).
class LockHolder {
 public:
  // Uses two pipes. The child writes one byte on ready, L if it got the lock and B if not, then
  // blocks reading hold. The parent keeps hold's write end, so the child, and with it the lock,
  // lives until release closes that end.
  LockHolder(const fs::path& storage, const Uuid& project) {
    int ready[2], hold[2];
    if (::pipe(ready) != 0 || ::pipe(hold) != 0) throw std::runtime_error("pipe");
    // A fork failure leaves pid_ at -1, and release then does nothing.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(hold[1]);
      // A separate process runs the program's own lock code, so the parent sees the lock exactly
      // as another instance of the program would.
      auto attempt = try_lock_image_project(storage, project);
      const char answer = std::holds_alternative<ImageProjectLock>(attempt) ? 'L' : 'B';
      // _exit skips the atexit handlers and stdio flushing that the child inherited from the test
      // process.
      if (::write(ready[1], &answer, 1) != 1) ::_exit(2);
      char byte;
      // read returns 0 once the parent closes the write end, which ends the wait.
      while (::read(hold[0], &byte, 1) > 0) {
      }
      ::_exit(0);  // the lock ends with the process
    }
    ::close(ready[1]);
    ::close(hold[0]);
    hold_ = hold[1];
    // Blocks until the child has tried the lock, so the constructor returns only once the lock is
    // settled; ? means the child died first.
    if (::read(ready[0], &answer_, 1) != 1) answer_ = '?';
    ::close(ready[0]);
  }
  ~LockHolder() { release(); }
  // True only if the child reported L.
  bool holds() const { return answer_ == 'L'; }
  // Closing hold wakes the child to exit, and waitpid reaps it. Setting pid_ to -1 makes the
  // destructor's call after an explicit release a no-op.
  void release() {
    if (pid_ <= 0) return;
    ::close(hold_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
  char answer_ = '?';
};

TEST_F(ImageProjects, ALockHeldByAnotherProcessMakesTheProjectBusy) {
  const std::string project = image_project();
  const std::string other = image_project("其他");
  LockHolder child(w.storage(), *Uuid::parse(project));
  // Without the child's lock, every busy expectation below would test nothing.
  ASSERT_TRUE(child.holds());

  EXPECT_EQ(detail(project)["busy"], true);
  // The lock is per project; another project of the same workspace stays free.
  EXPECT_EQ(detail(other)["busy"], false) << "another project is free";
  const std::string version = reference_version(std::vector<std::string>{});
  EXPECT_EQ(error_of(w.call("save_image_project_references",
                            {{"projectId", project}, {"sources", json::array()}, {"referenceVersion", version}}))
                .message,
            "项目正在处理图片，请稍后重试");
  // The prompt is empty, so the busy answer shows the lock check runs before the prompt check.
  EXPECT_EQ(error_of(w.call("generate_project_image",
                            {{"projectId", project}, {"draft", draft("n", "", "1:1")}, {"referenceVersion", version}}))
                .message,
            "项目正在处理图片，请稍后重试")
      << "busy comes before the prompt check";
  // Saving a draft succeeds while another process holds the lock.
  ok(w.call("save_image_project", {{"projectId", project}, {"draft", draft("草稿", "p", "1:1")}}));
  EXPECT_EQ(field(project, "name"), "草稿") << "the draft alone takes no lock";

  // The UUID in capitals names the same lock file.
  std::string upper = project;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Unlike the row lookup, the lock is found through the parsed UUID, so spelling does not matter.
  EXPECT_EQ(error_of(w.call("save_image_project_references",
                            {{"projectId", upper}, {"sources", json::array()}, {"referenceVersion", version}}))
                .message,
            "项目正在处理图片，请稍后重试");

  // After release the child has exited, and its lock ended with it.
  child.release();
  EXPECT_TRUE(fs::exists(w.storage() / kImageProjectLockDir / project)) << "the lock file stays";
  // Busy means a held lock; the file's mere presence does not count.
  EXPECT_EQ(detail(project)["busy"], false) << "a lock file left behind is no lock";
  ok(w.call("save_image_project_references",
            {{"projectId", project}, {"sources", json::array()}, {"referenceVersion", version}}));
}

// ---- generation ---------------------------------------------------------------------------------

// Drops the permission checks' override in the calling thread only (capabilities are per thread),
// so that a folder without write permission refuses new files even to root.
bool drop_permission_override_in_this_thread() {
  // Version 3 of the header with pid 0, which names the calling thread.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  // Version 3 splits each capability set over two 32-bit words.
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  // cap / 32 picks the word and cap % 32 the bit. CAP_FOWNER, number 3, is bit 3 of word 0. Only
  // the effective set is cleared.
  for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) data[cap / 32].effective &= ~(1u << (cap % 32));
  return ::syscall(SYS_capset, &header, data) == 0;
}

// Each test gets its own StandinProcess as a member, so its faults and log start empty.
class ImageGeneration : public ImageProjects {
 protected:
  void SetUp() override {
    token_ = cloud_.issue_tokens(StandinProcess::kDefaultUserId).access_token;
    settings_ = default_image_generation_settings();
    settings_.base = cloud_.base_url();
    // No waits, so any 429 would be final and every failing case makes at most one request.
    settings_.retry_waits = {};
  }
  // With no version given, the stored list's version is used, so only the stale cases need to pass
  // one.
  Result<models::ImageProjectOutput> generate(const std::string& project, const models::ImageProjectDraft& d,
                                              const std::optional<std::string>& version,
                                              const std::optional<std::string>& token) {
    return generate_project_image(w.workspace(), project, d, version.value_or(reference_version(references(project))),
                                  token, settings_);
  }
  // Keeps only project generation requests, parsed, so other traffic to the process is not
  // counted.
  std::vector<json> image_requests() {
    std::vector<json> out;
    for (const auto& r : cloud_.requests())
      if (r["path"] == "/images/generate-project") out.push_back(json::parse(r["body"].get<std::string>()));
    return out;
  }
  // Counted straight from the table, not through the detail.
  int outputs(const std::string& project) {
    return w.count("SELECT count(*) FROM image_project_outputs WHERE project_id = '" + project + "'");
  }

  StandinProcess cloud_;
  std::string token_;
  ImageGenerationSettings settings_;
};

TEST_F(ImageGeneration, ChecksRunInOrderAndEachFailureLeavesWhatItShould) {
  struct Case {
    const char* why;
    std::function<void(const std::string& project)> arrange;  // may be empty
    std::function<void(const std::string& project)> undo;     // may be empty
    std::string id;                                           // empty: the arranged image project
    models::ImageProjectDraft draft;
    std::optional<std::string> version;  // none: the stored list's version
    std::optional<std::string> token;    // "*": the stand-in's token
    const char* message_start;
    ErrorCode code;
    // Whether the new name 新 must be in the database after the failure.
    bool draft_saved;
    // Whether exactly one generation request must have reached the process.
    bool requested;
  };
  // Lets a case's arrange hold a lock across the call and its undo release it.
  std::optional<ImageProjectLock> held;
  const std::string comic = comic_project();
  const std::string cjk8001 = repeat("字", 8001);
  // Read in order, the cases trace the checks: UUID, busy, blank prompt, token, stale version,
  // name, prompt length, ratio, then project. Next the draft is saved, then the request is sent,
  // then the result is stored. The stale case also carries a blank name and a bad ratio, showing
  // that the version check precedes the draft rules.
  const Case cases[] = {
      {"no UUID",
       {},
       {},
       "plain-text",
       {"新", "p", "1:1"},
       {},
       "*",
       "图片项目不存在",
       ErrorCode::NotFound,
       false,
       false},
      {"busy before the prompt",
       [&](const std::string& p) { held.emplace(*lock_image_project(w.storage(), *Uuid::parse(p))); },
       [&](const std::string&) { held.reset(); },
       "",
       {"新", " \u3000", "1:1"},
       {},
       std::nullopt,
       "项目正在处理图片，请稍后重试",
       ErrorCode::Error,
       false,
       false},
      {"an empty prompt before the token",
       {},
       {},
       "",
       {"新", " \t ", "1:1"},
       {},
       std::nullopt,
       "请填写生图指令",
       ErrorCode::Error,
       false,
       false},
      {"a token of spaces",
       {},
       {},
       "",
       {"新", "p", "1:1"},
       {},
       "   ",
       "请先登录后生成图片",
       ErrorCode::Unauthorized,
       false,
       false},
      {"no token",
       {},
       {},
       "",
       {"新", "p", "1:1"},
       {},
       std::nullopt,
       "请先登录后生成图片",
       ErrorCode::Unauthorized,
       false,
       false},
      {"stale version before the draft save",
       {},
       {},
       "",
       {"  ", "p", "16/9"},
       "ffffffffffffffff",
       "*",
       "参考图已更新，请核对后重试",
       ErrorCode::StaleImageReferences,
       false,
       false},
      {"a blank name after the version check",
       {},
       {},
       "",
       {" ", "p", "1:1"},
       {},
       "*",
       "请填写项目名称",
       ErrorCode::Error,
       false,
       false},
      {"8001 code points",
       {},
       {},
       "",
       {"新", cjk8001, "1:1"},
       {},
       "*",
       "生图指令最多支持 8000 字",
       ErrorCode::Error,
       false,
       false},
      {"a ratio not accepted",
       {},
       {},
       "",
       {"新", "p", "16/9"},
       {},
       "*",
       "请选择有效的图片比例",
       ErrorCode::Error,
       false,
       false},
      {"a comic project",
       {},
       {},
       comic,
       {"新", "p", "1:1"},
       {},
       "*",
       "图片项目不存在",
       ErrorCode::NotFound,
       false,
       false},
      {"a UUID of no project",
       {},
       {},
       Uuid::random_v4().str(),
       {"新", "p", "1:1"},
       {},
       "*",
       "图片项目不存在",
       ErrorCode::NotFound,
       false,
       false},
      {"the cloud refuses: draft saved, nothing stored",
       [&](const std::string&) {
         // One 500 answer whose message becomes the error, coded ImageProviderError; the draft was
         // saved before the request.
         cloud_.add_fault({{"path", "/images/generate-project"},
                           {"status", 500},
                           {"body", R"({"message":"生图队列已满"})"},
                           {"content_type", "application/json"},
                           {"times", 1}});
       },
       {},
       "",
       {"新", "p", "1:1"},
       {},
       "*",
       "生图队列已满",
       ErrorCode::ImageProviderError,
       true,
       true},
      {"the database fails after the picture: no file, no row",
       [&](const std::string&) {
         // The picture arrives, but recording it fails; the stored file must be removed and no
         // output row kept.
         w.exec(
             "CREATE TRIGGER refuse_outputs BEFORE INSERT ON image_project_outputs "
             "BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
       },
       [&](const std::string&) { w.exec("DROP TRIGGER refuse_outputs"); },
       "",
       {"新", "p", "1:1"},
       {},
       "*",
       "生成图片已返回，但保存项目失败：disk says no",
       ErrorCode::Error,
       true,
       true},
      {"the cover update fails too late: the row goes with the file",
       [&](const std::string&) {
         // The output row is written before the cover update. When the update fails, the row is
         // removed along with the file.
         w.exec(
             "CREATE TRIGGER refuse_cover BEFORE UPDATE OF cover_storage_key ON projects "
             "BEGIN SELECT RAISE(ABORT, 'cover refused'); END");
       },
       [&](const std::string&) { w.exec("DROP TRIGGER refuse_cover"); },
       "",
       {"新", "p", "1:1"},
       {},
       "*",
       "生成图片已返回，但保存项目失败：cover refused",
       ErrorCode::Error,
       true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Each case gets a fresh project, and the log is cleared so the request count is the case's
    // own.
    cloud_.clear_requests();
    const std::string project = image_project("旧名", "旧指令", "1:1");
    const std::string id = c.id.empty() ? project : c.id;
    if (c.arrange) c.arrange(project);
    // Taken after arrange, so only files made by the generation itself count.
    const auto files_before = stored_files();
    // * stands for the process's real token; any other value, including none, is passed as given.
    const std::optional<std::string> token = c.token == "*" ? std::optional(token_) : c.token;
    auto r = generate(id, c.draft, c.version, token);
    // Undone before the assertions, so a failed ASSERT cannot leave a trigger or lock behind for
    // the next case.
    if (c.undo) c.undo(project);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message.starts_with(c.message_start)) << r.error().message;
    EXPECT_EQ(r.error().code, c.code) << r.error().message;
    EXPECT_EQ(field(project, "name"), c.draft_saved ? "新" : "旧名");
    EXPECT_EQ(image_requests().size(), c.requested ? 1u : 0u);
    EXPECT_EQ(stored_files(), files_before) << "no stored file is left";
    EXPECT_EQ(outputs(project), 0);
    // No failure may set a cover.
    EXPECT_EQ(field(project, "cover_storage_key"), "<null>");
    // No pending-file record may be left behind.
    EXPECT_EQ(w.count("SELECT count(*) FROM pending_files"), 0);
  }
}

TEST_F(ImageGeneration, AStorageFolderThatTakesNoFileStopsBeforeTheRequest) {
  const std::string project = image_project("旧名");
  // The lock folder and file are there from an earlier attempt, so the lock itself still works.
  ASSERT_TRUE(lock_image_project(w.storage(), *Uuid::parse(project)).has_value());
  // 0500 gives the owner read and execute only, so no new file can be created in the folder.
  ASSERT_EQ(::chmod(w.storage().c_str(), 0500), 0);
  std::promise<Result<models::ImageProjectOutput>> answer;
  // Runs in its own thread so that dropping the override affects only that thread and ends with
  // it.
  std::thread([&] {
    // Only root needs the override dropped; for another user the permission bits already refuse
    // the write.
    if (::geteuid() == 0 && !drop_permission_override_in_this_thread()) {
      // Reported as a failure whose message makes the cause visible in the assertions.
      answer.set_value(fail(AppError::internal("cannot drop the override")));
      return;
    }
    answer.set_value(generate(project, {"新", "p", "1:1"}, std::nullopt, token_));
  }).join();
  ::chmod(w.storage().c_str(), 0700);
  auto r = answer.get_future().get();
  ASSERT_FALSE(r.has_value());
  // The prefix is followed by the system's error text.
  EXPECT_EQ(r.error().message, "无法写入本地工作区：Permission denied");
  EXPECT_EQ(r.error().code, ErrorCode::Error);
  EXPECT_EQ(field(project, "name"), "新") << "the draft was saved before the probe";
  EXPECT_TRUE(image_requests().empty()) << "nothing is requested";
  EXPECT_EQ(outputs(project), 0);

  // The probe alone: a storage path below a file fails; a usable folder keeps no trace of it.
  const fs::path file = w.storage() / "plain-file";
  // A regular file, so a folder below it can never be created.
  std::ofstream(file) << "x";
  auto below_file = probe_storage_writable(file / "storage");
  ASSERT_FALSE(below_file.has_value());
  EXPECT_TRUE(below_file.error().message.starts_with("无法写入本地工作区：")) << below_file.error().message;
  const auto before = stored_files();
  // A writable folder passes, and the probe leaves no file behind, as the comparison after it
  // shows.
  EXPECT_TRUE(probe_storage_writable(w.storage()).has_value());
  EXPECT_EQ(stored_files(), before);
  const fs::path fresh = w.storage() / "new" / "deeper";
  EXPECT_TRUE(probe_storage_writable(fresh).has_value()) << "missing folders are made";
  EXPECT_TRUE(fs::is_directory(fresh));
  EXPECT_TRUE(fs::is_empty(fresh));
}

TEST_F(ImageGeneration, APictureIsStoredRecordedAndMadeTheCover) {
  const std::string project = image_project("旧名", "旧指令", "1:1");
  const std::string picture = png_data_url();
  // One kept entry and one new picture, stored directly; the request must send both unchanged, in
  // order.
  set_references(project, {kStoredPicture, picture});

  // Name and prompt carry surrounding spaces, U+3000 and a newline, to show what is trimmed where.
  auto first = generate(project, {"  新名 ", "\u3000 雨夜 猫 \n", "16:9"}, std::nullopt, token_);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  const auto sent = image_requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["prompt"], "雨夜 猫") << "trimmed for the request";
  EXPECT_EQ(sent[0]["aspect_ratio"], "16:9");
  EXPECT_EQ(sent[0]["reference_images"], json::array({kStoredPicture, picture})) << "the stored list in its order";
  // The project id goes in the body exactly as the test's id string.
  EXPECT_EQ(sent[0]["project_id"], project);
  EXPECT_EQ(cloud_.requests().back()["headers"]["authorization"], "Bearer " + token_);

  EXPECT_EQ(first->prompt, "雨夜 猫");
  EXPECT_EQ(first->aspect_ratio, "16:9");
  EXPECT_TRUE(Uuid::parse(first->id).has_value());
  // Same 24-character millisecond form as updated_at.
  EXPECT_EQ(first->created_at.size(), 24u) << first->created_at;
  // The key names a file inside the storage folder, which is read back below.
  EXPECT_TRUE(is_storage_key(first->storage_key)) << first->storage_key;
  std::ifstream file(w.storage() / first->storage_key, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), {});
  EXPECT_TRUE(bytes.starts_with("\x89PNG")) << "the stand-in's picture, stored";
  EXPECT_EQ(field(project, "name"), "新名");
  EXPECT_EQ(field(project, "script"), "\u3000 雨夜 猫 \n") << "the draft keeps its prompt";
  EXPECT_EQ(field(project, "aspect_ratio"), "16:9");
  // The newest output becomes the cover.
  EXPECT_EQ(field(project, "cover_storage_key"), first->storage_key);
  EXPECT_EQ(w.count("SELECT count(*) FROM pending_files"), 0);

  auto second = generate(project, {"新名", "第二张", "16:9"}, std::nullopt, token_);
  ASSERT_TRUE(second.has_value()) << second.error().message;
  const OJson d = detail(project);
  ASSERT_EQ(d["outputs"].size(), 2u);
  EXPECT_EQ(d["outputs"][0]["id"], second->id) << "newest first";
  // The detail lists each output as write_view of what generate returned.
  EXPECT_EQ(d["outputs"][0], models::write_view(*second));
  EXPECT_EQ(d["outputs"][1], models::write_view(*first));
  // The cover moves to the second picture.
  EXPECT_EQ(field(project, "cover_storage_key"), second->storage_key);

  // A project without references sends an empty list, and needs the empty list's version.
  const std::string bare = image_project();
  cloud_.clear_requests();
  // With no references, the empty list's version is passed explicitly.
  ASSERT_TRUE(generate(bare, {"n", "p", "1:1"}, reference_version(std::vector<std::string>{}), token_).has_value());
  EXPECT_EQ(image_requests().at(0)["reference_images"], json::array());
}

TEST_F(ImageGeneration, ARunningGenerationHoldsItsProjectOnly) {
  const std::string project = image_project();
  const std::string other = image_project("其他");
  // The first project request is delayed 1.5 s, which keeps the lock held while the checks below
  // run.
  cloud_.add_fault({{"path", "/images/generate-project"}, {"delay_ms", 1500}, {"times", 1}});
  // Runs in another thread so that this thread can probe while the generation waits.
  auto running = std::async(std::launch::async, [&] { return generate(project, {"n", "p", "1:1"}, {}, token_); });
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls every 5 ms, for up to 30 s, until the request is logged; by then the lock is held.
  while (image_requests().empty() && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(image_requests().size(), 1u) << "the first request is under way";

  EXPECT_EQ(detail(project)["busy"], true);
  // An empty prompt gets the busy answer too, so busy is checked first even within one process.
  auto second = generate(project, {"n", "", "1:1"}, {}, token_);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message, "项目正在处理图片，请稍后重试");
  EXPECT_EQ(error_of(w.call("save_image_project_references",
                            {{"projectId", project},
                             {"sources", json::array()},
                             {"referenceVersion", reference_version(std::vector<std::string>{})}}))
                .message,
            "项目正在处理图片，请稍后重试");
  // Saving a draft is not blocked by the running generation.
  ok(w.call("save_image_project", {{"projectId", project}, {"draft", draft("改名", "p", "1:1")}}));
  EXPECT_EQ(detail(other)["busy"], false);
  // The delay fault was used once, so this project's request is answered at once.
  auto beside = generate(other, {"其他", "p", "1:1"}, {}, token_);
  EXPECT_TRUE(beside.has_value()) << "another project generates meanwhile: " << beside.error().message;

  // Waits for the delayed generation, which must still succeed and leave one output.
  auto done = running.get();
  ASSERT_TRUE(done.has_value()) << done.error().message;
  EXPECT_EQ(detail(project)["busy"], false);
  EXPECT_EQ(detail(project)["outputs"].size(), 1u);
}

TEST_F(ImageGeneration, TheCommandReadsItsArgumentsAndPassesTheGuard) {
  const std::string project = image_project("旧名");
  const std::string version = reference_version(std::vector<std::string>{});
  // A stale version through the command path: refused before the draft is saved.
  AppError e = error_of(w.call("generate_project_image", {{"projectId", project},
                                                          {"draft", draft("新", "p", "1:1")},
                                                          {"referenceVersion", "0123456789abcdef"},
                                                          {"token", own_token()}}));
  // own_token passes the session guard, so the refusal comes from the version check.
  EXPECT_EQ(e.code, ErrorCode::StaleImageReferences);
  EXPECT_EQ(field(project, "name"), "旧名");
  // The token is optional; without it the login is asked for.
  e = error_of(w.call("generate_project_image",
                      {{"projectId", project}, {"draft", draft("新", "p", "1:1")}, {"referenceVersion", version}}));
  // Without a token argument, the login refusal comes before the version is compared.
  EXPECT_EQ(e.message, "请先登录后生成图片");
  EXPECT_EQ(e.code, ErrorCode::Unauthorized);
  // A token of another account is the guard's refusal.
  e = error_of(w.call("generate_project_image", {{"projectId", project},
                                                 {"draft", draft("新", "p", "1:1")},
                                                 {"referenceVersion", version},
                                                 {"token", token_for(Uuid::random_v4().str())}}));
  // A token of another account is refused by the session guard with this sentence.
  EXPECT_EQ(e.message, "本地工作区已关闭");
  // A missing argument is the dispatcher's.
  const auto missing = w.call("generate_project_image", {{"projectId", project}, {"draft", draft("新", "p", "1:1")}});
  // Leaving out referenceVersion fails argument parsing.
  EXPECT_NE(missing.invalid_args(), nullptr) << describe(missing);
  // No call in this test reached the cloud.
  EXPECT_TRUE(image_requests().empty());
}

// ---- exporting one output -----------------------------------------------------------------------

TEST_F(ImageProjects, ExportFindsTheOutputOfItsOwnProjectOnly) {
  // 32 lower-case hex digits, the key form the export accepts.
  const std::string hex = "0123456789abcdef0123456789abcdef";
  // A name with a slash, kept as stored in the proposed file name.
  const std::string project = image_project("a/b");
  const std::string other = image_project("其他");
  const std::string webp = output(project, hex + ".webp", "2024-01-01T00:00:00.000Z");
  const std::string jpeg = output(project, "fedcba9876543210fedcba9876543210.jpeg", "2024-01-01T00:00:00.000Z");
  const std::string foreign = output(other, "11111111111111111111111111111111.png", "2024-01-01T00:00:00.000Z");

  struct Found {
    const char* why;
    std::string output;
    std::string name;
    std::string key;
  };
  const Found found[] = {
      {"the name as stored, the key's extension", webp, "a/b.webp", hex + ".webp"},
      {"jpeg stays jpeg", jpeg, "a/b.jpeg", "fedcba9876543210fedcba9876543210.jpeg"},
  };
  for (const Found& c : found) {
    SCOPED_TRACE(c.why);
    // Called directly, so the located source and proposed name can be checked without the save-as
    // flow.
    auto located = locate_project_image_export(*w.workspace().pool, w.storage(), project, c.output);
    ASSERT_TRUE(located.has_value()) << located.error().message;
    // The proposed name is the project name plus the key's extension.
    EXPECT_EQ(located->proposed_name, c.name);
    EXPECT_EQ(located->source, w.storage() / c.key) << "the file need not exist";
  }

  struct Refused {
    const char* why;
    std::string project;
    std::string output;
    const char* message;
  };
  // Each refusal has a valid UUID and project. A key needs 32 hex digits and a lower-case
  // extension of a kind the program stores, or it is not found. A comic project and an unknown
  // project get different sentences.
  const Refused refused[] = {
      {"another project's output", project, foreign, "图片不存在"},
      {"no such output", project, Uuid::random_v4().str(), "图片不存在"},
      {"a key without an extension", project, output(project, hex, "2024-01-01T00:00:00.000Z"), "图片不存在"},
      {"an upper-case extension", project,
       output(project, "22222222222222222222222222222222.PNG", "2024-01-01T00:00:00.000Z"), "图片不存在"},
      {"31 hex digits", project, output(project, "3333333333333333333333333333333.png", "2024-01-01T00:00:00.000Z"),
       "图片不存在"},
      {"an extension that is no stored kind", project,
       output(project, "44444444444444444444444444444444.gif", "2024-01-01T00:00:00.000Z"), "图片不存在"},
      {"a comic project", comic_project(), webp, "图片项目不存在"},
      {"no such project", Uuid::random_v4().str(), webp, "项目不存在"},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.why);
    // Goes through the command, so these refusals come before any save-as step.
    const AppError e = error_of(w.call("export_project_image", {{"projectId", c.project}, {"outputId", c.output}}));
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.code, ErrorCode::NotFound);
  }

  // A valid output reaches the save-as flow (whose own answers its tests check).
  const auto handed_on = w.call("export_project_image", {{"projectId", project}, {"outputId", webp}});
  // The command accepted the call; its result depends on the save-as flow.
  ASSERT_TRUE(handed_on.handled);
  // The save-as flow may answer an error in this environment; only its code is checked.
  if (handed_on.app_error()) {
    EXPECT_EQ(handed_on.app_error()->code, ErrorCode::Error) << handed_on.app_error()->message;
  }
}

TEST_F(ImageProjects, ExportReadFailureNamesItsStep) {
  const std::string project = image_project();
  // With the table renamed, the output query fails inside the lookup.
  w.exec("ALTER TABLE image_project_outputs RENAME TO moved_outputs");
  auto located = locate_project_image_export(*w.workspace().pool, w.storage(), project, "o");
  // Renamed back before the assertions, so a failed ASSERT cannot leave the workspace broken.
  w.exec("ALTER TABLE moved_outputs RENAME TO image_project_outputs");
  ASSERT_FALSE(located.has_value());
  // The message is a fixed prefix followed by SQLite's error text.
  EXPECT_TRUE(located.error().message.starts_with("读取图片失败：no such table")) << located.error().message;
  EXPECT_EQ(located.error().code, ErrorCode::Error);
}

}  // namespace
}  // namespace drawlark::testing
