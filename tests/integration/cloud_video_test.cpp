// The cloud video client against the cloud stand-in, a real child process over loopback HTTP:
// submission, polling and the task download with every failure the client maps, and the renewal of
// an expired login that the requests of one job share.
#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <latch>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "providers/cloud_video.h"
#include "support/standin_process.h"

namespace drawlark {
namespace {

using nlohmann::json;
using testing::SharedStandinTest;
using testing::StandinProcess;

constexpr const char* kUser = StandinProcess::kDefaultUserId;
constexpr const char* kOtherUser = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";

json control(StandinProcess& cloud, const std::string& method, const std::string& path, const json& body = {}) {
  return cloud.control(method, path, body);
}

// Creates a task directly through the control endpoint, without going through submission, and
// returns its id; the status argument lets DownloadEdgeCases create tasks that are not yet
// completed.
std::string completed_task(StandinProcess& cloud, const std::string& user = kUser, const char* status = "completed") {
  return control(cloud, "POST", "/__control/videos/tasks", {{"user_id", user}, {"status", status}})["id"];
}

std::vector<json> requests_to(StandinProcess& cloud, const std::string& method, const std::string& prefix) {
  std::vector<json> out;
  for (const json& r : cloud.requests())
    if (r["method"] == method && r["path"].get<std::string>().starts_with(prefix)) out.push_back(r);
  return out;
}

// Strips the 7-character "Bearer " prefix so requests compare against bare tokens; a header
// without that prefix is returned whole, and a missing one gives an empty string that matches no
// issued token.
std::string bearer_of(const json& request) {
  const std::string header = request["headers"].value("authorization", "");
  return header.starts_with("Bearer ") ? header.substr(7) : header;
}

// The error_code overload makes a missing folder yield an empty set instead of throwing, so tests
// can assert that nothing was left behind even when the client never created the folder.
std::set<std::string> folder_entries(const std::filesystem::path& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) names.insert(e.path().filename().string());
  return names;
}

// Reads the whole file as bytes; a missing file gives an empty string rather than an error.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each call draws a fresh client_request_id, so two separately built submissions are distinct
// requests; reusing one body is what makes a resend count as the same request.
VideoSubmission submission(std::string prompt = "第一段：小明走进教室") {
  VideoSubmission s;
  s.client_request_id = new_video_request_id();
  s.prompt = std::move(prompt);
  s.model = "mini";
  s.resolution = "720p";
  s.ratio = "16:9";
  return s;
}

class CloudVideoTest : public SharedStandinTest {
 protected:
  void SetUp() override {
    SharedStandinTest::SetUp();
    tokens_ = cloud_->issue_tokens(kUser);
    // The process id and test name keep concurrent test processes and different tests from sharing
    // a folder; removing it first clears anything a crashed earlier run left.
    folder_ =
        std::filesystem::temp_directory_path() / ("drawlark-video-" + std::to_string(::getpid()) + "-" +
                                                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  StandinProcess& cloud() { return *cloud_; }
  const std::string& base() { return cloud_->base_url(); }

  // The valid pair issued in SetUp; ATokenTheServiceRefusesIsRenewedForTheDownload replaces it
  // with a pair of another lifetime.
  testing::StandinTokens tokens_;
  std::filesystem::path folder_;
};

// ---- submit, poll, download -------------------------------------------------------------------

TEST_F(CloudVideoTest, SubmitPollAndDownloadATask) {
  // The submit answers "queued" and each poll takes the next scripted status; the loop below polls
  // four times, so the last status, "completed", is expected to repeat once the script runs out.
  control(cloud(), "POST", "/__control/videos/scripts",
          {{"submit_status", "queued"}, {"polls", {"queued", "rendering", "completed"}}});
  AuthSession auth(tokens_.refresh_token);
  const std::string body = video_submission_body(submission());
  auto started = submit_video_task(base(), auth, tokens_.access_token, body);
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ(started->status, "queued");
  EXPECT_TRUE(is_video_task_id(started->id));
  EXPECT_EQ(started->id.size(), 36u);

  for (const char* expected : {"queued", "rendering", "completed", "completed"}) {
    auto polled = poll_video_task(base(), auth, tokens_.access_token, started->id);
    ASSERT_TRUE(polled) << polled.error().message;
    EXPECT_EQ(polled->status, expected);
    EXPECT_FALSE(polled->error);
  }
  // The "store" subfolder does not exist yet; the download has to create it.
  auto stored = download_task_video(base(), auth, tokens_.access_token, started->id, folder_ / "store", "a.mp4");
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_EQ(stored->path, folder_ / "store" / "a.mp4");
  const std::string bytes = read_file(stored->path);
  EXPECT_EQ(bytes.size(), stored->bytes);
  // A size over 1000 bytes rules out a tiny stub, and "ftyp" at offsets 4–7 is the type field of
  // the first box of an MP4 file.
  EXPECT_GT(bytes.size(), 1000u);
  EXPECT_EQ(bytes.substr(4, 4), "ftyp");
  // Only the final name is present, so no temporary or partial file is left beside it.
  EXPECT_EQ(folder_entries(folder_ / "store"), std::set<std::string>{"a.mp4"});
  // Masking with perms::all drops the file-type bits; the folder must be 0700 and the file 0600.
  EXPECT_EQ(std::filesystem::status(folder_ / "store").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  EXPECT_EQ(std::filesystem::status(stored->path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  const auto submits = requests_to(cloud(), "POST", "/videos/generate");
  ASSERT_EQ(submits.size(), 1u);
  EXPECT_EQ(json::parse(submits[0]["body"].get<std::string>()), json::parse(body));
  EXPECT_EQ(submits[0]["headers"]["content-type"], "application/json");
  // Every logged request, polls and the download included, carried the token passed in.
  for (const json& r : cloud().requests()) EXPECT_EQ(bearer_of(r), tokens_.access_token) << r["path"];
  // No request met 401, so no renewal happened and the session still has no access token of its
  // own.
  EXPECT_TRUE(requests_to(cloud(), "POST", "/auth/refresh").empty());
  EXPECT_FALSE(auth.access_token());
}

TEST_F(CloudVideoTest, ABigFileArrivesWhole) {
  // 5 MiB plus 17 is 5,242,897 bytes, which is not a multiple of any power-of-two buffer size, so
  // a lost or doubled tail chunk would change the stored size.
  constexpr std::uint64_t kSize = 5u * 1024 * 1024 + 17;
  const std::string id =
      control(cloud(), "POST", "/__control/videos/tasks", {{"user_id", kUser}, {"size_bytes", kSize}})["id"];
  // A session without a refresh token is enough here because no 401 is expected.
  AuthSession auth;
  auto stored = download_task_video(base(), auth, tokens_.access_token, id, folder_, "big.mp4");
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_EQ(stored->bytes, kSize);
  EXPECT_EQ(std::filesystem::file_size(folder_ / "big.mp4"), kSize);
  EXPECT_EQ(folder_entries(folder_), std::set<std::string>{"big.mp4"});
}

// A case with an id expects success with that id; otherwise the whole AppError, message and code,
// must match.
struct SubmitCase {
  const char* why;
  json fault;  // on POST /videos/generate, once; null: none
  std::string model;
  std::optional<std::string> id;  // the task id when it succeeds
  AppError error;
};

TEST_F(CloudVideoTest, SubmissionAnswers) {
  // One character past the 128-character id that the second case accepts, so 128 is the inclusive
  // limit.
  const std::string long_id(129, 'a');
  const SubmitCase cases[] = {
      {"array form", {{"status", 200}, {"body", R"(["abc-1_X","queued"])"}}, "mini", "abc-1_X", {}},
      {"an id of 128 characters",
       {{"status", 200}, {"body", json{{"id", std::string(128, 'z')}, {"status", "q"}}.dump()}},
       "mini",
       std::string(128, 'z'),
       {}},
      {"a slash in the id",
       {{"status", 200}, {"body", R"({"id":"a/b","status":"queued"})"}},
       "mini",
       std::nullopt,
       {"视频服务响应格式错误", "video_provider_error"}},
      {"an empty id",
       {{"status", 200}, {"body", R"({"id":"","status":"queued"})"}},
       "mini",
       std::nullopt,
       {"视频服务响应格式错误", "video_provider_error"}},
      {"an id of 129 characters",
       {{"status", 200}, {"body", json{{"id", long_id}, {"status", "q"}}.dump()}},
       "mini",
       std::nullopt,
       {"视频服务响应格式错误", "video_provider_error"}},
      {"a space in the id",
       {{"status", 200}, {"body", R"({"id":"a b","status":"queued"})"}},
       "mini",
       std::nullopt,
       {"视频服务响应格式错误", "video_provider_error"}},
      {"text after the answer",
       {{"status", 200}, {"body", R"({"id":"a","status":"queued"} ok)"}},
       "mini",
       std::nullopt,
       {"视频服务响应格式错误", "video_provider_error"}},
      {"a status of the wrong type",
       {{"status", 200}, {"body", R"({"id":"a","status":1})"}},
       "mini",
       std::nullopt,
       {"视频服务响应格式错误", "video_provider_error"}},
      {"500 without JSON",
       {{"status", 500}, {"body", "oops"}, {"content_type", "text/plain"}},
       "mini",
       std::nullopt,
       {"视频服务暂时不可用，请稍后重试（500）", "video_provider_error"}},
      {"429 with a message",
       {{"status", 429}, {"body", R"({"message":"排队人数过多","code":"busy"})"}},
       "mini",
       std::nullopt,
       {"排队人数过多", "video_provider_error"}},
      {"unauthorized code",
       {{"status", 403}, {"body", R"({"code":"unauthorized"})"}},
       "mini",
       std::nullopt,
       {"登录已过期，请重新登录", "invalid_token"}},
      {"the service refuses the body",
       nullptr,
       "huge",
       std::nullopt,
       {"请求格式错误：model 只能是 mini 或 standard", "video_provider_error"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Clearing faults each round keeps a fault that a case did not consume from reaching the next
    // case.
    cloud().clear_faults();
    if (!c.fault.is_null()) {
      json fault = c.fault;
      fault["path"] = "/videos/generate";
      fault["times"] = 1;
      cloud().add_fault(fault);
    }
    VideoSubmission s = submission();
    s.model = c.model;
    // A fresh session per case keeps a renewal triggered by one case from carrying over to the
    // next.
    AuthSession auth(tokens_.refresh_token);
    auto started = submit_video_task(base(), auth, tokens_.access_token, video_submission_body(s));
    if (c.id) {
      ASSERT_TRUE(started) << started.error().message;
      EXPECT_EQ(started->id, *c.id);
    } else {
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error(), c.error);
    }
  }
}

TEST_F(CloudVideoTest, ALostSubmissionIsSentOnceMoreWithTheSameRequestId) {
  const std::string body = video_submission_body(submission());
  AuthSession auth(tokens_.refresh_token);
  cloud().add_fault({{"path", "/videos/generate"}, {"drop", true}, {"times", 1}});
  auto started = submit_video_task(base(), auth, tokens_.access_token, body);
  ASSERT_TRUE(started) << started.error().message;
  auto sent = requests_to(cloud(), "POST", "/videos/generate");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["body"], sent[1]["body"]);

  cloud().clear_requests();
  // Two drops use up the single resend, so the call fails with the network error after exactly two
  // attempts.
  cloud().add_fault({{"path", "/videos/generate"}, {"drop", true}, {"times", 2}});
  auto lost = submit_video_task(base(), auth, tokens_.access_token, body);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error(), AppError("视频服务网络异常", "video_provider_error"));
  EXPECT_EQ(requests_to(cloud(), "POST", "/videos/generate").size(), 2u);

  // The service keeps one task per request id: the id sent again answers the first task.
  cloud().clear_faults();
  auto again = submit_video_task(base(), auth, tokens_.access_token, body);
  ASSERT_TRUE(again);
  // `started` came from the first call, whose first attempt was dropped, so its id is the task
  // created under this request id.
  EXPECT_EQ(again->id, started->id);
}

TEST_F(CloudVideoTest, PollAnswers) {
  // The polls answer "running" first, then "failed" with an error text.
  control(cloud(), "POST", "/__control/videos/scripts",
          {{"polls", json::array({"running", {{"status", "failed"}, {"error", "内容审核未通过"}}})}});
  AuthSession auth(tokens_.refresh_token);
  auto started = submit_video_task(base(), auth, tokens_.access_token, video_submission_body(submission()));
  ASSERT_TRUE(started);
  const std::string id = started->id;
  const auto poll = [&] { return poll_video_task(base(), auth, tokens_.access_token, id); };

  auto first = poll();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, "running");

  control(cloud(), "POST", "/__control/videos/faults", {{"kind", "poll_other_id"}, {"times", 1}});
  auto other = poll();
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), AppError("视频服务返回的任务编号不一致", "video_provider_error"));

  // An HTML 502 page is not JSON, so the message falls back to the generic text that carries the
  // status code.
  cloud().add_fault({{"path", "/videos/task/*"},
                     {"method", "GET"},
                     {"status", 502},
                     {"body", "<html><body>502 Bad Gateway</body></html>"},
                     {"content_type", "text/html"},
                     {"times", 1}});
  auto gateway = poll();
  ASSERT_FALSE(gateway);
  EXPECT_EQ(gateway.error(), AppError("视频服务暂时不可用，请稍后重试（502）", "video_provider_error"));

  // The script's second entry is still the next answer, so the two faulted polls did not advance
  // it.
  auto failed = poll();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, "failed");
  EXPECT_EQ(failed->error, "内容审核未通过");

