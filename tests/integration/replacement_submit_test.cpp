// Submitting a replacement to the cloud stand-in on loopback: clip folders made by the test (source
// and grey reference made by FFmpeg from lavfi, selection.json and track-positions.json written
// here), the project document stored in a real workspace database, person images uploaded to the
// stand-in's upload service, and every answer of the service's status table.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/uuid_text.h"
#include "models/replacement_draft.h"
#include "models/replacement_records.h"
#include "providers/child_process.h"
#include "providers/cloud_video.h"
#include "services/replacement/replacement_submit.h"
#include "services/replacement/replacement_video_steps.h"
#include "support/core_fixture.h"
#include "support/standin_process.h"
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
using models::Submission;
using testing::read_file;
using testing::run_ffmpeg;
using testing::StandinProcess;
using testing::WorkspaceFixture;
using testing::write_file;

// A grey test pattern of `frames` frames at `fps`, `size` wide x high, H.264.
void make_video(const fs::path& out, const std::string& size, int fps, int frames) {
  // Draws testsrc2 at the given size and rate and stops after `frames` frames. The
  // gray-then-yuv420p filter pair keeps the picture grey but hands libx264 a pixel format it
  // encodes.
  run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=" + size + ":r=" + std::to_string(fps), "-frames:v",
              std::to_string(frames), "-vf", "format=gray,format=yuv420p", "-c:v", "libx264", "-preset", "ultrafast",
              out.string()});
}

// Leaves the two optional middle fields of the Mark unset. The box is four fractions of the frame,
// and the role cues sent later are its centre in percent, e.g. {0.1, 0.2, 0.3, 0.4} becomes x 20,
// y 30.
Mark mark(std::uint32_t frame, std::uint64_t person, std::array<double, 4> box) {
  return Mark{frame, person, std::nullopt, std::nullopt, box};
}

class ReplacementSubmit : public ::testing::Test {
 protected:
  // One service process serves every test of the suite; SetUp resets it instead of starting a new
  // one per test.
  static void SetUpTestSuite() { cloud = new StandinProcess(); }
  static void TearDownTestSuite() {
    delete cloud;
    cloud = nullptr;
  }

  void SetUp() override {
    // Clears what earlier tests left on the service, so counts of submissions and uploads start
    // from zero in each test.
    cloud->reset();
    // A delay of 0 lets a submitted task poll as completed straight away, which the price test
    // checks right after submitting.
    cloud->control("POST", "/__control/replacement", {{"complete_after_ms", 0}});
    // The workspace's account, known to the service so that its token signs requests in.
    cloud->add_user({{"phone", "13900000001"}, {"password", "password123"}, {"id", fx.workspace().user_id.str()}});
    // Every submit and every direct request to the service carries this access token as a bearer.
    token = cloud->issue_tokens(fx.workspace().user_id.str()).access_token;
    // The project id is what save() writes under and what every submit names.
    project = testing::ok(fx.call("create_project", {{"body", {{"name", "换人"}, {"type", "replacement"}}}}))["id"]
                  .get<std::string>();
  }

  // The base URL is where requests go. The origin is what the test strips from uploaded image
  // addresses to fetch them through its own client.
  SubmitTargets targets() const { return {cloud->base_url(), cloud->origin()}; }

  // A clip folder of `frames` clip frames with depth.mp4 of `depth_size` at 30 frames a second.
  ImportedClip make_clip(std::uint32_t frames, const std::string& depth_size = "1280x720") {
    // A 1280x720 clip under a fresh random id; its folder is the workspace's replacement folder
    // joined with that id.
    ImportedClip clip{Uuid::random_v4().str(), "clip.mp4", frames, 1280, 720, {}};
    const fs::path dir = folder(clip);
    fs::create_directories(dir);
    make_video(dir / "source.mp4", "1280x720", 24, static_cast<int>(frames));
    // Same length as the source at 30 frames a second, rounded up: 120 source frames give (3600 +
    // 23) / 24 = 150 depth frames, and 400 give 500.
    make_video(dir / "depth.mp4", depth_size, 30, static_cast<int>((frames * 30 + 23) / 24));
    write_file(dir / "clip.json", models::write_imported_clip(clip));
    return clip;
  }

  fs::path folder(const ImportedClip& clip) const { return fx.workspace().video_replacement_dir / clip.id; }

