// The task video download's answers that the cloud stand-in cannot make: task headers with bytes
// outside visible ASCII, several task headers, failed answers with and without the header, from a
// scripted server on loopback; and a renewed login whose retry is judged like a first answer,
// against the cloud stand-in.
#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "providers/cloud_video.h"
#include "support/standin_process.h"

namespace drawlark {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The explicit length of 16 is needed because the literal begins with NUL bytes. Built from the
// pointer alone, the string would stop at the first NUL and come out empty.
const std::string kMp4(
    "\x00\x00\x00\x10"
    "ftypisom\x00\x00\x02\x00",
    16);

// Collects the plain file names directly inside the folder. The error_code overload turns a
// missing folder into an empty set instead of an exception, so "nothing stored" holds whether the
// download left an empty folder or never made one.
std::set<std::string> folder_entries(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) names.insert(e.path().filename().string());
  return names;
}

// Reads the whole file as raw bytes, so embedded NULs survive. A missing file yields an empty
// string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One scripted answer for GET .../file.
struct Answer {
  // Status, headers, body and content type sent back unchanged on every request until answer()
  // replaces them.
  int status = 200;
  // Sent in this order, and duplicates are kept. Repeated names then reach the client in the
  // scripted order, which the tests on the first of two headers depend on.
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  std::string body;
  std::string content_type = "video/mp4";
};