  auto unknown = poll_video_task(base(), auth, tokens_.access_token, "no-such-task");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), AppError("任务不存在", "video_provider_error"));
}

// ---- the download's edge cases ----------------------------------------------------------------

struct DownloadCase {
  const char* why;
  // Passed as the status argument to completed_task.
  const char* task_status;             // of the task asked for
  json video_fault;                    // for /__control/videos/faults; null: none
  json fault;                          // on GET /videos/task/*/file, once; null: none
  std::optional<std::uint64_t> bytes;  // stored size on success
  AppError error;
};

TEST_F(CloudVideoTest, DownloadEdgeCases) {
  // The explicit length of 16 is needed because the literal contains NUL bytes, and the const
  // char* constructor would stop at the first one.
  const std::string mp4_head(
      "\x00\x00\x00\x10"
      "ftypisom\x00\x00\x02\x00",
      16);
  // "The header is judged before the status" means a wrong task header is reported even for a task
  // still processing. "No header at all passes" means a plain 200 from a generic fault carries no
  // task header and is accepted, so the header is checked only when it is present.
  const DownloadCase cases[] = {
      {"another task's header",
       "completed",
       {{"kind", "file_wrong_task_header"}},
       nullptr,
       std::nullopt,
       {"视频下载的任务编号不一致", "video_provider_error"}},
      {"the header is judged before the status",
       "processing",
       {{"kind", "file_wrong_task_header"}},
       nullptr,
       std::nullopt,
       {"视频下载的任务编号不一致", "video_provider_error"}},
      {"a file not ready", "processing", nullptr, nullptr, std::nullopt, {"视频尚未生成完成", "video_provider_error"}},
      {"an empty body",
       "completed",
       {{"kind", "file_empty"}},
       nullptr,
       std::nullopt,
       {"视频下载网络异常", "video_provider_error"}},
      {"an HTML page under 200",
       "completed",
       {{"kind", "file_not_video"}},
       nullptr,
       std::nullopt,
       {"视频下载网络异常", "video_provider_error"}},
      {"a 502 page",
       "completed",
       nullptr,
       {{"status", 502}, {"body", "<html>502 Bad Gateway</html>"}, {"content_type", "text/html"}},
       std::nullopt,
       {"视频下载失败，请稍后重试（502）", "video_provider_error"}},
      {"a 500 with a message",
       "completed",
       nullptr,
       {{"status", 500}, {"body", R"({"message":"存储故障"})"}},
       std::nullopt,
       {"存储故障", "video_provider_error"}},
      {"no header at all passes",
       "completed",
       nullptr,
       {{"status", 200}, {"body", mp4_head}, {"content_type", "video/mp4"}},
       16,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    cloud().clear_faults();
    // Both kinds of fault are cleared: the generic ones and the video-specific ones kept under
    // their own control path.
    control(cloud(), "DELETE", "/__control/videos/faults");
    const std::string id = completed_task(cloud(), kUser, c.task_status);
    if (!c.video_fault.is_null()) {
      json f = c.video_fault;
      f["times"] = 1;
      control(cloud(), "POST", "/__control/videos/faults", f);
    }
    if (!c.fault.is_null()) {
      json f = c.fault;
      f["path"] = "/videos/task/*/file";
      f["times"] = 1;
      cloud().add_fault(f);
    }
    AuthSession auth(tokens_.refresh_token);
    // The folder exists before each download, so the failure branch really checks that no partial
    // or temporary file was left in it.
    std::filesystem::create_directories(folder_);
    auto stored = download_task_video(base(), auth, tokens_.access_token, id, folder_, "v.mp4");
    if (c.bytes) {
      ASSERT_TRUE(stored) << stored.error().message;
      EXPECT_EQ(stored->bytes, *c.bytes);
      EXPECT_EQ(read_file(folder_ / "v.mp4"), mp4_head);
      EXPECT_EQ(folder_entries(folder_), std::set<std::string>{"v.mp4"});
    } else {
      ASSERT_FALSE(stored);
      EXPECT_EQ(stored.error(), c.error);
      // gtest evaluates the streamed message only when the assertion fails, so `begin()` is
      // dereferenced only when the set is non-empty.
      EXPECT_TRUE(folder_entries(folder_).empty()) << *folder_entries(folder_).begin();
    }
    // Removed between cases so that each case starts without the folder or files from the one
    // before.
    std::filesystem::remove_all(folder_);
  }
}

TEST_F(CloudVideoTest, AFailedDownloadKeepsAnEarlierFileOfThatName) {
  std::filesystem::create_directories(folder_);
  // The temporary ofstream is destroyed at the end of the statement, which flushes and closes
  // "earlier" before the download runs.
  std::ofstream(folder_ / "v.mp4") << "earlier";
  const std::string id = completed_task(cloud());
  control(cloud(), "POST", "/__control/videos/faults", {{"kind", "file_not_video"}, {"times", 1}});
  AuthSession auth;
  ASSERT_FALSE(download_task_video(base(), auth, tokens_.access_token, id, folder_, "v.mp4"));
  EXPECT_EQ(read_file(folder_ / "v.mp4"), "earlier");
  EXPECT_EQ(folder_entries(folder_), std::set<std::string>{"v.mp4"});
}

// ---- renewal of the login -----------------------------------------------------------------------

TEST_F(CloudVideoTest, ConcurrentUnauthorizedAnswersShareOneRenewal) {
  constexpr int kTasks = 6;
  // Tokens issued with a lifetime of -60 are already expired, so every poll that sends this access
  // token meets 401.
  const auto expired = cloud().issue_tokens(kUser, -60);
  std::vector<std::string> ids;
  for (int i = 0; i < kTasks; ++i) ids.push_back(completed_task(cloud()));
  // The renewal takes a while, so every first attempt meets 401 before it is done.
  cloud().add_fault({{"path", "/auth/refresh"}, {"delay_ms", 800}, {"times", 1}});

  AuthSession auth(expired.refresh_token);
  // Each slot starts as a failure, so a thread that never wrote its slot fails the check at 427.
  std::vector<Result<TaskOut>> results(kTasks, fail("unset", ErrorCode::Error));
  // The latch releases all six threads together, so their first attempts overlap and meet 401
  // while the one renewal is still delayed.
  std::latch start(kTasks);
  std::vector<std::thread> threads;
  for (int i = 0; i < kTasks; ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      results[i] = poll_video_task(base(), auth, expired.access_token, ids[i]);
    });
  for (auto& t : threads) t.join();

  for (const auto& r : results) ASSERT_TRUE(r) << r.error().message;
  // Exactly one refresh request served all six threads.
  ASSERT_EQ(requests_to(cloud(), "POST", "/auth/refresh").size(), 1u);
  const auto renewed = auth.access_token();
  ASSERT_TRUE(renewed);
  EXPECT_NE(*renewed, expired.access_token);
  EXPECT_EQ(auth.refresh_token(), expired.refresh_token);  // the answer's refresh token is not taken
  // A task that met 401 tried again with the renewed token; one that a slow start kept back until
  // the renewal was done used the renewed token at once. Most met 401 together.
  int met_401 = 0;
  for (const std::string& id : ids) {
    const auto polls = requests_to(cloud(), "GET", "/videos/task/" + id);
    // Each task was polled once, with the renewed token, or twice, first with the expired token
    // and then with the renewed one.
    ASSERT_TRUE(polls.size() == 1u || polls.size() == 2u) << polls.size();
    if (polls.size() == 2u) {
      ++met_401;
      EXPECT_EQ(bearer_of(polls[0]), expired.access_token);
    }
    EXPECT_EQ(bearer_of(polls.back()), *renewed);
  }
  // At least two threads must have met 401 together; otherwise the single refresh could come from
  // strictly sequential use and would not show that the renewal is shared.
  EXPECT_GE(met_401, 2);
  const auto refresh = requests_to(cloud(), "POST", "/auth/refresh")[0];
  // The refresh request carries no authorization header; its JSON body is only the refresh token.
  EXPECT_FALSE(refresh["headers"].contains("authorization"));
  EXPECT_EQ(json::parse(refresh["body"].get<std::string>()), json({{"refresh_token", expired.refresh_token}}));

  // Later requests of the job use the renewed token at once.
  cloud().clear_requests();
  ASSERT_TRUE(download_task_video(base(), auth, expired.access_token, ids[0], folder_, "x.mp4"));
  const auto files = requests_to(cloud(), "GET", "/videos/task/");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(bearer_of(files[0]), *renewed);
}

