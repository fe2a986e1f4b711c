// What deleting a replacement project relies on: reading the stored document (clip id, pending
// submission, paused batch), loading it from the database, removing a clip folder and nothing
// else, and the two process-wide locks.
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <fstream>
#include <thread>

#include "db/migrations.h"
#include "db/pool.h"
#include "services/replacement/replacement_drafts.h"
#include "services/runtime/sessions.h"
#include "support/core_fixture.h"

namespace drawlark {
namespace {

namespace fs = std::filesystem;

// Clip member shared by doc(); its id is the lowercase hyphenated UUID that the reader cases
// expect back as the clip id, and its single cut at 0 keeps cuts present.
constexpr const char* kClip =
    R"("clip":{"id":"5b1c7a2e-8d4f-4e6a-9b3c-2d1e0f9a8b7c","name":"a.mp4","frames":120,"width":640,"height":360,"cuts":[0]})";

// Shots and duration that finish the smallest document; together with kClip, doc("") carries no
// optional key at all.
constexpr const char* kShots = R"("shots":[{"end":120,"marks":[]}],"duration":5)";
// Id given to both the pending submission and the batch built below; reusing one id is fine
// because the reader cases only check presence and the paused flag.
constexpr const char* kUuid = "0a0b0c0d-0000-4000-8000-000000000000";

// Appends rest after a comma only when it is not empty, so doc("") gives {clip,shots,duration}
// with no trailing comma, and doc(R"("batch":null)") ends in "duration":5,"batch":null}.
std::string doc(const std::string& rest) {
  return std::string("{") + kClip + "," + kShots + (rest.empty() ? "" : "," + rest) + "}";
}
std::string submission() { return std::string(R"({"id":")") + kUuid + R"(","duration":5,"price":1})"; }
// rest is spliced straight after the empty segments array, so it must start with its own comma, as
// in batch(R"(,"paused":true)"); batch("") leaves paused out entirely.
std::string batch(const std::string& rest) {
  return std::string(R"({"id":")") + kUuid + R"(","segments":[])" + rest + "}";
}

// nested_arrays(3) gives "[[[]]]". Inside the document object, 126 arrays reach 127 levels
// counting the object and are read, while 127 arrays reach 128 levels and are refused, which pins
// the depth limit between those two.
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ReplacementDraftReader, ReadsClipSubmissionAndBatch) {
  struct Case {
    const char* why;
    std::string text;
    std::string clip_id;
    bool submission;
    std::optional<bool> batch_paused;  // none: no batch
  };
  // Same text as the id inside kClip, which is the id doc() documents must yield.
  const std::string id = "5b1c7a2e-8d4f-4e6a-9b3c-2d1e0f9a8b7c";
  // Object-form clip for the array-form cases; its id "C1" shows the clip is taken from index 0 of
  // the outer array.
  const std::string clip_array = R"({"id":"C1","name":"n","frames":1,"width":1,"height":1,"cuts":[]})";
  const std::vector<Case> cases = {
      {"a full document as the writer stores it",
       doc(R"("people":[],"depthVersion":null,"submission":null,"task":null)"), id, false, std::nullopt},
      {"optional fields may be missing", doc(""), id, false, std::nullopt},
      {"unknown keys anywhere are passed over", doc(R"("future":{"x":[1,{"y":null}]},"more":"text")"), id, false,
       std::nullopt},
      {"any clip id text is accepted",
       R"({"clip":{"id":"not-a-uuid","name":"a","frames":1,"width":1,"height":1,"cuts":[]},"shots":[],"duration":5})",
       "not-a-uuid", false, std::nullopt},
      {"a pending submission", doc(R"("submission":)" + submission()), id, true, std::nullopt},
      {"a paused batch", doc(R"("batch":)" + batch(R"(,"paused":true)")), id, false, true},
      {"a running batch", doc(R"("batch":)" + batch(R"(,"paused":false)")), id, false, false},
      {"a batch without the flag counts as not paused", doc(R"("batch":)" + batch("")), id, false, false},
      {"null batch and submission are none", doc(R"("batch":null,"submission":null)"), id, false, std::nullopt},
      {"submission and a paused batch together",
       doc(R"("submission":)" + submission() + R"(,"batch":)" + batch(R"(,"paused":true)")), id, true, true},
      {"space, tab, CR and LF around the document", " \t\r\n" + doc("") + "\n\r\t ", id, false, std::nullopt},
      {"array form: clip at 0, submission at 6, batch at 8",
       "[" + clip_array + ",[],[],null,null,5," + submission() + ",null," + batch(R"(,"paused":true)") + "]", "C1",
       true, true},
      {"an array form without submission and batch", "[" + clip_array + ",[],[],null,null,5,null,null,null]", "C1",
       false, std::nullopt},
      {"duplicate keys inside a value that is not read are tolerated", doc(R"("future":{"k":1,"k":2})"), id, false,
       std::nullopt},
      {"126 levels of nesting below the document", doc(R"("deep":)" + nested_arrays(126)), id, false, std::nullopt},
  };
  // ASSERT stops a case that failed to read, since the checks below dereference r.
  for (const Case& c : cases) {
    auto r = read_project_draft(c.text);
    ASSERT_TRUE(r) << c.why << ": " << r.error();
    EXPECT_EQ(r->clip.id, c.clip_id) << c.why;
    EXPECT_EQ(r->submission.has_value(), c.submission) << c.why;
    EXPECT_EQ(r->batch.has_value(), c.batch_paused.has_value()) << c.why;
    // paused is compared only when both sides have a batch; a mismatch in presence is already
    // reported by the line above.
    if (r->batch && c.batch_paused) {
      EXPECT_EQ(r->batch->paused, *c.batch_paused) << c.why;
    }
  }
}

TEST(ReplacementDraftReader, RefusesWhatTheStoredTextMayNotHold) {
  struct Case {
    const char* why;
    std::string text;
  };
  // Duplicates are refused only where the reader uses the key (clip, clip id, batch, paused),
  // unlike duplicates inside an unread value in the test above; a byte order mark and any trailing
  // text are refused too.
  const std::vector<Case> cases = {
      {"not JSON", "{clip:"},
      {"empty text", ""},
      {"anything after the document", doc("") + " x"},
      {"a second document after the first", doc("") + doc("")},
      {"a byte order mark before it", "\xEF\xBB\xBF" + doc("")},
      {"a scalar", "5"},
      {"null", "null"},
      {"no clip", R"({"shots":[],"duration":5})"},
      {"clip null", R"({"clip":null})"},
      {"clip in array form", R"({"clip":["id","name",1,1,1,[]]})"},
      {"clip without id", R"({"clip":{"name":"a.mp4"}})"},
      {"clip id not a string", R"({"clip":{"id":7}})"},
      {"clip given twice", std::string("{") + kClip + "," + kClip + "}"},
      {"clip id given twice", R"({"clip":{"id":"a","id":"b"}})"},
      {"batch given twice", doc(R"("batch":{"paused":true},"batch":{"paused":false})")},
      {"paused given twice", doc(R"("batch":{"paused":true,"paused":true})")},
      {"paused not a boolean", doc(R"("batch":{"paused":"yes"})")},
      {"batch a string", doc(R"("batch":"b")")},
      {"128 levels of nesting", doc(R"("deep":)" + nested_arrays(127))},
      {"empty array form", "[]"},
      {"array form longer than the record", R"([{"id":"a"},[],[],null,null,5,null,null,null,null])"},
      {"array form with the clip as an array", R"([["a"],[]])"},
      {"invalid UTF-8 in a string", doc("\"x\":\"\xC3\x28\"")},
  };
  // EXPECT rather than ASSERT, so every case that was wrongly read is reported in one run.
  for (const Case& c : cases) {
    auto r = read_project_draft(c.text);
    EXPECT_FALSE(r) << c.why;
  }
}

// decode_project_draft turns an absent stored document into success holding no draft, readable
// text into a draft, and any reader failure into one fixed error of kind "error".
TEST(ReplacementDraftReader, DecodeMapsEveryReaderFailureToOneMessage) {
  auto none = decode_project_draft(std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value()) << "no stored document, no draft";

  auto ok = decode_project_draft(doc(R"("submission":)" + submission()));
  ASSERT_TRUE(ok);
  ASSERT_TRUE(ok->has_value());
  EXPECT_TRUE((*ok)->submission.has_value());

  // Three different reader failures, namely cut-short JSON, a clip without id and a non-boolean
  // paused, which must all map to the same error.
  for (const char* text : {"{", R"({"clip":{}})", R"({"clip":{"id":"a"},"batch":{"paused":1}})"}) {
    auto bad = decode_project_draft(std::string(text));
    ASSERT_FALSE(bad) << text;
    EXPECT_EQ(bad.error(), AppError::make("视频换人项目的数据无法读取", "error")) << text;
  }
}

// Each test gets a fresh database file in its own temporary directory, migrated so the projects
// table exists before any row is inserted.
class ReplacementDraftStore : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = DbPool::open(dir_.path() / "vexa.db");
    auto migrated = migrate_database(*pool_);
    ASSERT_TRUE(migrated) << migrated.error().message;
  }
  // Opens a second connection of its own to the same file to run raw setup SQL outside the pool.
  void exec(const std::string& sql) {
    SQLite::Database db(dir_.path() / "vexa.db", SQLite::OPEN_READWRITE);
    db.exec(sql);
  }

