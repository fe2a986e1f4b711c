// The cloud service's video tasks: submitting a segment, polling its task and downloading its file,
// and the one way every request of a task is sent (send_video_request), which carries the job's
// login and renews it once when the service answers HTTP 401.
//
//   POST {base}/videos/generate         60 s   the submission body below   -> Started
//   GET  {base}/videos/task/{id}        60 s                               -> TaskOut
//   GET  {base}/videos/task/{id}/file   300 s                              -> the MP4, X-Video-Task-Id
//   POST {base}/auth/refresh            15 s   {"refresh_token": ...}      -> Refreshed
//
// Every request but the renewal carries "Authorization: Bearer <token>"; each call builds its own
// client with the time-out above, and a renewal runs on the client of the request it renews.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.h"
#include "models/video.h"
#include "providers/cloud.h"
#include "providers/http_client.h"

namespace drawlark {

inline constexpr std::chrono::seconds kVideoSubmitTimeout{60};
inline constexpr std::chrono::seconds kVideoPollTimeout{60};
inline constexpr std::chrono::seconds kVideoDownloadTimeout{300};
inline constexpr std::chrono::seconds kVideoRefreshTimeout{15};
// The most a task's video file may hold. Every task asks for at most 15 s (a segment, a replacement
// result or one of its batch segments), at 4K at most: 512 MiB is some 280 Mbit/s over 15 s, several
// times what any delivery encoding of 4K takes, and a body past it is no video of ours.
inline constexpr std::uint64_t kVideoDownloadLimit = 512ull * 1024 * 1024;

// The login state that every request of one video job (or one download) shares: the refresh token
// the page passed, fixed for the session's life, and the access token of the last renewal behind a
// lock. Until a renewal succeeds, requests use the token the job was started with. Shared by
// reference between the job's segment tasks; a task waiting for the lock waits on its own pool
// thread, which the growable task pool never runs short of.
class AuthSession {
 public:
  explicit AuthSession(std::optional<std::string> refresh_token = std::nullopt)
      : refresh_token_(std::move(refresh_token)) {}
  AuthSession(const AuthSession&) = delete;
  AuthSession& operator=(const AuthSession&) = delete;

  const std::optional<std::string>& refresh_token() const { return refresh_token_; }
  // The access token of the last successful renewal; none before the first. Never cleared.
  std::optional<std::string> access_token() const {
    std::lock_guard lock(mutex_);
    return access_token_;
  }