  // People with their images in the clip folder, the document stored, selection.json current.
  ProjectDraft store(ProjectDraft draft, std::size_t people) {
    // Each person gets an image file named after its id, holding plain text, so the uploaded bytes
    // can be compared with it later.
    for (std::size_t i = 0; i < people; ++i) {
      ReplacementPerson p{Uuid::random_v4(), "人物" + std::to_string(i + 1), std::nullopt};
      write_file(folder(draft.clip) / ("person-" + p.id->str() + ".jpg"), "jpeg of person " + std::to_string(i + 1));
      draft.people.push_back(p);
    }
    // A fresh depth version marks the grey preview as made. Removing it makes a submit answer that
    // the preview is outdated.
    draft.depth_version = Uuid::random_v4();
    // selection.json is written from the same shots and person count that are stored, so it
    // matches the document; the outdated-selection case overwrites it.
    write_file(folder(draft.clip) / "selection.json", models::write_selection_file(draft.shots, people));
    // Submitting reads the document from the database, not from this object, so any change to a
    // draft must be saved before it is submitted.
    save(draft);
    return draft;
  }
  void save(const ProjectDraft& draft) {
    // Replaces the whole stored document of this project with the draft written as text.
    fx.exec("UPDATE projects SET replacement_draft = '" + models::write_project_draft(draft) + "' WHERE id = '" +
            project + "'");
  }

  // A single submission over a clip of 120 frames, one shot marked for two people.
  ProjectDraft single(std::size_t people = 2, const std::string& depth_size = "1280x720") {
    // One shot covering all 120 frames; person 2's mark is added only when two people are asked
    // for.
    ProjectDraft draft;
    draft.clip = make_clip(120, depth_size);
    draft.shots = {{120, {mark(10, 1, {0.1, 0.2, 0.3, 0.4})}}};
    if (people > 1) draft.shots[0].marks.push_back(mark(50, 2, {0.5, 0.5, 0.7, 0.9}));
    draft.duration = 5;
    // Duration 5 and price 50 agree with the service's default quote of 50 for 5 seconds, so this
    // submission is accepted as it stands.
    draft.submission = Submission{Uuid::random_v4(), 5, 50, std::nullopt};
    return store(draft, people);
  }

  // Request, duration and price are passed as given rather than taken from the stored document, so
  // tests can send values that disagree with it.
  Result<models::Started> submit(const ProjectDraft&, const Uuid& request, std::uint32_t duration,
                                 std::uint32_t price) {
    return submit_replacement_video(fx.workspace(), project, request.str(), duration, price, token, targets());
  }
  // Needs a draft with a submission; it sends exactly what that submission holds.
  Result<models::Started> submit(const ProjectDraft& draft) {
    return submit(draft, draft.submission->id, draft.submission->duration, draft.submission->price);
  }

  // Both counters come from the service's control endpoint, which records every submission and
  // every image upload it received.
  nlohmann::json submissions() { return cloud->control("GET", "/__control/replacement")["submissions"]; }
  int uploads() { return cloud->control("GET", "/__control/replacement")["uploads"].get<int>(); }

  static StandinProcess* cloud;
  WorkspaceFixture fx;
  std::string token;
  std::string project;
};
// The pointer is set only in SetUpTestSuite and cleared in TearDownTestSuite.
StandinProcess* ReplacementSubmit::cloud = nullptr;

