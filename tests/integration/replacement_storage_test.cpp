// Storing replacement documents through the commands: adoption once per clip, saving with its
// clean-up of the clip folder, opening a project reconciled with its folder, and discarding an
// imported clip; on a real account database and real clip folders.
#include <gtest/gtest.h>

#include <SQLiteCpp/Statement.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "base/uuid_text.h"
#include "models/replacement_draft.h"
#include "services/replacement/replacement_folders.h"
#include "services/replacement/replacement_storage.h"
#include "services/runtime/sessions.h"
#include "support/core_fixture.h"
#include "support/test_files.h"
#include "support/workspace_fixture.h"

namespace drawlark {
namespace {

namespace fs = std::filesystem;
using models::ImportedClip;
using models::Mark;
using models::ProjectDraft;
using models::ReplacementPerson;
using models::ShotSelection;
using testing::error_of;
using testing::ok;
using testing::WorkspaceFixture;
using testing::write_file;

// Fixture for the storage commands; gtest builds a new one for each test, so every test starts
// with its own WorkspaceFixture, an empty projects table and no clip folders. Helpers write clip
// folders under the workspace's video_replacement_dir and reach the commands only through fx.call.
class ReplacementStorage : public ::testing::Test {
 protected:
  // A finished import: clip.json naming itself in the lowercase form, source.mp4 and, when asked,
  // cover.jpg. The source is never decoded by these commands, so a few bytes stand for it.
  ImportedClip make_clip(const std::string& name = "video.mov", std::uint32_t frames = 120, bool cover = false) {
    // The id is the text from Uuid::str(), and both the folder name and clip.json use it, so
    // read_import accepts the folder; the last member is left empty.
    ImportedClip clip{Uuid::random_v4().str(), name, frames, 1280, 720, {}};
    const fs::path dir = folder(clip.id);
    fs::create_directories(dir);
    // Written through write_imported_clip so that reading it back yields a clip equal to this one,
    // which ReadImportChecksTheFolderItNames compares with operator==.
    write_file(dir / "clip.json", models::write_imported_clip(clip));
    write_file(dir / "source.mp4", "not decoded here");
    // With a cover, adoption and saving store cover_storage_key as the id plus "_cover.jpg";
    // without one the column reads "<null>".
    if (cover) write_file(dir / "cover.jpg", "jpeg");
    return clip;
  }

  fs::path folder(const std::string& clip_id) const { return fx.workspace().video_replacement_dir / clip_id; }

  // A document that passes the checks: one shot over the whole clip, marked for the first person.
  static ProjectDraft document(const ImportedClip& clip, std::vector<ReplacementPerson> people = {}) {
    // The draft starts default-constructed; only clip, shots, people and duration are set, so
    // depth_version, submission and batch stay unset unless a test sets them.
    ProjectDraft draft;
    draft.clip = clip;
    // The shot ends at clip.frames, so it covers the whole clip; ending it at 100 of 120 frames is
    // one of the refused cases.
    ShotSelection shot{clip.frames, {}};
    // The mark is added only when there are people, so a document without people carries one
    // unmarked shot, and the commands accept that too.
    if (!people.empty()) shot.marks.push_back(Mark{0, 1, std::nullopt, std::nullopt, {0.1, 0.1, 0.5, 0.5}});
    draft.shots = {shot};
    draft.people = std::move(people);
    // 5 is inside the accepted duration range, while 30 is refused in AdoptionRefusals.
    draft.duration = 5;
    return draft;
  }

  // A random id gives each person a distinct picture name, person-<id>.jpg, which the tidy-up
  // tests write and then check.
  static ReplacementPerson person(const std::string& name) { return {Uuid::random_v4(), name, std::nullopt}; }

  // Round-tripping through write_project_draft sends the command the same JSON form that the
  // replacement_draft column is compared against.
  static Json as_json(const ProjectDraft& draft) { return Json::parse(models::write_project_draft(draft)); }

  // Makes a replacement project named "换人" and returns its id; its replacement_draft column starts
  // out as "<null>".
  std::string new_project() {
    return ok(fx.call("create_project", {{"body", {{"name", "换人"}, {"type", "replacement"}}}}))["id"]
        .get<std::string>();
  }