TEST_F(CloudVideoTest, ARefusedRenewalIsTriedAgainByTheNextRequest) {
  const auto expired = cloud().issue_tokens(kUser, -60);
  const std::string a = completed_task(cloud());
  const std::string b = completed_task(cloud());
  control(cloud(), "POST", "/__control/account/refuse-refresh", json::object());
  cloud().add_fault({{"path", "/auth/refresh"}, {"delay_ms", 500}, {"times", 1}});
  AuthSession auth(expired.refresh_token);
  std::latch start(2);
  // Each stays empty until its thread assigns it; both are set once both threads have joined.
  std::optional<Result<TaskOut>> ra, rb;
  std::thread ta([&] {
    start.arrive_and_wait();
    ra = poll_video_task(base(), auth, expired.access_token, a);
  });
  std::thread tb([&] {
    start.arrive_and_wait();
    rb = poll_video_task(base(), auth, expired.access_token, b);
  });
  ta.join();
  tb.join();
  for (const auto* r : {&*ra, &*rb}) {
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error(), AppError("登录已失效，请重新登录", "invalid_token"));
  }
  // Two refresh requests: the thread that waited on the refused renewal tries again instead of
  // taking over its failure.
  EXPECT_EQ(requests_to(cloud(), "POST", "/auth/refresh").size(), 2u);
  // A refused renewal leaves the session without an access token.
  EXPECT_FALSE(auth.access_token());
}

