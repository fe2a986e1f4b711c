/*
 * Implements the cloud video task calls. Answers are decoded as strict JSON records, and every
 * authenticated request goes through VideoRequestSender, which reads the session token under its
 * lock, sends, and on a 401 renews once and resends. Submit, poll and download each build a
 * CloudClient with their own time-out and prepare the request before sending. A download streams
 * its body: on_head decides per attempt whether to collect an error body, open a PartialVideo or
 * stop, and on_body feeds that choice while checking the MP4 head. The temporary file takes its
 * final name only after every check passes; otherwise the PartialVideo destructor removes it.
 */
#include "providers/cloud_video.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/json_errors.h"
#include "base/login_token.h"
#include "base/text_codec.h"
#include "base/url.h"
#include "base/uuid_text.h"
#include "models/record.h"

namespace drawlark {

namespace {

constexpr std::string_view kLog = "providers.cloud_video";

constexpr std::string_view kUnbuildable = "无法构建视频请求";
constexpr std::string_view kNetwork = "视频服务网络异常";
constexpr std::string_view kLoginOver = "登录已失效，请重新登录";
constexpr std::string_view kRenewFallback = "暂时无法续期登录";
constexpr std::string_view kRenewUnreadable = "登录续期响应异常";
constexpr std::string_view kOtherAccount = "视频任务登录账号不一致，请重新登录";
constexpr std::string_view kBadAnswer = "视频服务响应格式错误";
constexpr std::string_view kOtherTask = "视频服务返回的任务编号不一致";
constexpr std::string_view kServiceFallback = "视频服务暂时不可用，请稍后重试";
constexpr std::string_view kDownloadOtherTask = "视频下载的任务编号不一致";
constexpr std::string_view kDownloadFallback = "视频下载失败，请稍后重试";
constexpr std::string_view kDownloadLost = "视频下载网络异常";
constexpr std::string_view kSaveFailed = "保存视频文件失败: {}";

constexpr std::size_t kMaxTaskIdLength = 128;
constexpr std::size_t kErrorBodyLimit = 64 * 1024;  // of a failed download answer, for its message
constexpr std::size_t kWriteBuffer = 1024 * 1024;   // the file is written in pieces this large
constexpr std::string_view kTaskHeader = "X-Video-Task-Id";

AppError video_error(std::string_view message) { return AppError::make(message, ErrorCode::VideoProviderError); }

// Clamping keeps the cast from wrapping: -1 becomes 0 and 70000 becomes 65535.
std::uint16_t status_u16(long status) { return static_cast<std::uint16_t>(std::clamp(status, 0L, 65535L)); }

const records::Record<Started> kStartedRecord{"Started", {{"id", &Started::id}, {"status", &Started::status}}};
const records::Record<TaskOut> kTaskOutRecord{
    "TaskOut", {{"id", &TaskOut::id}, {"status", &TaskOut::status}, {"error", &TaskOut::error, records::kHasDefault}}};
const records::Record<Refreshed> kRefreshedRecord{"Refreshed", {{"access_token", &Refreshed::access_token}}};

// The answer as one JSON document: nothing after it, no key twice in the record's own object, no
// nesting past the usual bound.
std::optional<Json> parse_answer(std::string_view body) {
  // The nesting check runs on the raw text before any parse.
  if (json_nests_too_deep(body)) return std::nullopt;
  bool refused = false;
  std::set<std::string> top_keys;
  const Json::parser_callback_t check = [&](int depth, Json::parse_event_t event, Json& parsed) {
    // Only keys at depth 1 are tracked, so a nested object may repeat a key. For example,
    // {"id":"a","id":"b"} is refused. The callback returns true, so every value is kept.
    if (event == Json::parse_event_t::key && depth == 1 && !top_keys.insert(parsed.get<std::string>()).second)
      refused = true;
    return true;
  };
  // With exceptions off, malformed text or trailing bytes give a discarded value instead of a
  // throw.
  Json doc = Json::parse(body.begin(), body.end(), check, /*allow_exceptions=*/false);
  if (doc.is_discarded() || refused) return std::nullopt;
  return doc;
}

template <class R>
std::optional<R> decode_with(const records::Record<R>& record, std::string_view body) {
  auto doc = parse_answer(body);
  if (!doc) return std::nullopt;
  auto read = record.read(*doc);
  if (!read) return std::nullopt;
  return std::move(*read);
}

bool is_visible_ascii(std::string_view text) {
  // Besides tab, only 0x20 to 0x7e pass. Bytes with the high bit set fail whether char is signed
  // or not.
  return std::ranges::all_of(text, [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

const std::string* header_value(const HttpResponse& response, std::string_view name) {
  // The first header whose name matches, ignoring ASCII case, wins.
  for (const auto& [n, v] : response.headers)
    if (equal_ignoring_ascii_case(n, name)) return &v;
  return nullptr;
}

// Whether the answer's X-Video-Task-Id, when there is one, names this task.
bool names_task(const HttpResponse& response, std::string_view task_id) {
  const std::string* value = header_value(response, kTaskHeader);
  // A missing header is accepted; a present one must match the id exactly.
  return value == nullptr || (is_visible_ascii(*value) && *value == task_id);
}

HttpResult send_plain(const HttpRequest& request) { return http_send(request); }

}  // namespace

// The steps of send_video_request; a class so that it may hold the session's lock.
class VideoRequestSender {
 public:
  using Transport = std::function<HttpResult(const HttpRequest&)>;

  static Result<HttpResponse> send(const HttpRequest& request, AuthSession& auth, const CloudClient& client,
                                   std::string_view token, const Transport& transport) {
    // `used` keeps the token actually sent first, so that a renewal by another request can be
    // detected after the 401.
    std::string used;
    {
      std::lock_guard lock(auth.mutex_);
      // The lock is held only to copy the token and is released before the network send.
      used = auth.access_token_.value_or(std::string(token));
    }
    HttpResult first = transport(with_bearer(request, used));
    if (!first.ok()) return fail(video_error(kNetwork));
    // A non-401 answer, or a 401 with no usable refresh token, is returned as it is, so the caller
    // maps its status.
    if (first.response->status != 401 || !auth.refresh_token_ || auth.refresh_token_->empty())
      return std::move(*first.response);

    std::string retry_token;
    {
      std::lock_guard lock(auth.mutex_);
      // The lock is held across the renewal, so only one renewal runs at a time. Requests that got
      // a 401 meanwhile wait here, then see the changed token and reuse it.
      if (auth.access_token_ && *auth.access_token_ != used) {
        retry_token = *auth.access_token_;  // renewed by another request meanwhile
      } else {
        auto renewed = renew(*auth.refresh_token_, client);
        if (!renewed) return fail(std::move(renewed).error());
        // The subject is compared with `token` (the job's start token), not with `used`. A missing
        // subject on either side fails.
        const auto started_as = token_subject(token);
        const auto renewed_as = token_subject(*renewed);
        if (!started_as || !renewed_as || *started_as != *renewed_as)
          return fail(kOtherAccount, ErrorCode::InvalidToken);
        // The session is updated only after the account check, so a failed renewal leaves it
        // unchanged.
        auth.access_token_ = *renewed;
        retry_token = std::move(*renewed);
      }
    }
    // The resend runs outside the lock, and its answer is returned whatever its status, even
    // another 401.
    HttpResult second = transport(with_bearer(request, retry_token));
    if (!second.ok()) return fail(video_error(kNetwork));
    return std::move(*second.response);
  }

 private:
  static HttpRequest with_bearer(const HttpRequest& request, std::string_view token) {
    HttpRequest attempt = request;
    // The header is appended, so the prepared request must not carry its own Authorization.
    attempt.headers.emplace_back("Authorization", bearer_authorization(token));
    return attempt;
  }

  // The new access token, or the failure of the renewal.
  static Result<std::string> renew(const std::string& refresh_token, const CloudClient& client) {
    HttpRequest renewal;
    renewal.method = "POST";
    // The renewal goes through plain http_send rather than the transport, so streaming handlers
    // never see its body, and it carries no bearer.
    renewal.url = client.base() + "/auth/refresh";
    renewal.headers = {{"Content-Type", "application/json"}};
    renewal.body = Json{{"refresh_token", refresh_token}}.dump();
    renewal.timeout = kVideoRefreshTimeout;
    HttpResult answer = http_send(renewal);
    if (!answer.ok()) return fail(video_error(kNetwork));
    const HttpResponse& response = *answer.response;
    // A 401 here means the refresh token itself is refused.
    if (response.status == 401) return fail(kLoginOver, ErrorCode::InvalidToken);
    if (response.status >= 400)
      return fail(
          map_cloud_error(status_u16(response.status), response.body, kRenewFallback, ErrorCode::VideoProviderError));
    auto refreshed = decode_refreshed(response.body);
    if (!refreshed) return fail(video_error(kRenewUnreadable));
    spdlog::info("[{}] login renewed for a video job", kLog);
    return std::move(refreshed->access_token);
  }
};

std::optional<Started> decode_started(std::string_view body) { return decode_with(kStartedRecord, body); }
std::optional<TaskOut> decode_task_out(std::string_view body) { return decode_with(kTaskOutRecord, body); }
std::optional<Refreshed> decode_refreshed(std::string_view body) { return decode_with(kRefreshedRecord, body); }

bool is_video_task_id(std::string_view id) {
  // For example, "abc-1_X" passes, while "a/b", "a?b" or 129 characters fail. This keeps an id
  // from adding path segments or a query when it is put into a URL.
  return !id.empty() && id.size() <= kMaxTaskIdLength && std::ranges::all_of(id, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

VideoTaskPhase video_task_phase(std::string_view status) {
  if (status == "queued") return VideoTaskPhase::Queued;
  if (status == "completed") return VideoTaskPhase::Completed;
  if (status == "failed") return VideoTaskPhase::Failed;
  // Every other word, including "" or "running", counts as Generating.
  return VideoTaskPhase::Generating;
}

std::string new_video_request_id() { return Uuid::random_v4().str(); }

std::string video_submission_body(const VideoSubmission& submission) {
  OJson voices = OJson::array();
  for (const models::VoiceRef& ref : submission.voice_refs) voices.push_back(models::voice_ref_value(ref));
  OJson body = {
      {"client_request_id", submission.client_request_id},
      {"prompt", submission.prompt},
      {"reference_images", submission.reference_images},
      {"voice_refs", std::move(voices)},
      {"model", submission.model},
      {"resolution", submission.resolution},
      {"ratio", submission.ratio},
      {"duration", submission.duration},
      {"generate_audio", submission.generate_audio},
      {"project_id", submission.project_id ? OJson(*submission.project_id) : OJson(nullptr)},
  };
  // The replace handler turns invalid UTF-8 in any string into U+FFFD instead of throwing.
  return body.dump(-1, ' ', false, OJson::error_handler_t::replace);
}

Result<HttpRequest> prepare_video_request(const CloudClient& client, std::string_view method, std::string_view url_text,
                                          std::optional<std::string> json_body) {
  const auto url = parse_absolute_url(url_text);
  if (!url || (url->scheme != "http" && url->scheme != "https") || url->host.empty())
    return fail(video_error(kUnbuildable));
  HttpRequest request;
  request.method = std::string(method);
  request.url = url->serialized;
  request.timeout = client.timeout();
  if (json_body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = std::move(json_body);
  }
  return request;
}

Result<HttpResponse> send_video_request(const HttpRequest& request, AuthSession& auth, const CloudClient& client,
                                        std::string_view token) {
  // The same sender serves both overloads; only the transport differs.
  return VideoRequestSender::send(request, auth, client, token, send_plain);
}

Result<HttpResponse> send_video_request(const HttpRequest& request, AuthSession& auth, const CloudClient& client,
                                        std::string_view token, const HttpBodyHandlers& handlers) {
  // One handlers object serves the first attempt and any resend after renewal, so handlers must
  // reset their own state per head.
  return VideoRequestSender::send(request, auth, client, token, [&handlers](const HttpRequest& attempt) {
    return http_send_streamed(attempt, handlers);
  });
}

Result<TaskOut> read_task_status(std::string_view task_id, std::string_view body) {
  auto out = decode_task_out(body);
  if (!out) return fail(video_error(kBadAnswer));
  // The id must equal task_id byte for byte.
  if (out->id != task_id) return fail(video_error(kOtherTask));
  return std::move(*out);
}

Result<Started> submit_video_task(const std::string& base, AuthSession& auth, std::string_view token,
                                  const std::string& body) {
  const CloudClient client(base, kVideoSubmitTimeout);
  auto request = prepare_video_request(client, "POST", base + "/videos/generate", body);
  if (!request) return fail(std::move(request).error());
  auto answer = send_video_request(*request, auth, client, token);
  if (!answer && answer.error().code == ErrorCode::VideoProviderError)
    answer = send_video_request(*request, auth, client, token);  // the same client_request_id
  if (!answer) return fail(std::move(answer).error());
  if (answer->status >= 400)
    return fail(
        map_cloud_error(status_u16(answer->status), answer->body, kServiceFallback, ErrorCode::VideoProviderError));
  auto started = decode_started(answer->body);
  // The id is checked because it later goes into poll and download paths.
  if (!started || !is_video_task_id(started->id)) return fail(video_error(kBadAnswer));
  return std::move(*started);
}

Result<TaskOut> poll_video_task(const std::string& base, AuthSession& auth, std::string_view token,
                                std::string_view task_id) {
  const CloudClient client(base, kVideoPollTimeout);
  // task_id goes into the path as it is, so callers pass one that passed is_video_task_id.
  auto request = prepare_video_request(client, "GET", fmt::format("{}/videos/task/{}", base, task_id));
  if (!request) return fail(std::move(request).error());
  auto answer = send_video_request(*request, auth, client, token);
  if (!answer) return fail(std::move(answer).error());
  if (answer->status >= 400)
    return fail(
        map_cloud_error(status_u16(answer->status), answer->body, kServiceFallback, ErrorCode::VideoProviderError));
  return read_task_status(task_id, answer->body);
}

namespace {

// The file a download is being written to: hidden beside its final name until complete, removed
// on every way out unless kept.
class PartialVideo {
 public:
  PartialVideo() = default;
  PartialVideo(const PartialVideo&) = delete;
  PartialVideo& operator=(const PartialVideo&) = delete;
  ~PartialVideo() { discard(); }

  // Opens a new temporary file for `final_path`; the errno of a failure.
  int open(const std::filesystem::path& final_path) {
    // Any earlier file is removed first, so a second attempt does not leave the first temporary
    // file behind.
    discard();
    std::string pattern =
        (final_path.parent_path() / ("." + final_path.filename().string() + ".download-XXXXXX")).string();
    fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd_ < 0) return errno;
    // The path is recorded only on success, so discard never unlinks the unfilled pattern.
    path_ = std::move(pattern);
    buffer_.reserve(kWriteBuffer);
    return 0;
  }
  bool is_open() const { return fd_ >= 0; }

  // Takes the bytes; false once a write failed (error() says why).
  bool append(std::string_view bytes) {
    // The first 8 bytes are gathered across calls. For example, chunks of 3 and then 10 bytes add
    // 3 and then 5.
    if (head_.size() < 8) head_.append(bytes.substr(0, 8 - head_.size()));
    // size_ counts every byte taken, including those still buffered.
    size_ += bytes.size();
    // For example, with 1000 bytes buffered, 500 more stay in memory. Once the total would reach 1
    // MiB, the buffer is flushed, and a chunk of 1 MiB or more is written directly rather than
    // buffered.
    if (buffer_.size() + bytes.size() < kWriteBuffer) {
      buffer_.append(bytes);
      return true;
    }
    if (!flush()) return false;
    if (bytes.size() >= kWriteBuffer) return write_all(bytes);
    buffer_.append(bytes);
    return true;
  }
  // Whether what has arrived so far can still be an MP4 file: its bytes 4 to 8 read "ftyp".
  bool may_be_mp4() const { return head_.size() < 8 || head_.substr(4, 4) == "ftyp"; }
  // Unlike may_be_mp4, this needs all 8 bytes, so an empty or 5-byte body fails.
  bool is_mp4() const { return head_.size() == 8 && head_.substr(4, 4) == "ftyp"; }
  std::uint64_t size() const { return size_; }
  int error() const { return error_; }

  // Writes what is buffered, closes the file and gives it its final name; the errno of a failure.
  int keep_as(const std::filesystem::path& final_path) {
    // Flushing before close makes the buffered tail reach the file.
    if (!flush()) return error_;
    // fd_ is cleared before close so discard never closes it again.
    const int fd = std::exchange(fd_, -1);
    // An EINTR from close is taken as closed.
    if (::close(fd) != 0 && errno != EINTR) return errno;
    if (::rename(path_.c_str(), final_path.c_str()) != 0) return errno;
    // The path is cleared only after the rename, so a failed rename leaves the temporary file for
    // discard to unlink, and a kept file is never unlinked.
    path_.clear();
    return 0;
  }

  void discard() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
  }

 private:
  bool flush() {
    if (buffer_.empty()) return true;
    const bool written = write_all(buffer_);
    // The buffer is dropped even when the write fails; error_ keeps the failure, so later writes
    // refuse.
    buffer_.clear();
    return written;
  }
  bool write_all(std::string_view bytes) {
    if (error_ != 0) return false;
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      // An interrupted write is retried. A zero-byte write is recorded as EIO so the loop cannot
      // spin.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error_ = n < 0 ? errno : EIO;
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  int fd_ = -1;
  std::string path_;
  std::string buffer_;
  std::string head_;
  std::uint64_t size_ = 0;
  int error_ = 0;
};

// The folder, made private when missing; the errno of a failure.
int ensure_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  // An existing directory keeps its permissions.
  if (std::filesystem::is_directory(folder, ec)) return 0;
  std::filesystem::create_directories(folder, ec);
  if (ec) return ec.value();
  // owner_all is applied to the last folder only, and a failure here does not fail the call.
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
  return 0;
}

AppError save_failed(int error) {
  // The errno is shown as its system message text, and the result carries ErrorCode::Error, not
  // video_provider_error.
  return AppError::with_code(fmt::format(kSaveFailed, std::system_category().message(error)), ErrorCode::Error);
}

}  // namespace

Result<StoredVideo> download_task_video(const std::string& base, AuthSession& auth, std::string_view token,
                                        std::string_view task_id, const std::filesystem::path& folder,
                                        std::string_view file_name, const std::optional<AppError>& not_video_error) {
  const std::filesystem::path final_path = folder / std::string(file_name);
  const CloudClient client(base, kVideoDownloadTimeout);
  auto request = prepare_video_request(client, "GET", fmt::format("{}/videos/task/{}/file", base, task_id));
  if (!request) return fail(std::move(request).error());
  // Past the bound (or announced so) the transfer ends there and the file goes with it.
  request->max_body = kVideoDownloadLimit;

  // Per attempt: what on_head decided, the body of a failed answer, the file of a good one.
  enum class Take { Nothing, ErrorBody, File };
  // These are reset in each on_head, since a 401 attempt and its resend share one set of handlers.
  Take take = Take::Nothing;
  std::string error_body;
  PartialVideo partial;
  int open_error = 0;
  bool not_video = false;

  HttpBodyHandlers handlers;
  handlers.on_head = [&](const HttpResponse& head) {
    take = Take::Nothing;
    error_body.clear();
    // A file opened by an earlier attempt is removed before this attempt decides anything.
    partial.discard();
    open_error = 0;
    not_video = false;
    if (!names_task(head, task_id)) return HttpBodyRoute::Stop;  // judged before the status
    // A 401 before a renewal also lands here; the resend's head resets this choice.
    if (head.status >= 400) {
      take = Take::ErrorBody;
      return HttpBodyRoute::Stream;
    }
    // The folder is ensured first. `e` keeps whichever errno came first.
    if (int e = ensure_folder(folder); e != 0 || (e = partial.open(final_path)) != 0) {
      open_error = e;
      return HttpBodyRoute::Stop;
    }
    take = Take::File;
    return HttpBodyRoute::Stream;
  };
  handlers.on_body = [&](std::string_view bytes) {
    if (take == Take::ErrorBody) {
      // The min keeps the subtraction from going below zero. For example, with 65000 bytes held
      // and 2000 arriving, 536 are taken, and false stops reading at 64 KiB.
      error_body.append(bytes.substr(0, kErrorBodyLimit - std::min(kErrorBodyLimit, error_body.size())));
      return error_body.size() < kErrorBodyLimit;
    }
    // A write failure stops the transfer; the reason stays in partial.error().
    if (!partial.append(bytes)) return false;
    if (!partial.may_be_mp4()) {
      not_video = true;  // an error page or other bytes under a good status: read no further
      return false;
    }
    return true;
  };

  // A body that is no MP4 file, under a good status: the caller's own step would have failed on it.
  const auto refuse_not_video = [&] {
    spdlog::warn("[{}] task {}: the downloaded body ({} bytes) is no MP4 file", kLog, task_id, partial.size());
    partial.discard();
    return fail(not_video_error ? *not_video_error : video_error(kDownloadLost));
  };
  auto answer = send_video_request(*request, auth, client, token, handlers);
  if (!answer) {
    // Reading stopped at the first bytes that are no MP4 file.
    if (take == Take::File && not_video) return refuse_not_video();
    // The head of a good answer came, then the transfer broke off.
    if (take == Take::File) return fail(video_error(kDownloadLost));
    return fail(std::move(answer).error());
  }
  // The returned answer is the last attempt's. Its header is checked again, so a head stopped for
  // naming another task reports that task mismatch here.
  if (!names_task(*answer, task_id)) return fail(video_error(kDownloadOtherTask));
  if (answer->status >= 400)
    return fail(
        map_cloud_error(status_u16(answer->status), error_body, kDownloadFallback, ErrorCode::VideoProviderError));
  // open_error is set only under a good status and a matching header, hence this is checked after
  // them.
  if (open_error != 0) return fail(save_failed(open_error));
  // A good answer whose head never chose a file has no body to keep.
  if (take != Take::File) return fail(video_error(kDownloadLost));
  if (partial.error() != 0) return fail(save_failed(partial.error()));
  // is_mp4 also catches a body that ended before 8 bytes, including an empty one.
  if (not_video || !partial.is_mp4()) return refuse_not_video();
  // The size is read before keep_as. On any failure below, the PartialVideo destructor unlinks the
  // temporary file.
  const std::uint64_t bytes = partial.size();
  if (int e = partial.keep_as(final_path); e != 0) return fail(save_failed(e));
  return StoredVideo{final_path, bytes};
}

}  // namespace drawlark