TEST_F(ReplacementSubmit, SingleSubmissionSendsTheGreyReferenceImagesAndRoleCues) {
  const ProjectDraft draft = single();
  const auto started = submit(draft);
  ASSERT_TRUE(started) << started.error().message;
  // The task id returned by the service must parse as a UUID.
  EXPECT_TRUE(Uuid::parse(started->id));
  EXPECT_EQ(started->status, "queued");

  const auto sent = submissions();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["client_request_id"], draft.submission->id.str());
  EXPECT_EQ(sent[0]["duration"], 5);
  EXPECT_EQ(sent[0]["expected_price"], 50);
  EXPECT_EQ(sent[0]["task_id"], started->id);
  // 1280 x 720 with good timing: depth.mp4 itself, no platform copy.
  EXPECT_EQ(sent[0]["video_bytes"], fs::file_size(folder(draft.clip) / "depth.mp4"));
  EXPECT_EQ(sent[0]["video_name"], "video.mp4");
  EXPECT_EQ(sent[0]["video_type"], "video/mp4");
  // With depth.mp4 usable as it is, no smaller copy is made in the clip folder.
  EXPECT_FALSE(fs::exists(folder(draft.clip) / "depth-mini.mp4"));
  // Person 2's box {0.5, 0.5, 0.7, 0.9} gives a centre of x 60, y 70. Image numbers count people
  // from 1 in document order, and the cue spans the whole shot, 0 to 120.
  EXPECT_EQ(
      sent[0]["role_cues"],
      R"([{"start":0,"end":120,"targets":[{"image":1,"frame":10,"x":20,"y":30},{"image":2,"frame":50,"x":60,"y":70}]}])");

  // The images went to the upload service in people order; their addresses serve the bytes and are
  // recorded for this request.
  const auto images = sent[0]["images"].get<std::vector<std::string>>();
  ASSERT_EQ(images.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    // Image addresses are absolute; cutting off the origin leaves the path the test client can
    // fetch.
    auto got = cloud->client().Get(images[i].substr(cloud->origin().size()).c_str());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->body, "jpeg of person " + std::to_string(i + 1));
  }
  // person-upload.json ties the uploaded addresses to the request id, which is what lets a
  // repeated request skip uploading.
  const auto record = models::read_person_upload(read_file(folder(draft.clip) / "person-upload.json"));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->request_id, draft.submission->id);
  EXPECT_EQ(std::get<models::PersonUploadUrls>(record->images).urls, images);

  // The service knows the request now, and its task completes with the reference re-timed.
  auto known = cloud->client().Get(("/api/v1/videos/replacement/request/" + draft.submission->id.str()).c_str(),
                                   {{"Authorization", "Bearer " + token}});
  ASSERT_TRUE(known);
  // The service answers 200 for a request id it has accepted and gives the same task id.
  EXPECT_EQ(known->status, 200);
  EXPECT_EQ(nlohmann::json::parse(known->body)["id"], started->id);
}

TEST_F(ReplacementSubmit, ARepeatedRequestReusesItsUploadsAndAnswersTheSameTask) {
  const ProjectDraft draft = single();
  const auto first = submit(draft);
  ASSERT_TRUE(first) << first.error().message;
  // One upload per person.
  EXPECT_EQ(uploads(), 2);
  // The images are no longer read once their addresses are recorded for this request.
  for (const auto& p : draft.people) fs::remove(folder(draft.clip) / ("person-" + p.id->str() + ".jpg"));
  // Succeeds although the images are deleted, because the recorded addresses of this request are
  // used; the service returns the same task without taking a second submission.
  const auto again = submit(draft);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->id, first->id);
  EXPECT_EQ(uploads(), 2);
  EXPECT_EQ(submissions().size(), 1u);

  // A new request of the same project uploads again: here the images are gone, so it is refused.
  ProjectDraft renewed = draft;
  // A new request id no longer matches the upload record, so the images are read again and the
  // first missing one stops the submit.
  renewed.submission->id = Uuid::random_v4();
  save(renewed);
  const auto refused = submit(renewed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "人物1：参考图丢失或损坏，请重新添加");
  EXPECT_EQ(refused.error().code, ErrorCode::InvalidImage);
}

TEST_F(ReplacementSubmit, AFailedUploadRecordsNothingAndTheNextCallUploadsAgain) {
  const ProjectDraft draft = single();
  // Makes the next upload call fail once, as this control value asks.
  cloud->control("POST", "/__control/replacement", {{"mxapi", "other_host"}, {"times", 1}});
  const auto failed = submit(draft);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "人物参考图上传 MXAPI 失败，请检查网络后重试");
  EXPECT_EQ(failed.error().code, ErrorCode::VideoProviderError);
  // A failed upload leaves no record behind, so the retry cannot reuse half an upload.
  EXPECT_FALSE(fs::exists(folder(draft.clip) / "person-upload.json"));
  EXPECT_TRUE(submissions().empty());
  ASSERT_TRUE(submit(draft));
  EXPECT_EQ(uploads(), 3);  // the failed first image, then both again
}