TEST_F(CloudVideoTest, ARenewalForAnotherAccountIsRefused) {
  cloud().add_user({{"phone", "13900000000"}, {"password", "pw"}, {"id", kOtherUser}});
  const auto expired = cloud().issue_tokens(kUser, -60);
  const auto other = cloud().issue_tokens(kOtherUser);
  const std::string id = completed_task(cloud());
  // The refresh token belongs to the other account, so the renewed token's subject differs from
  // that of the access token the job started with.
  AuthSession auth(other.refresh_token);
  auto polled = poll_video_task(base(), auth, expired.access_token, id);
  ASSERT_FALSE(polled);
  EXPECT_EQ(polled.error(), AppError("视频任务登录账号不一致，请重新登录", "invalid_token"));
  EXPECT_FALSE(auth.access_token());
  // One refresh and one poll: after the mismatch the client does not retry the poll.
  EXPECT_EQ(requests_to(cloud(), "POST", "/auth/refresh").size(), 1u);
  EXPECT_EQ(requests_to(cloud(), "GET", "/videos/task/").size(), 1u);  // no retry

  // A start token without a readable subject cannot be matched either.
  AuthSession opaque(tokens_.refresh_token);
  // A forced 401 makes the client attempt renewal; "opaque-token" has no subject to compare with
  // the renewed token's.
  cloud().add_fault(
      {{"path", "/videos/task/*"}, {"status", 401}, {"body", R"({"code":"unauthorized"})"}, {"times", 1}});
  auto unmatched = poll_video_task(base(), opaque, "opaque-token", id);
  ASSERT_FALSE(unmatched);
  EXPECT_EQ(unmatched.error(), AppError("视频任务登录账号不一致，请重新登录", "invalid_token"));
  EXPECT_FALSE(opaque.access_token());
}