  // Returns the raw CallResult rather than unwrapping it, so refusal tests can pass it to
  // error_of.
  testing::CallResult save(const std::string& project, const ProjectDraft& draft) {
    return fx.call("save_replacement_project", {{"projectId", project}, {"draft", as_json(draft)}});
  }

  OJson get(const std::string& project) { return ok(fx.call("get_replacement_project", {{"projectId", project}})); }

  // The SQL is built by concatenation, which works here because project ids are UUID text; the
  // assertions rely on fx.text giving "<null>" for a NULL column.
  std::string column(const std::string& project, const std::string& name) {
    return fx.text("SELECT " + name + " FROM projects WHERE id = '" + project + "'");
  }

  WorkspaceFixture fx;
};

TEST_F(ReplacementStorage, AdoptionHappensOncePerClip) {
  const ImportedClip clip = make_clip("holiday.mov", 120, /*cover=*/true);
  const OJson first = ok(fx.call("adopt_replacement_draft", {{"draft", as_json(document(clip))}}));
  ASSERT_TRUE(first.is_string());
  const std::string project = first.get<std::string>();
  // Parsing and printing the id again gives the same text, so the new project id is already in the
  // Uuid::str() form.
  EXPECT_EQ(Uuid::parse(project)->str(), project);
  // The project name is the file stem, while script keeps the full clip file name.
  EXPECT_EQ(column(project, "name"), "holiday");
  EXPECT_EQ(column(project, "script"), "holiday.mov");
  EXPECT_EQ(column(project, "type"), "replacement");
  EXPECT_EQ(column(project, "status"), "draft");
  EXPECT_EQ(column(project, "cover_storage_key"), clip.id + "_cover.jpg");
  EXPECT_EQ(column(project, "replacement_draft"), models::write_project_draft(document(clip)));
  // The import ledger ties the clip to the project that adopted it; this row is what makes a
  // second adoption return the same id.
  EXPECT_EQ(fx.text("SELECT project_id FROM video_replacement_imports WHERE clip_id = '" + clip.id + "'"), project);

  // Again, even with other content: the earlier project, nothing written.
  ProjectDraft changed = document(clip);
  changed.duration = 9;
  // A second adoption answers with the first project id and ignores the new duration.
  EXPECT_EQ(ok(fx.call("adopt_replacement_draft", {{"draft", as_json(changed)}})), first);
  EXPECT_EQ(fx.count("SELECT COUNT(*) FROM projects WHERE type = 'replacement'"), 1);
  EXPECT_EQ(column(project, "replacement_draft"), models::write_project_draft(document(clip)));

  // Once the adopted project is deleted the clip cannot be adopted again.
  fx.exec("DELETE FROM projects WHERE id = '" + project + "'");
  // With the project row gone, adoption answers null and creates no new project for this clip.
  EXPECT_TRUE(ok(fx.call("adopt_replacement_draft", {{"draft", as_json(document(clip))}})).is_null());
  EXPECT_EQ(fx.count("SELECT COUNT(*) FROM projects WHERE type = 'replacement'"), 0);
}

TEST_F(ReplacementStorage, AdoptionTakesTheClipFromItsFolder) {
  const ImportedClip clip = make_clip("a.b.mov", 144);
  ProjectDraft draft = document(clip);
  // The uppercase form of the id still finds the folder, and the ledger stores the lowercase
  // folder id.
  std::string upper = clip.id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  draft.clip.id = upper;
  // The page's name, cuts and id are all replaced by the folder's clip.json, so the expected
  // document is built from the clip as written.
  draft.clip.name = "page.mp4";
  draft.clip.cuts = {10, 20};
  // The legacy single person field becomes a one-entry people list with no id.
  draft.person = "老王";  // a legacy document's single person

  const std::string project = ok(fx.call("adopt_replacement_draft", {{"draft", as_json(draft)}})).get<std::string>();
  ProjectDraft expected = document(clip);
  expected.people = {ReplacementPerson{std::nullopt, "老王", std::nullopt}};
  EXPECT_EQ(column(project, "replacement_draft"), models::write_project_draft(expected));
  // Only the last extension is cut off, so "a.b.mov" gives "a.b".
  EXPECT_EQ(column(project, "name"), "a.b");
  EXPECT_EQ(fx.text("SELECT clip_id FROM video_replacement_imports"), clip.id);
  EXPECT_EQ(column(project, "cover_storage_key"), "<null>");
}

TEST_F(ReplacementStorage, AdoptionRefusals) {
  // Files gone: nothing to adopt, nothing written.
  const ImportedClip no_source = make_clip();
  // A clip without source.mp4, or an id with no folder, is not an error: adoption answers null.
  fs::remove(folder(no_source.id) / "source.mp4");
  EXPECT_TRUE(ok(fx.call("adopt_replacement_draft", {{"draft", as_json(document(no_source))}})).is_null());
  ProjectDraft no_folder = document(make_clip());
  no_folder.clip.id = Uuid::random_v4().str();
  EXPECT_TRUE(ok(fx.call("adopt_replacement_draft", {{"draft", as_json(no_folder)}})).is_null());

  struct Case {
    const char* what;
    std::function<void(ProjectDraft&)> change;
    const char* message;
  };
  // Each case breaks one part of an otherwise valid document and expects the message the command
  // returns for it.
  const std::vector<Case> cases = {
      {"clip id no UUID", [](ProjectDraft& d) { d.clip.id = "../x"; }, "视频换人任务不存在"},
      {"duration out of range", [](ProjectDraft& d) { d.duration = 30; }, "视频换人项目的成片时长或报价无效"},
      {"shots short of the clip", [](ProjectDraft& d) { d.shots[0].end = 100; }, "人物选择或镜头分界无效，请重新标记"},
  };
  // Each case gets its own fresh clip, so no earlier case's adoption can account for the result.
  for (const Case& c : cases) {
    ProjectDraft draft = document(make_clip());
    c.change(draft);
    EXPECT_EQ(error_of(fx.call("adopt_replacement_draft", {{"draft", as_json(draft)}})).message, c.message) << c.what;
  }
  // Neither the refused nor the null adoptions write a project or ledger row.
  EXPECT_EQ(fx.count("SELECT COUNT(*) FROM projects"), 0);
  EXPECT_EQ(fx.count("SELECT COUNT(*) FROM video_replacement_imports"), 0);
}

TEST_F(ReplacementStorage, ConcurrentAdoptionsOfOneClipMakeOneProject) {
  const ImportedClip clip = make_clip();
  std::vector<std::future<OJson>> runs;
  // Six adoptions of the same clip run on separate threads at once; the lambda captures fx and
  // clip by reference.
  for (int i = 0; i < 6; ++i)
    runs.push_back(std::async(std::launch::async, [&] {
      return ok(fx.call("adopt_replacement_draft", {{"draft", as_json(document(clip))}}));
    }));
  std::set<std::string> ids;
  // Collecting the answers in a set shows that every thread got the same project id, and the count
  // shows a single row.
  for (auto& run : runs) ids.insert(run.get().get<std::string>());
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(fx.count("SELECT COUNT(*) FROM projects"), 1);
}

TEST(AdoptedProjectName, StemOfTheClipFile) {
  // Blank stems, including an ideographic space and the empty name, fall back to the default name;
  // a leading-dot name stays whole; the folder part is dropped; a non-blank stem keeps its
  // surrounding spaces.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"video.mov", "video"},         {"a.b.mov", "a.b"},   {"  .mp4", "视频换人草稿"}, {".hidden", ".hidden"},
      {"clips/ 夏天 .mp4", " 夏天 "}, {"", "视频换人草稿"}, {"noext", "noext"},         {"\u3000.mov", "视频换人草稿"},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(adopted_project_name(name), expected) << name;
}

TEST_F(ReplacementStorage, SaveStoresTheDocumentWithItsColumns) {
  const std::string project = new_project();
  // A new project has no document yet, and sourceAvailable is true because no clip is named.
  EXPECT_TRUE(get(project)["draft"].is_null());
  EXPECT_TRUE(get(project)["sourceAvailable"].get<bool>());

  const ImportedClip clip = make_clip("夏天.mp4", 120, /*cover=*/true);
  ProjectDraft draft = document(clip);
  draft.person = "老王";
  draft.clip.frames = 999;  // the page's copy of the clip never wins
  // A successful save answers null.
  EXPECT_TRUE(ok(save(project, draft)).is_null());

  ProjectDraft expected = document(clip);
  expected.people = {ReplacementPerson{std::nullopt, "老王", std::nullopt}};
  EXPECT_EQ(column(project, "replacement_draft"), models::write_project_draft(expected));
  EXPECT_EQ(column(project, "script"), "夏天.mp4");
  // Saving keeps the project's own name, unlike adoption, which names the project after the clip.
  EXPECT_EQ(column(project, "name"), "换人");
  EXPECT_EQ(column(project, "cover_storage_key"), clip.id + "_cover.jpg");
  EXPECT_EQ(column(project, "status"), "draft");
  // Saving writes no import ledger row; only adoption does.
  EXPECT_EQ(fx.count("SELECT COUNT(*) FROM video_replacement_imports"), 0);

  // The stored clip stays when the page changes its frames or cuts; the cover follows the folder.
  fs::remove(folder(clip.id) / "cover.jpg");
  ProjectDraft edited = expected;
  edited.clip.cuts = {5};
  edited.duration = 7;
  ok(save(project, edited));
  expected.duration = 7;
  EXPECT_EQ(column(project, "replacement_draft"), models::write_project_draft(expected));
  EXPECT_EQ(column(project, "cover_storage_key"), "<null>");
  // The updated_at text must contain a '.', which the test takes as the mark of millisecond
  // stamping.
  EXPECT_NE(column(project, "updated_at").find('.'), std::string::npos) << "stamped with milliseconds";
}

TEST_F(ReplacementStorage, SaveRefusals) {
  const std::string project = new_project();
  const ImportedClip clip = make_clip();
  ok(save(project, document(clip)));
  // A snapshot taken so the end of the test can show that no refused save changed the stored row.
  const std::string stored = column(project, "replacement_draft");

  // Another project's clip: the unique index refuses, nothing changes.
  const std::string other = new_project();
  // Saving another project's clip is refused with the generic retry message, and that project's
  // row stays empty.
  EXPECT_EQ(error_of(save(other, document(clip))).message, "暂时无法读取或保存视频换人项目，请重试");
  EXPECT_EQ(column(other, "replacement_draft"), "<null>");

  const std::string image_project =
      ok(fx.call("create_project", {{"body", {{"name", "图"}, {"type", "image"}}}}))["id"].get<std::string>();
  // An image project and an unknown id both get NotFound with the same message.
  for (const std::string& id : {image_project, Uuid::random_v4().str()}) {
    const AppError e = error_of(save(id, document(make_clip())));
    EXPECT_EQ(e.message, "视频换人项目不存在");
    EXPECT_EQ(e.code, ErrorCode::NotFound);
  }

  ProjectDraft missing = document(make_clip());
  fs::remove(folder(missing.clip.id) / "source.mp4");
  EXPECT_EQ(error_of(save(project, missing)).message, "本地参考视频已丢失，请重新选择");
  ProjectDraft broken = document(make_clip());
  // A clip.json that is not complete JSON gives the damaged-info message rather than the
  // lost-video one.
  write_file(folder(broken.clip.id) / "clip.json", "{\"id\":");
  EXPECT_EQ(error_of(save(project, broken)).message, "参考视频信息损坏，请重新选择");
  EXPECT_EQ(column(project, "replacement_draft"), stored);
  // A refused save leaves the stored clip's folder in place.
  EXPECT_TRUE(fs::exists(folder(clip.id)));
}

TEST_F(ReplacementStorage, SaveTidiesRemovedPeopleAndDroppedBatches) {
  const std::string project = new_project();
  const ImportedClip clip = make_clip("long.mp4", 480);
  const fs::path dir = folder(clip.id);
  std::vector<ReplacementPerson> people = {person("甲"), person("乙"), person("丙")};
  // Each person has a picture on disk, so it can be seen which ones a save deletes.
  for (const auto& p : people) write_file(dir / ("person-" + p.id->str() + ".jpg"), "jpeg");

  // A batch of two windows over the 480 frames, each with a request.
  const auto with_batch = [&](ProjectDraft draft, const Uuid& batch_id) {
    // Two segments, 0 to 360 and 360 to 480, together cover the clip's 480 frames, and each
    // carries its own request.
    models::ReplacementBatch batch{batch_id, {}, false};
    batch.segments.push_back({0, 360, models::Submission{Uuid::random_v4(), 15, 10, std::nullopt}, {}, {}, {}});
    batch.segments.push_back({360, 480, models::Submission{Uuid::random_v4(), 5, 10, std::nullopt}, {}, {}, {}});
    draft.batch = batch;
    return draft;
  };
  const Uuid first_batch = Uuid::random_v4();
  ok(save(project, with_batch(document(clip, people), first_batch)));
  // With a batch in the document, the saved project's status becomes "generating".
  EXPECT_EQ(column(project, "status"), "generating");
  fs::create_directories(dir / ("batch-" + first_batch.str()));
  write_file(dir / ("batch-" + first_batch.str()) / "part.mp4", "x");

  // Same batch id, second person removed, third given a new id.
  std::vector<ReplacementPerson> now = {people[0], people[2]};
  // Giving the third person a new id makes its old picture an orphan, so the save deletes it along
  // with the removed second person's picture.
  now[1].id = Uuid::random_v4();
  write_file(dir / ("person-" + now[1].id->str() + ".jpg"), "jpeg");
  ok(save(project, with_batch(document(clip, now), first_batch)));
  EXPECT_TRUE(fs::exists(dir / ("person-" + people[0].id->str() + ".jpg")));
  EXPECT_FALSE(fs::exists(dir / ("person-" + people[1].id->str() + ".jpg")));
  EXPECT_FALSE(fs::exists(dir / ("person-" + people[2].id->str() + ".jpg")));
  EXPECT_TRUE(fs::exists(dir / ("person-" + now[1].id->str() + ".jpg")));
  // Keeping the same batch id keeps that batch's folder.
  EXPECT_TRUE(fs::exists(dir / ("batch-" + first_batch.str())));

  // Another batch replaces the first: its folder goes; dropping the batch removes the second's.
  const Uuid second_batch = Uuid::random_v4();
  ok(save(project, with_batch(document(clip, now), second_batch)));
  // A save with a different batch id deletes the previous batch folder.
  EXPECT_FALSE(fs::exists(dir / ("batch-" + first_batch.str())));
  fs::create_directories(dir / ("batch-" + second_batch.str()));
  ok(save(project, document(clip, now)));
  // A save with no batch deletes the current batch folder but keeps source.mp4.
  EXPECT_FALSE(fs::exists(dir / ("batch-" + second_batch.str())));
  EXPECT_TRUE(fs::exists(dir / "source.mp4"));
}

TEST_F(ReplacementStorage, SavingAnotherClipRemovesTheOldFolder) {
  const std::string project = new_project();
  const ImportedClip old_clip = make_clip("old.mp4");
  ok(save(project, document(old_clip)));
  const ImportedClip new_clip = make_clip("new.mp4");
  ok(save(project, document(new_clip)));
  // Saving a different clip deletes the previous clip's whole folder and updates script.
  EXPECT_FALSE(fs::exists(folder(old_clip.id)));
  EXPECT_TRUE(fs::exists(folder(new_clip.id)));
  EXPECT_EQ(column(project, "script"), "new.mp4");
}

TEST_F(ReplacementStorage, OpeningReconcilesWithTheClipFolder) {
  const std::string project = new_project();
  const ImportedClip clip = make_clip();
  const fs::path dir = folder(clip.id);
  const ReplacementPerson single = person("甲");
  write_file(dir / ("person-" + single.id->str() + ".jpg"), "jpeg");
  ProjectDraft draft = document(clip, {single});
  draft.depth_version = Uuid::random_v4();
  ok(save(project, draft));
  const std::string stored = column(project, "replacement_draft");

  // No grey preview on disk: the version goes.
  OJson view = get(project);
  // Without depth.mp4 in the folder, the answer drops depthVersion, while the stored row is left
  // as it was.
  EXPECT_TRUE(view["draft"]["depthVersion"].is_null());
  EXPECT_EQ(view["name"], "换人");
  EXPECT_TRUE(view["sourceAvailable"].get<bool>());

  // A preview of the older list form fits one person with the same marks.
  write_file(dir / "depth.mp4", "depth");
  // selection.json holds a JSON list with one shot selection, the older form; with depth.mp4
  // present, the version is kept.
  write_file(dir / "selection.json", "[" + models::write_shot_selection(draft.shots[0]).dump() + "]");
  EXPECT_EQ(get(project)["draft"]["depthVersion"], draft.depth_version->str());

  // ...but not two people, nor other marks.
  ProjectDraft two = draft;
  two.people.push_back(person("乙"));
  ok(save(project, two));
  // With two people, or with a moved mark box, the preview no longer fits the document, so
  // depthVersion is dropped.
  EXPECT_TRUE(get(project)["draft"]["depthVersion"].is_null());
  ok(save(project, draft));
  ProjectDraft moved = draft;
  moved.shots[0].marks[0].box[0] = 0.2;
  ok(save(project, moved));
  EXPECT_TRUE(get(project)["draft"]["depthVersion"].is_null());
  // The original document is saved again so the later checks start from the single-person draft.
  ok(save(project, draft));

  // The single person's picture gone: no people in the answer, the stored row keeps them.
  fs::remove(dir / ("person-" + single.id->str() + ".jpg"));
  view = get(project);
  // A person whose picture is missing is left out of the answer, but the stored row still lists
  // them.
  EXPECT_TRUE(view["draft"]["people"].empty());
  EXPECT_EQ(column(project, "replacement_draft"), stored);

  // The source gone: the document still comes, marked unavailable.
  fs::remove(dir / "source.mp4");
  view = get(project);
  // A missing source does not stop the answer; it sets sourceAvailable to false and still returns
  // the document with the clip.
  EXPECT_FALSE(view["sourceAvailable"].get<bool>());
  EXPECT_EQ(view["draft"]["clip"]["id"], clip.id);
}

TEST_F(ReplacementStorage, OpeningRefusals) {
  const std::string project = new_project();
  // Stored JSON whose clip field has the wrong type gives the unreadable-data error, not a missing
  // project.
  fx.exec("UPDATE projects SET replacement_draft = '{\"clip\":1}' WHERE id = '" + project + "'");
  EXPECT_EQ(error_of(fx.call("get_replacement_project", {{"projectId", project}})).message,
            "视频换人项目的数据无法读取");
  // An id that is not a UUID is reported as a missing project.
  EXPECT_EQ(error_of(fx.call("get_replacement_project", {{"projectId", "nope"}})).message, "视频换人项目不存在");
}

TEST_F(ReplacementStorage, DiscardRemovesOnlyUnnamedClips) {
  const std::string project = new_project();
  const ImportedClip named = make_clip();
  ok(save(project, document(named)));
  const ImportedClip loose = make_clip();

  // A clip that a project names is kept; the answer is still null.
  EXPECT_TRUE(ok(fx.call("discard_replacement_draft", {{"draftId", named.id}})).is_null());
  EXPECT_TRUE(fs::exists(folder(named.id)));
  std::string upper = loose.id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The uppercase form of a loose clip's id still finds and deletes its folder.
  EXPECT_TRUE(ok(fx.call("discard_replacement_draft", {{"draftId", upper}})).is_null());
  EXPECT_FALSE(fs::exists(folder(loose.id)));
  // An unknown UUID is accepted without error, while text that is not a UUID gets NotFound.
  EXPECT_TRUE(ok(fx.call("discard_replacement_draft", {{"draftId", Uuid::random_v4().str()}})).is_null());
  const AppError e = error_of(fx.call("discard_replacement_draft", {{"draftId", "abc"}}));
  EXPECT_EQ(e.message, "视频换人任务不存在");
  EXPECT_EQ(e.code, ErrorCode::NotFound);
}

TEST_F(ReplacementStorage, UnreadableDraftArgumentsAreInvalidArguments) {
  const std::string project = new_project();
  const ImportedClip clip = make_clip();
  Json no_clip = as_json(document(clip));
  no_clip.erase("clip");
  Json long_mark = as_json(document(clip, {person("甲")}));
  // Six elements is one more than the mark array allows.
  long_mark["shots"][0]["marks"][0] = Json::array({0, 1, nullptr, nullptr, Json::array({0.1, 0.1, 0.5, 0.5}), 9});
  Json bad_person = as_json(document(clip, {person("甲")}));
  // A person id of two characters fails UUID parsing.
  bad_person["people"][0]["id"] = "zz";

  struct Case {
    const char* command;
    Json draft;
    const char* ends_with;
  };
  const std::vector<Case> cases = {
      {"save_replacement_project", no_clip, "missing field `clip`"},
      {"adopt_replacement_draft", long_mark, "invalid length 6, expected fewer elements in array"},
      {"save_replacement_project", bad_person,
       "UUID parsing failed: invalid length 2, expected 32, 36, 38 or 45 characters"},
      {"adopt_replacement_draft", "text", "invalid type: string \"text\", expected struct ProjectDraft"},
  };
  for (const Case& c : cases) {
    // Each command gets both projectId and draft, so the only fault is the draft itself.
    const testing::CallResult r = fx.call(c.command, {{"projectId", project}, {"draft", c.draft}});
    const InvalidArgs* invalid = r.invalid_args();
    ASSERT_NE(invalid, nullptr) << c.ends_with << ": " << testing::describe(r);
    // The invalid-argument text names the draft argument and the command, and ends with the
    // decoder's own message.
    EXPECT_NE(invalid->text.find("draft"), std::string::npos) << invalid->text;
    EXPECT_NE(invalid->text.find(c.command), std::string::npos) << invalid->text;
    EXPECT_TRUE(invalid->text.ends_with(c.ends_with)) << invalid->text;
  }
  // None of the refused calls stored anything.
  EXPECT_EQ(column(project, "replacement_draft"), "<null>");
}

TEST_F(ReplacementStorage, ReadImportChecksTheFolderItNames) {
  const ImportedClip clip = make_clip();
  std::string upper = clip.id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string bare = clip.id;
  std::erase(bare, '-');
  // Five spellings of the same UUID (lowercase, uppercase, no hyphens, in braces, and with the
  // urn:uuid: prefix) all resolve to the folder and read back as the same clip.
  for (const std::string& form : {clip.id, upper, bare, "{" + clip.id + "}", "urn:uuid:" + clip.id}) {
    auto read = read_import(fx.workspace(), form);
    ASSERT_TRUE(read) << form << ": " << read.error().message;
    EXPECT_EQ(*read, clip);
  }

  const auto message = [&](const std::string& id) {
    auto read = read_import(fx.workspace(), id);
    return read ? std::string("read") : read.error().message;
  };
  EXPECT_EQ(message("abc"), "视频换人任务不存在");
  EXPECT_EQ(message(Uuid::random_v4().str()), "本地参考视频已丢失，请重新选择");

  ImportedClip self_upper = make_clip();
  const std::string folder_id = self_upper.id;
  // clip.json names the clip in uppercase while the folder is lowercase, and read_import treats
  // this as a lost video.
  self_upper.id = upper;  // clip.json names the clip in another form of the same id
  write_file(folder(folder_id) / "clip.json", models::write_imported_clip(self_upper));
  EXPECT_EQ(message(folder_id), "本地参考视频已丢失，请重新选择");

  const ImportedClip no_source = make_clip();
  fs::remove(folder(no_source.id) / "source.mp4");
  EXPECT_EQ(message(no_source.id), "本地参考视频已丢失，请重新选择");
  // Without source.mp4 the read fails, but resolve_import_dir still finds the folder.
  EXPECT_TRUE(resolve_import_dir(fx.workspace(), no_source.id).has_value());

  const ImportedClip unreadable = make_clip();
  // Valid JSON of the wrong shape gives the damaged-info message.
  write_file(folder(unreadable.id) / "clip.json", "[1,2]");
  EXPECT_EQ(message(unreadable.id), "参考视频信息损坏，请重新选择");
}

}  // namespace
}  // namespace drawlark