 private:
  friend class VideoRequestSender;
  const std::optional<std::string> refresh_token_;
  mutable std::mutex mutex_;  // held briefly to read, and across a renewal
  std::optional<std::string> access_token_;
};

// The answers, read from the body as a JSON object with these keys or an array of the values in
// this order. Other keys are ignored; a missing required key, a key given twice, a value of the
// wrong type or text after the document refuses the whole answer.
struct Started {
  std::string id;
  std::string status;
};
struct TaskOut {
  std::string id;
  std::string status;
  std::optional<std::string> error;  // missing or null: none
};
struct Refreshed {
  std::string access_token;  // any refresh token in the answer is ignored
};

std::optional<Started> decode_started(std::string_view body);
std::optional<TaskOut> decode_task_out(std::string_view body);
std::optional<Refreshed> decode_refreshed(std::string_view body);

// A task id that may go into a request path: 1 to 128 of A-Z a-z 0-9 "-" "_".
bool is_video_task_id(std::string_view id);

// What a task's status word means: "queued", "completed", "failed"; every other word is generation.
enum class VideoTaskPhase { Queued, Generating, Completed, Failed };
VideoTaskPhase video_task_phase(std::string_view status);

// The body of a submission. A repeated send of one submission keeps its client_request_id.
struct VideoSubmission {
  std::string client_request_id;  // new_video_request_id()
  std::string prompt;
  std::vector<std::string> reference_images;  // data URLs, in reference order
  std::vector<models::VoiceRef> voice_refs;
  std::string model;
  std::string resolution;
  std::string ratio;
  std::int64_t duration = 15;
  bool generate_audio = true;
  std::optional<std::string> project_id;  // written as null when absent
};

// A new random (version 4) UUID, lowercase hyphenated.
std::string new_video_request_id();
// The submission as the JSON text sent: every key present, "project_id" null when absent.
std::string video_submission_body(const VideoSubmission& submission);

// The request `method` of `url_text` on `client`, with the client's time-out and, when given, a JSON
// body. A URL that does not parse as an http or https address: "无法构建视频请求" (video_provider_error).
Result<HttpRequest> prepare_video_request(const CloudClient& client, std::string_view method, std::string_view url_text,
                                          std::optional<std::string> json_body = std::nullopt);

// Sends one prepared request (without an Authorization header) of a video task and answers the
// response of its last attempt, whatever its status. The first attempt carries the session's
// renewed token, else `token` (the one the job was started with). On 401, when the session has a
// non-empty refresh token, the login is renewed under the session's lock, POST {base}/auth/refresh
// on `client` within 15 s, unless another request renewed it meanwhile; the renewed token must name
// the same account as `token`; then the request is sent once more and that answer returned as it
// is. Failures: no answer "视频服务网络异常" (video_provider_error); renewal refused with 401
// "登录已失效，请重新登录" (invalid_token), with another failed status map_cloud_error (fallback
// "暂时无法续期登录", video_provider_error); an unreadable renewal answer "登录续期响应异常"
// (video_provider_error); a renewed token of another account or without one
// "视频任务登录账号不一致，请重新登录" (invalid_token). A failed renewal stores nothing.
Result<HttpResponse> send_video_request(const HttpRequest& request, AuthSession& auth, const CloudClient& client,
                                        std::string_view token);
// The same, with each attempt's body taken as `handlers` decide (see http_send_streamed).
Result<HttpResponse> send_video_request(const HttpRequest& request, AuthSession& auth, const CloudClient& client,
                                        std::string_view token, const HttpBodyHandlers& handlers);

// A poll answer for `task_id`: not a TaskOut "视频服务响应格式错误", another task's
// "视频服务返回的任务编号不一致" (both video_provider_error).
Result<TaskOut> read_task_status(std::string_view task_id, std::string_view body);

// Submits a segment on its own client (60 s). A first attempt that fails with video_provider_error
// is sent once more with the same body; a failed answer goes through map_cloud_error (fallback
// "视频服务暂时不可用，请稍后重试", video_provider_error); an answer that is not a Started, or whose
// id breaks is_video_task_id: "视频服务响应格式错误" (video_provider_error).
Result<Started> submit_video_task(const std::string& base, AuthSession& auth, std::string_view token,
                                  const std::string& body);

// One poll of the task on its own client (60 s): a failed answer through map_cloud_error (fallback
// "视频服务暂时不可用，请稍后重试", video_provider_error), else read_task_status.
Result<TaskOut> poll_video_task(const std::string& base, AuthSession& auth, std::string_view token,
                                std::string_view task_id);

// A downloaded task video: where it now is, and its size.
struct StoredVideo {
  std::filesystem::path path;  // folder / file_name
  std::uint64_t bytes = 0;
};

// Downloads the task's video (GET {base}/videos/task/{task_id}/file through send_video_request, on
// its own client, 300 s for the whole transfer) into `folder` (made 0700 when missing) as
// `file_name`. The body goes straight to a hidden temporary file beside it (0600), never whole into
// memory, and takes its name only once complete; on every failure nothing is left behind. In order:
// an X-Video-Task-Id header that is not visible ASCII or names another task
// "视频下载的任务编号不一致" (video_provider_error, body not read); a status of 400 or above
// map_cloud_error (fallback "视频下载失败，请稍后重试", video_provider_error); a body lost on the way,
// past kVideoDownloadLimit bytes or announced so (read no further), empty, or whose bytes 4 to 8 are
// not "ftyp": "视频下载网络异常" (video_provider_error); a file that
// cannot be written or named: "保存视频文件失败: <reason>" (error). The errors of send_video_request
// pass unchanged. A caller whose own next step would fail on a body that arrived whole but is no
// MP4 file names that step's error in `not_video`, which then answers such a body instead of the
// network text (a transfer broken off stays "视频下载网络异常").
Result<StoredVideo> download_task_video(const std::string& base, AuthSession& auth, std::string_view token,
                                        std::string_view task_id, const std::filesystem::path& folder,
                                        std::string_view file_name,
                                        const std::optional<AppError>& not_video = std::nullopt);

}  // namespace drawlark