TEST_F(CloudVideoTest, WithoutARefreshTokenA401IsTheAnswer) {
  const auto expired = cloud().issue_tokens(kUser, -60);
  const std::string id = completed_task(cloud());
  // An absent refresh token and an empty one are treated alike: no renewal is attempted and the
  // 401 is mapped directly.
  for (const std::optional<std::string>& refresh : {std::optional<std::string>(), std::optional<std::string>("")}) {
    SCOPED_TRACE(refresh ? "empty" : "absent");
    // Requests are cleared each round, so the counts below cover only this round's one poll and
    // one download.
    cloud().clear_requests();
    AuthSession auth(refresh);
    auto polled = poll_video_task(base(), auth, expired.access_token, id);
    ASSERT_FALSE(polled);
    EXPECT_EQ(polled.error(), AppError("登录已失效，请重新登录", "invalid_token"));
    auto file = download_task_video(base(), auth, expired.access_token, id, folder_, "v.mp4");
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error(), AppError("登录已失效，请重新登录", "invalid_token"));
    EXPECT_TRUE(requests_to(cloud(), "POST", "/auth/refresh").empty());
    EXPECT_EQ(requests_to(cloud(), "GET", "/videos/task/").size(), 2u);
    // The failed download never created the folder, and folder_entries reports a missing folder as
    // empty.
    EXPECT_TRUE(folder_entries(folder_).empty());
  }
}