TEST_F(ReplacementSubmit, TheServiceAnswerDecidesTheFailure) {
  const ProjectDraft draft = single(1);
  struct Case {
    nlohmann::json fault;
    ErrorCode code;
    std::string message;
  };
  // Faults are set on the submit path only, so the image upload of the first call still succeeds
  // and is recorded.
  const std::string path = "/videos/replacement";
  // Only the answer decides the error code. The same 503 maps to ReplacementUnavailable when its
  // body carries that code and to an unknown outcome when the body is empty. A 200 with this body,
  // a 302 page and a dropped connection all count as unknown.
  const Case cases[] = {
      {{{"status", 409}, {"body", R"({"message":"冲突","code":"x"})"}}, ErrorCode::ReplacementConflict, "冲突"},
      {{{"status", 413}, {"body", ""}}, ErrorCode::InvalidReplacementMedia, "视频换人提交失败，请稍后重试（413）"},
      {{{"status", 503}, {"body", R"({"code":"replacement_unavailable"})"}},
       ErrorCode::ReplacementUnavailable,
       "视频换人提交失败，请稍后重试（503）"},
      {{{"status", 503}, {"body", ""}}, ErrorCode::ReplacementSubmitUnknown, "视频换人提交失败，请稍后重试（503）"},
      {{{"status", 502}, {"body", ""}}, ErrorCode::ReplacementSubmitUnknown, "视频换人提交失败，请稍后重试（502）"},
      {{{"status", 505}, {"body", ""}}, ErrorCode::VideoProviderError, "视频换人提交失败，请稍后重试（505）"},
      {{{"status", 400}, {"body", ""}}, ErrorCode::VideoProviderError, "视频换人提交失败，请稍后重试（400）"},
      {{{"status", 401}, {"body", R"({"code":"invalid_token"})"}}, ErrorCode::InvalidToken, "登录已过期，请重新登录"},
      {{{"status", 200}, {"body", R"({"id":"x","status":"queued"})"}},
       ErrorCode::ReplacementSubmitUnknown,
       "未能确认是否提交成功，请重试"},
      {{{"status", 302}, {"body", "<html></html>"}},
       ErrorCode::ReplacementSubmitUnknown,
       "未能确认是否提交成功，请重试"},
      {{{"drop", true}}, ErrorCode::ReplacementSubmitUnknown, "未能确认是否提交成功，请点重试查询同一次请求"},
  };
  // Each fault is armed for one call only, so the cases run one after another without clearing
  // faults in between.
  for (const Case& c : cases) {
    nlohmann::json fault = c.fault;
    fault["path"] = path;
    fault["times"] = 1;
    cloud->add_fault(fault);
    const auto answer = submit(draft);
    ASSERT_FALSE(answer) << fault.dump();
    EXPECT_EQ(answer.error().code, c.code) << fault.dump();
    EXPECT_EQ(answer.error().message, c.message) << fault.dump();
  }
  // The upload record kept from the first call served every later one.
  EXPECT_EQ(uploads(), 1);
  // With every one-shot fault used up, the same draft now submits.
  EXPECT_TRUE(submit(draft));
}

TEST_F(ReplacementSubmit, RequestsThatDoNotMatchTheDocumentAreRefusedBeforeAnythingIsSent) {
  ProjectDraft draft = single(1);
  const Uuid id = draft.submission->id;
  struct Case {
    std::string what;
    Result<models::Started> answer;
    ErrorCode code;
    std::string message;
  };
  // Each answer is computed as its case is pushed. The changes to selection.json and the document
  // between pushes therefore apply only to the cases after them.
  std::vector<Case> cases;
  // Duration, price and request id must all equal the stored submission; any difference gets the
  // same refusal.
  cases.push_back({"duration", submit(draft, id, 6, 50), ErrorCode::Error, "成片提交记录已更改，请重新提交"});
  cases.push_back({"price", submit(draft, id, 5, 51), ErrorCode::Error, "成片提交记录已更改，请重新提交"});
  cases.push_back(
      {"unknown request", submit(draft, Uuid::random_v4(), 5, 50), ErrorCode::Error, "成片提交记录已更改，请重新提交"});
  // A request id that is not a UUID reads as a missing task rather than as a changed record.
  cases.push_back({"not a uuid", submit_replacement_video(fx.workspace(), project, "abc", 5, 50, token, targets()),
                   ErrorCode::NotFound, "视频换人任务不存在"});
  write_file(folder(draft.clip) / "selection.json", R"({"numbered":true})");
  cases.push_back({"outdated selection", submit(draft), ErrorCode::ReplacementPreviewOutdated,
                   "灰度预览需要更新，请再次点击生成成片"});
  // Restores a matching selection so that the next case fails only on the missing depth version.
  write_file(folder(draft.clip) / "selection.json", models::write_selection_file(draft.shots, 1));
  draft.depth_version.reset();
  save(draft);
  cases.push_back({"no depth version", submit(draft), ErrorCode::ReplacementPreviewOutdated,
                   "灰度预览需要更新，请再次点击生成成片"});
  for (const Case& c : cases) {
    ASSERT_FALSE(c.answer) << c.what;
    EXPECT_EQ(c.answer.error().code, c.code) << c.what;
    EXPECT_EQ(c.answer.error().message, c.message) << c.what;
  }
  // Nothing reached the service for any case, so these checks run before images are uploaded or
  // anything is submitted.
  EXPECT_TRUE(submissions().empty());
  EXPECT_EQ(uploads(), 0);
}