// A loopback server that answers every request with the answer it holds, and counts the requests
// per path.
class ScriptedCloud {
 public:
  // Binds to a free loopback port and serves on its own thread. The constructor spins until the
  // server runs, so the first download cannot race the listener.
  ScriptedCloud() {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { respond(req, res); });
    server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) { respond(req, res); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  // stop() must come first: listen_after_bind() only returns once the server is stopped, so
  // joining first would hang.
  ~ScriptedCloud() {
    server_.stop();
    thread_.join();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/v1"; }
  // Replaces the answer under the lock shared with respond(), so a request never sees a
  // half-assigned answer.
  void answer(Answer a) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(a);
  }
  // Returns a copy taken under the lock, each entry as "METHOD /path". Callers can inspect it
  // while the server thread keeps appending.
  std::vector<std::string> paths() {
    std::lock_guard lock(mutex_);
    return paths_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    paths_.clear();
  }

 private:
  // Records the request before answering, so every request counts, even one whose answer is a
  // failure. Headers go into httplib's multimap, where equal names keep their insertion order.
  void respond(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    paths_.push_back(req.method + " " + req.path);
    res.status = answer_.status;
    for (const auto& [name, value] : answer_.headers) res.headers.emplace(name, value);
    res.set_content(answer_.body, answer_.content_type.c_str());
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  Answer answer_;
  std::vector<std::string> paths_;
};

class TaskVideoDownload : public ::testing::Test {
 protected:
  // The folder name combines the process id and the test name, so concurrent test processes and
  // tests never share a folder. It is removed first so each test starts without it.
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("drawlark-download-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }
  fs::path folder_;
};

// Each case scripts one answer and checks the stored file or the error. It also checks that
// exactly one request was made, so neither a mismatch nor a mapped failure is retried.
TEST_F(TaskVideoDownload, TheTaskHeaderIsJudgedFirstAndOnlyItsFirstValueCounts) {
  ScriptedCloud cloud;
  const std::string task = "7c0f3b1e-2d4a-4b8c-9e6f-1a2b3c4d5e6f";
  const AppError other = AppError::make("视频下载的任务编号不一致", "video_provider_error");
  struct Case {
    const char* why;
    std::string task_id;
    Answer answer;
    std::optional<AppError> error;  // none: the body is stored
  };
  // The two 404 cases show the order of judgement. With another task's header, the mismatch error
  // wins over the 404's message. With this task's header, the JSON message is passed through. A
  // 500 without a usable message falls back to the generic text carrying the status.
  const Case cases[] = {
      {"no header", task, {200, {}, kMp4}, std::nullopt},
      {"the task's own header", task, {200, {{"X-Video-Task-Id", task}}, kMp4}, std::nullopt},
      {"the header's name in any case", task, {200, {{"x-video-task-id", task}}, kMp4}, std::nullopt},
      {"another task", task, {200, {{"X-Video-Task-Id", "another"}}, kMp4}, other},
      {"an empty header", task, {200, {{"X-Video-Task-Id", ""}}, kMp4}, other},
      {"the task's id with a byte past ASCII after it",
       task,
       {200, {{"X-Video-Task-Id", task + "\xc3\xa9"}}, kMp4},
       other},
      {"a task id of bytes past ASCII, even when the header repeats them",
       "t\xc3\xa9",
       {200, {{"X-Video-Task-Id", "t\xc3\xa9"}}, kMp4},
       other},
      {"the first of two headers names the task",
       task,
       {200, {{"X-Video-Task-Id", task}, {"X-Video-Task-Id", "another"}}, kMp4},
       std::nullopt},
      {"the first of two headers names another task",
       task,
       {200, {{"X-Video-Task-Id", "another"}, {"X-Video-Task-Id", task}}, kMp4},
       other},
      {"a 404 of another task is the mismatch, not the mapped failure",
       task,
       {404, {{"X-Video-Task-Id", "another"}}, R"({"message":"任务不存在"})", "application/json"},
       other},
      {"a 404 of this task is mapped",
       task,
       {404, {{"X-Video-Task-Id", task}}, R"({"message":"任务不存在"})", "application/json"},
       AppError::make("任务不存在", "video_provider_error")},
      {"a 500 without JSON",
       task,
       {500, {}, "upstream exploded", "text/plain"},
       AppError::make("视频下载失败，请稍后重试（500）", "video_provider_error")},
      {"a 500 whose JSON message is empty",
       task,
       {500, {}, R"({"message":""})", "application/json"},
       AppError::make("视频下载失败，请稍后重试（500）", "video_provider_error")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    cloud.answer(c.answer);
    cloud.clear();
    // A default session is built for every case, so none of these answers can lead to a renewal.
    AuthSession auth;
    auto stored = download_task_video(cloud.base(), auth, "access", c.task_id, folder_, "v.mp4");
    if (!c.error) {
      ASSERT_TRUE(stored) << stored.error().message;
      EXPECT_EQ(read_file(folder_ / "v.mp4"), kMp4);
      EXPECT_EQ(stored->bytes, kMp4.size());
    } else {
      ASSERT_FALSE(stored);
      EXPECT_EQ(stored.error(), *c.error);
      EXPECT_TRUE(folder_entries(folder_).empty());
    }
    // Exactly one request per case, so no answer here leads to a second attempt.
    EXPECT_EQ(cloud.paths().size(), 1u);
    // Clears the stored file, so the next case's empty-folder check is not fooled by this one.
    fs::remove_all(folder_);
  }
}

// Every 401 answer is tried with no refresh token and with an empty one. Both must give the same
// error from the single GET, with no request to any refresh path.
TEST_F(TaskVideoDownload, A401WithoutARefreshTokenIsJudgedWithoutARenewal) {
  ScriptedCloud cloud;
  const std::string task = "7c0f3b1e-2d4a-4b8c-9e6f-1a2b3c4d5e6f";
  struct Case {
    const char* why;
    Answer answer;
    AppError error;
  };
  // The first case shows that the task header is judged before the 401 status. The last shows that
  // a 401 whose body carries no code is treated as a download failure, not a login failure.
  const Case cases[] = {
      {"another task's header comes before the status",
       {401, {{"X-Video-Task-Id", "another"}}, R"({"code":"unauthorized"})", "application/json"},
       AppError::make("视频下载的任务编号不一致", "video_provider_error")},
      {"a login failure",
       {401, {{"X-Video-Task-Id", task}}, R"({"code":"invalid_token","message":"令牌已吊销"})", "application/json"},
       AppError::make("令牌已吊销", "invalid_token")},
      {"a login failure without a message",
       {401, {}, R"({"code":"unauthorized"})", "application/json"},
       AppError::make("登录已过期，请重新登录", "invalid_token")},
      {"a 401 without a code is the download's failure",
       {401, {}, "unauthorized", "text/plain"},
       AppError::make("视频下载失败，请稍后重试（401）", "video_provider_error")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    for (const std::optional<std::string>& refresh : {std::optional<std::string>(), std::optional<std::string>("")}) {
      cloud.answer(c.answer);
      cloud.clear();
      AuthSession auth(refresh);
      auto stored = download_task_video(cloud.base(), auth, "access", task, folder_, "v.mp4");
      ASSERT_FALSE(stored);
      EXPECT_EQ(stored.error(), c.error);
      // Comparing the whole path list proves there was one GET and no refresh request. The path
      // includes the /api/v1 prefix that base() carries.
      EXPECT_EQ(cloud.paths(), std::vector<std::string>{"GET /api/v1/videos/task/" + task + "/file"});
      EXPECT_TRUE(folder_entries(folder_).empty());
    }
  }
}

// ---- a renewed login's retry, against the cloud stand-in ----------------------------------------

class RenewedDownload : public testing::SharedStandinTest {
 protected:
  void SetUp() override {
    SharedStandinTest::SetUp();
    folder_ = fs::temp_directory_path() / ("drawlark-renewed-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  // Filters the recorded requests by exact method and by path prefix. The prefix lets
  // "/videos/task/" match every task id's file route.
  std::vector<json> requests_to(const std::string& method, const std::string& prefix) {
    std::vector<json> out;
    for (const json& r : cloud_->requests())
      if (r["method"] == method && r["path"].get<std::string>().starts_with(prefix)) out.push_back(r);
    return out;
  }

  fs::path folder_;
};

TEST_F(RenewedDownload, TheRetryAfterARenewalIsJudgedLikeAFirstAnswer) {
  const auto tokens = cloud_->issue_tokens(testing::StandinProcess::kDefaultUserId, 1800);
  // Fails only the first file request with a 401 ("times": 1). This forces one renewal, and each
  // case then shapes the retry that follows it.
  const json unauthorized = {
      {"path", "/videos/task/*/file"}, {"status", 401}, {"body", R"({"code":"unauthorized"})"}, {"times", 1}};
  struct Case {
    const char* why;
    json video_fault;  // for the retry, by the stand-in's video routes; null: none
    json fault;        // for the retry, by its fault list; null: none
    std::optional<AppError> error;
  };
  const Case cases[] = {
      {"the retry names another task",
       {{"kind", "file_wrong_task_header"}, {"times", 1}},
       nullptr,
       AppError::make("视频下载的任务编号不一致", "video_provider_error")},
      {"the retry fails with a 500",
       nullptr,
       {{"path", "/videos/task/*/file"},
        {"status", 500},
        {"body", "down"},
        {"content_type", "text/plain"},
        {"times", 1}},
       AppError::make("视频下载失败，请稍后重试（500）", "video_provider_error")},
      {"the retry's body is no video",
       {{"kind", "file_not_video"}, {"times", 1}},
       nullptr,
       AppError::make("视频下载网络异常", "video_provider_error")},
      {"the retry brings the file", nullptr, nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Clears both fault lists and the request log, so a fault not used by the previous case cannot
    // reach this one.
    cloud_->reset();
    cloud_->control("DELETE", "/__control/videos/faults");
    // A fresh completed task per case, owned by the default user whose tokens were issued above.
    const std::string id =
        cloud_->control("POST", "/__control/videos/tasks",
                        {{"user_id", testing::StandinProcess::kDefaultUserId}, {"status", "completed"}})["id"];
    // The 401 is added before the case's own fault, so the first request meets the 401 and the
    // case's fault applies to the retry.
    cloud_->add_fault(unauthorized);
    if (!c.fault.is_null()) cloud_->add_fault(c.fault);
    if (!c.video_fault.is_null()) cloud_->control("POST", "/__control/videos/faults", c.video_fault);
    AuthSession auth(tokens.refresh_token);
    auto stored = download_task_video(cloud_->base_url(), auth, tokens.access_token, id, folder_, "v.mp4");
    if (c.error) {
      ASSERT_FALSE(stored);
      EXPECT_EQ(stored.error(), *c.error);
      EXPECT_TRUE(folder_entries(folder_).empty());
    } else {
      ASSERT_TRUE(stored) << stored.error().message;
      // On success only bytes 4 to 7 are checked, because the body comes from the server process
      // rather than from kMp4.
      EXPECT_EQ(read_file(stored->path).substr(4, 4), "ftyp");
    }
    // Every case, failing or not, shows exactly one renewal and two file requests. A failed retry
    // is judged and reported rather than renewed or retried again.
    EXPECT_EQ(requests_to("POST", "/auth/refresh").size(), 1u);
    EXPECT_EQ(requests_to("GET", "/videos/task/").size(), 2u);
    fs::remove_all(folder_);
  }
}

}  // namespace
}  // namespace drawlark