  drawlark::testing::TempDir dir_;
  std::shared_ptr<DbPool> pool_;
};

TEST_F(ReplacementDraftStore, LoadsTheColumnOfReplacementProjectsOnly) {
  exec(R"(INSERT INTO projects (id, name, type, replacement_draft) VALUES
          ('with-draft', 'A', 'replacement', '{"clip":{"id":"c1"}}'),
          ('no-draft', 'B', 'replacement', NULL),
          ('comic', 'C', 'comic', '{"clip":{"id":"c2"}}'))");
  struct Case {
    const char* id;
    std::optional<std::string> text;
    bool found;
  };
  const std::vector<Case> cases = {
      {"with-draft", R"({"clip":{"id":"c1"}})", true},
      {"no-draft", std::nullopt, true},
      {"comic", std::nullopt, false},  // another type counts as no project
      {"missing", std::nullopt, false},
      {"WITH-DRAFT", std::nullopt, false},  // the id is compared as given
  };
  // Not-found cases must give exactly the not_found error; found cases compare the column text,
  // where a NULL column reads as an empty optional.
  for (const Case& c : cases) {
    auto r = load_replacement_draft(*pool_, c.id);
    if (!c.found) {
      ASSERT_FALSE(r) << c.id;
      EXPECT_EQ(r.error(), AppError::make("视频换人项目不存在", "not_found")) << c.id;
      continue;
    }
    ASSERT_TRUE(r) << c.id << ": " << r.error().message;
    EXPECT_EQ(*r, c.text) << c.id;
  }
}

TEST(ReplacementDraftStoreFailure, DatabaseFailureIsTheStorageError) {
  drawlark::testing::TempDir dir;
  // The database is left unmigrated, so the query fails inside the database rather than finding no
  // row.
  auto pool = DbPool::open(dir.path() / "empty.db");  // no projects table
  auto r = load_replacement_draft(*pool, "p1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AppError::make("暂时无法读取或保存视频换人项目，请重试", "error"));
  // draft_storage_error drops whatever database text it is given: called with "disk I/O error" it
  // equals the error from the real failure above.
  EXPECT_EQ(draft_storage_error("disk I/O error"), r.error()) << "the database's text never reaches the page";
}

// The session's replacement folder sits under accounts/u; "outside" with keep.txt lies beyond it
// and must survive every removal.
class ImportDirRemoval : public ::testing::Test {
 protected:
  void SetUp() override {
    session_.video_replacement_dir = dir_.path() / "accounts" / "u" / "video-replacement";
    fs::create_directories(session_.video_replacement_dir);
    fs::create_directories(outside());
    touch(outside() / "keep.txt");
  }
  fs::path root() const { return session_.video_replacement_dir; }
  fs::path outside() const { return dir_.path() / "outside"; }
  // Creates the parent folders first, then writes the single byte "x".
  static void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  }
  // A complete clip folder with nested content.
  fs::path make_clip(const std::string& name) {
    const auto folder = root() / name;
    touch(folder / "source.mp4");
    touch(folder / "clip.json");
    touch(folder / "batch-1" / "part-1-v2.mp4");
    return folder;
  }

  drawlark::testing::TempDir dir_;
  WorkspaceSession session_;
};

// Uppercase, hyphen-free, braced and urn:uuid: spellings of one UUID must all remove the folder
// named by its lowercase hyphenated form.
TEST_F(ImportDirRemoval, RemovesTheClipFolderNamedByAnyUuidForm) {
  const std::string lower = "5b1c7a2e-8d4f-4e6a-9b3c-2d1e0f9a8b7c";
  for (const std::string& form :
       {lower, std::string("5B1C7A2E-8D4F-4E6A-9B3C-2D1E0F9A8B7C"), std::string("5b1c7a2e8d4f4e6a9b3c2d1e0f9a8b7c"),
        "{" + lower + "}", "urn:uuid:" + lower}) {
    // Made again on each pass because the previous pass removed it.
    make_clip(lower);
    const auto sibling = make_clip("0a0b0c0d-0000-4000-8000-000000000000");
    remove_import_dir(session_, form);
    EXPECT_FALSE(fs::exists(root() / lower)) << form;
    EXPECT_TRUE(fs::exists(sibling / "source.mp4")) << form << ": other clips stay";
    EXPECT_TRUE(fs::is_directory(root())) << form << ": the replacement folder itself stays";
  }
}

TEST_F(ImportDirRemoval, NeverTouchesAnythingElse) {
  const std::string id = "5b1c7a2e-8d4f-4e6a-9b3c-2d1e0f9a8b7c";
  fs::create_directories(root() / "abc");
  fs::create_directories(root() / "import-Ab12Cd");
  touch(root() / ".." / "sibling-of-root" / "f");

  // Empty, parent-relative, absolute, truncated-UUID and plain names; each call must leave the
  // decoy folders above, the root's sibling and the outside file in place.
  for (const char* not_uuid : {"abc", "", "..", "../outside", "import-Ab12Cd", "/tmp", "5b1c7a2e-8d4f"}) {
    remove_import_dir(session_, not_uuid);
  }
  EXPECT_TRUE(fs::is_directory(root() / "abc"));
  EXPECT_TRUE(fs::is_directory(root() / "import-Ab12Cd"));
  EXPECT_TRUE(fs::exists(root() / ".." / "sibling-of-root" / "f"));
  EXPECT_TRUE(fs::exists(outside() / "keep.txt"));

  // A missing folder is no failure.
  remove_import_dir(session_, id);
  EXPECT_TRUE(fs::is_directory(root()));

  // Links are removed, never followed: neither one named by the id nor one inside the folder.
  fs::create_directory_symlink(outside(), root() / id);
  remove_import_dir(session_, id);
  // symlink_status looks at the link itself, so false means the link is gone, while keep.txt shows
  // its target was not emptied.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root() / id)));
  EXPECT_TRUE(fs::exists(outside() / "keep.txt"));

  const auto folder = make_clip(id);
  fs::create_directory_symlink(outside(), folder / "linked");
  remove_import_dir(session_, id);
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
  EXPECT_TRUE(fs::exists(outside() / "keep.txt"));
}

TEST_F(ImportDirRemoval, NoReplacementFolderMeansNothingToRemove) {
  // A session without a replacement folder must not resolve the id against the working directory.
  const std::string id = "5b1c7a2e-8d4f-4e6a-9b3c-2d1e0f9a8b7c";
  // The working directory is restored before the result is checked, so later tests run where they
  // began.
  const auto previous = fs::current_path();
  fs::current_path(dir_.path());
  fs::create_directories(dir_.path() / id);
  // A default session has no replacement folder, and the working directory holds a folder named by
  // the id; it must still be there afterwards.
  remove_import_dir(WorkspaceSession{}, id);
  const bool kept = fs::is_directory(dir_.path() / id);
  fs::current_path(previous);
  EXPECT_TRUE(kept);
}

// A session as the core's state registers it.
WorkspaceSession registered_session(AppState& state) {
  // create_session returns the id as text, which is parsed back to a Uuid to fetch the session as
  // stored.
  const auto id = state.create_session(*state.current_generation(), WorkspaceSession{});
  return *state.find_session(*Uuid::parse(*id));
}

TEST(ReplacementLocks, ExcludeHoldersAndAreIndependent) {
  drawlark::testing::TempDir dir;
  AppState state(dir.path());
  const WorkspaceSession first = registered_session(state);
  const WorkspaceSession second = registered_session(state);
  ReplacementLock& files = replacement_file_lock(first);
  ReplacementLock& drafts = replacement_draft_lock(first);
  // The file lock and the draft lock are different objects.
  ASSERT_NE(&files, &drafts);
  EXPECT_EQ(&files, &replacement_file_lock(second)) << "one lock for every session of the core";
  // A second state on the same directory must still hand out locks of its own.
  AppState other_core(dir.path());
  EXPECT_NE(&files, &replacement_file_lock(registered_session(other_core))) << "each core owns its locks";

  {
    // The guard holds both locks for its scope, so the test's own try_lock fails on each.
    ReplacementLocks both(second);
    EXPECT_FALSE(files.try_lock());
    EXPECT_FALSE(drafts.try_lock());
  }
  ASSERT_TRUE(files.try_lock()) << "both released at the end of the guard";
  // The file lock taken on the line above is still held here, which shows the draft lock is free
  // on its own.
  EXPECT_TRUE(drafts.try_lock()) << "holding the file lock does not hold the draft lock";
  drafts.unlock();
  files.unlock();
}

// The lock is released by a thread other than the one that took it, and the waiter must still get
// it.
TEST(ReplacementLocks, WaiterGetsTheLockOnceReleasedEvenFromAnotherThread) {
  ReplacementLock lock;
  lock.lock();
  bool waiter_ran = false;
  std::thread waiter([&] {
    lock.lock();  // waits for the release below
    waiter_ran = true;
    lock.unlock();
  });
  // The releaser may run before or after the waiter calls lock; either way the waiter ends up
  // holding the lock.
  std::thread releaser([&] { lock.unlock(); });  // released by a thread that did not take it
  releaser.join();
  waiter.join();
  // Read after both joins, so the flag is not raced.
  EXPECT_TRUE(waiter_ran);
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
}

}  // namespace
}  // namespace drawlark