TEST_F(ReplacementSubmit, ALargeGreyReferenceGoesAsAPlatformCopyMadeOnce) {
  // A 1920x1080 depth video makes the submit send a 1280x720 copy instead.
  const ProjectDraft draft = single(1, "1920x1080");
  ASSERT_TRUE(submit(draft));
  const fs::path mini = folder(draft.clip) / "depth-mini.mp4";
  ASSERT_TRUE(fs::exists(mini));
  const auto probe = count_stream_frames(mini, 120);
  // The probe result is an outer value holding an optional, and both must be present.
  ASSERT_TRUE(probe && *probe);
  EXPECT_EQ((*probe)->width, 1280u);
  EXPECT_EQ((*probe)->height, 720u);
  EXPECT_TRUE((*probe)->timing_ok);
  EXPECT_EQ(submissions()[0]["video_bytes"], fs::file_size(mini));
  // The second submit must leave the copy untouched, so its write time stays the same.
  const auto written = fs::last_write_time(mini);
  ASSERT_TRUE(submit(draft));
  EXPECT_EQ(fs::last_write_time(mini), written);
}

TEST_F(ReplacementSubmit, ASegmentSendsItsReferenceCutWithTrackedRoleCues) {
  // 400 frames: segments [0, 200) and [200, 400); the second holds a mark of each person.
  ProjectDraft draft;
  draft.clip = make_clip(400);
  // The first shot ends at frame 200 without marks; the second runs to 400 and holds marks at
  // frames 210 and 220.
  draft.shots = {{200, {}}, {400, {mark(210, 1, {0.1, 0.1, 0.3, 0.3}), mark(220, 2, {0.5, 0.5, 0.7, 0.7})}}};
  draft.duration = 5;
  const Uuid request = Uuid::random_v4();
  // Two segments of one batch; only the second, [200, 400), carries a submission: 9 seconds at 90.
  draft.batch = models::ReplacementBatch{
      Uuid::random_v4(),
      {{0, 200, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
       {200, 400, Submission{request, 9, 90, std::nullopt}, std::nullopt, std::nullopt, std::nullopt}},
      false};
  write_file(folder(draft.clip) / "track-positions.json", "not a list");  // read as an empty list
  draft = store(draft, 2);
  // With an empty table and 10 per second, 9 seconds is quoted at 90, matching the segment's
  // submission.
  cloud->control("POST", "/__control/replacement",
                 {{"prices", {{"table", nlohmann::json::array()}, {"per_second", 10}}}});

  const auto started = submit(draft, request, 9, 90);
  ASSERT_TRUE(started) << started.error().message;
  // The cut is written in the batch's own folder and named after the segment's frame range.
  const fs::path cut = folder(draft.clip) / ("batch-" + draft.batch->id.str()) / "reference-200-400-v2.mp4";
  ASSERT_TRUE(fs::exists(cut));
  // 9 seconds at 24 frames a second: 216 frames.
  auto matches = frames_match(cut, 9 * 24);
  ASSERT_TRUE(matches);
  EXPECT_TRUE(*matches);
  const auto sent = submissions();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["video_bytes"], fs::file_size(cut));
  // Cue frames count from the segment's start: 210 and 220 become 10 and 20. The boxes {0.1, 0.1,
  // 0.3, 0.3} and {0.5, 0.5, 0.7, 0.7} give centres 20,20 and 60,60.
  EXPECT_EQ(
      sent[0]["role_cues"],
      R"([{"start":0,"end":200,"targets":[{"image":1,"frame":10,"x":20,"y":20},{"image":2,"frame":20,"x":60,"y":60}]}])");
  // A segment request keeps its upload record in a file named by the request id, not in
  // person-upload.json.
  EXPECT_TRUE(fs::exists(folder(draft.clip) / ("upload-" + request.str() + ".json")));
  EXPECT_FALSE(fs::exists(folder(draft.clip) / "person-upload.json"));

  // The cut is reused while its timing passes, and made again when it does not.
  const auto written = fs::last_write_time(cut);
  ASSERT_TRUE(submit(draft, request, 9, 90));
  EXPECT_EQ(fs::last_write_time(cut), written);
  // Overwriting the cut with bytes that are no video makes its check fail, so the next submit
  // makes it again.
  write_file(cut, "broken");
  ASSERT_TRUE(submit(draft, request, 9, 90));
  auto again = frames_match(cut, 9 * 24);
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);
}