TEST_F(CloudVideoTest, ASecondUnauthorizedAnswerIsReturnedAsItIs) {
  const std::string id = completed_task(cloud());
  // Two 401 answers on the download: the first triggers a renewal, and the retry's 401 is returned
  // with its own message and code.
  cloud().add_fault({{"path", "/videos/task/*/file"},
                     {"status", 401},
                     {"body", R"({"code":"invalid_token","message":"令牌已吊销"})"},
                     {"times", 2}});
  AuthSession auth(tokens_.refresh_token);
  auto file = download_task_video(base(), auth, tokens_.access_token, id, folder_, "v.mp4");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), AppError("令牌已吊销", "invalid_token"));
  // A second 401 does not start a second renewal.
  EXPECT_EQ(requests_to(cloud(), "POST", "/auth/refresh").size(), 1u);
  EXPECT_EQ(requests_to(cloud(), "GET", "/videos/task/").size(), 2u);
  EXPECT_TRUE(auth.access_token());  // the renewal itself succeeded
}

TEST_F(CloudVideoTest, ATokenTheServiceRefusesIsRenewedForTheDownload) {
  // Another lifetime than a renewal's, so that the renewed token differs from this one.
  tokens_ = cloud().issue_tokens(kUser, 1800);
  const std::string id = completed_task(cloud());
  // With no times limit the fault stays active, but it answers 401 only to requests that carry the
  // listed token.
  cloud().add_fault({{"path", "/videos/task/*/file"},
                     {"status", 401},
                     {"body", R"({"code":"unauthorized","message":"登录已失效，请重新登录"})"},
                     {"tokens", {tokens_.access_token}}});
  AuthSession auth(tokens_.refresh_token);
  auto file = download_task_video(base(), auth, tokens_.access_token, id, folder_, "v.mp4");
  ASSERT_TRUE(file) << file.error().message;
  EXPECT_EQ(read_file(file->path).substr(4, 4), "ftyp");
  const auto gets = requests_to(cloud(), "GET", "/videos/task/");
  ASSERT_EQ(gets.size(), 2u);
  // The retry sent the session's renewed token.
  EXPECT_EQ(bearer_of(gets[1]), *auth.access_token());
  // The fault still refuses the old token; the session no longer sends it.
  ASSERT_TRUE(download_task_video(base(), auth, tokens_.access_token, id, folder_, "w.mp4"));
  // The second download used the session's token directly, so the refresh count stays at one.
  EXPECT_EQ(requests_to(cloud(), "POST", "/auth/refresh").size(), 1u);
}