TEST_F(ReplacementSubmit, TheStandInQuotesPricesKnowsRequestsAndServesTheRetimedResult) {
  const httplib::Headers bearer = {{"Authorization", "Bearer " + token}};
  // Quoting prices needs only the bearer token.
  auto prices = cloud->client().Get("/api/v1/videos/replacement/prices", bearer);
  ASSERT_TRUE(prices);
  EXPECT_EQ(nlohmann::json::parse(prices->body),
            nlohmann::json::parse(R"({"table":[{"seconds":5,"price":50},{"seconds":10,"price":100},)"
                                  R"({"seconds":15,"price":150}],"per_second":10})"));

  ProjectDraft draft = single(1);
  const std::string request_path = "/api/v1/videos/replacement/request/" + draft.submission->id.str();
  auto unknown = cloud->client().Get(request_path.c_str(), bearer);
  ASSERT_TRUE(unknown);
  // Before any submit the service does not know the request id.
  EXPECT_EQ(unknown->status, 404);

  // A price that is no longer the quoted one is a conflict the page can show.
  draft.submission->price = 60;
  save(draft);
  const auto changed = submit(draft);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().code, ErrorCode::ReplacementConflict);
  EXPECT_EQ(changed.error().message, "价格已变化，请重新确认");

  draft.submission->price = 50;
  save(draft);
  const auto started = submit(draft);
  ASSERT_TRUE(started) << started.error().message;
  auto known = cloud->client().Get(request_path.c_str(), bearer);
  ASSERT_TRUE(known);
  EXPECT_EQ(nlohmann::json::parse(known->body)["id"], started->id);
  auto poll = cloud->client().Get(("/api/v1/videos/task/" + started->id).c_str(), bearer);
  ASSERT_TRUE(poll);
  EXPECT_EQ(nlohmann::json::parse(poll->body)["status"], "completed");

  // The result is the 150-frame reference at 24 frames a second: 120 frames. The stand-in re-encodes
  // it when asked, which a busy machine makes slow: the read waits as long as the program's download.
  httplib::Client download = cloud->client();
  // The default read timeout of the client is replaced by the one the program uses for video
  // downloads.
  download.set_read_timeout(kVideoDownloadTimeout);
  auto file = download.Get(("/api/v1/videos/task/" + started->id + "/file").c_str(), bearer);
  ASSERT_TRUE(file);
  ASSERT_EQ(file->status, 200);
  testing::TempDir tmp;
  write_file(tmp.path() / "result.mp4", file->body);
  ChildOptions options;
  // framecrc prints one line per decoded frame, after header lines that start with '#'.
  options.argv = {"ffmpeg", "-hide_banner", "-nostdin", "-i",       (tmp.path() / "result.mp4").string(),
                  "-map",   "0:v",          "-f",       "framecrc", "-"};
  auto run = run_child(options);
  ASSERT_TRUE(run && run->succeeded());
  // Counting non-empty lines that are not headers gives the number of frames in the result.
  std::size_t frames = 0;
  std::istringstream lines(run->stdout_text);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && line[0] != '#') ++frames;
  EXPECT_EQ(frames, 120u);
}

TEST_F(ReplacementSubmit, TheCommandRefusesAnIdThatIsNoUuid) {
  // Goes through the command layer, which takes the same values as JSON fields and must refuse
  // "abc" as the service call does.
  const auto answer =
      fx.call("submit_replacement_video",
              {{"projectId", project}, {"requestId", "abc"}, {"duration", 5}, {"expectedPrice", 50}, {"token", token}});
  // Takes the error out of the command's answer; the test fails there if the command succeeded.
  const AppError error = testing::error_of(answer);
  EXPECT_EQ(error.message, "视频换人任务不存在");
  EXPECT_EQ(error.code, ErrorCode::NotFound);
}

}  // namespace
}  // namespace drawlark