struct RenewalFailureCase {
  const char* why;
  // Path and times are added per case in the loop.
  json fault;  // on POST /auth/refresh
  AppError error;
};

TEST_F(CloudVideoTest, RenewalFailures) {
  const auto expired = cloud().issue_tokens(kUser, -60);
  const std::string id = completed_task(cloud());
  // A 401 from the refresh endpoint means the login itself is invalid (invalid_token); other
  // failures are reported as provider errors, using the body's message when there is one and
  // otherwise the status code.
  const RenewalFailureCase cases[] = {
      {"503 without JSON",
       {{"status", 503}, {"body", "busy"}, {"content_type", "text/plain"}},
       {"暂时无法续期登录（503）", "video_provider_error"}},
      {"403 with a message",
       {{"status", 403}, {"body", R"({"message":"账号已冻结"})"}},
       {"账号已冻结", "video_provider_error"}},
      {"401",
       {{"status", 401}, {"body", R"({"message":"x","code":"refresh_invalid"})"}},
       {"登录已失效，请重新登录", "invalid_token"}},
      {"an answer that is not JSON", {{"status", 200}, {"body", "ok"}}, {"登录续期响应异常", "video_provider_error"}},
      {"an answer without access_token",
       {{"status", 200}, {"body", R"({"refresh_token":"r"})"}},
       {"登录续期响应异常", "video_provider_error"}},
      {"no answer", {{"drop", true}}, {"视频服务网络异常", "video_provider_error"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    cloud().clear_faults();
    json f = c.fault;
    f["path"] = "/auth/refresh";
    f["times"] = 1;
    cloud().add_fault(f);
    // A fresh session per case; the expired access token makes the poll meet 401, and the renewal
    // then hits the case's fault.
    AuthSession auth(expired.refresh_token);
    auto polled = poll_video_task(base(), auth, expired.access_token, id);
    ASSERT_FALSE(polled);
    EXPECT_EQ(polled.error(), c.error);
    // Whatever the cause, a failed renewal leaves the session without an access token.
    EXPECT_FALSE(auth.access_token());
  }
}

}  // namespace
}  // namespace drawlark
