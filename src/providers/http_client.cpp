/*
 * Sends HTTP requests through libcurl's easy interface in three ways. http_send keeps the whole
 * answer in memory. http_send_streamed hands the head and then the body to the caller's handlers.
 * http_download writes the body into a hidden temporary file beside the destination and renames it
 * into place. The first two share configure_send, on_header and a Watch: its transfer-info
 * callback ends the exchange on the program's stop request or a stalled body, and its byte count
 * bounds the body. Each call builds its own handle and state on its stack and passes them to the
 * callbacks as user pointers, so they live through curl_easy_perform. multipart_form builds a form
 * body to send with them.
 */
#include "providers/http_client.h"

#include <fcntl.h>
#include <unistd.h>

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <random>
#include <utility>

#include <curl/curl.h>
#include <fmt/format.h>

#include "base/process_stop.h"

namespace drawlark {

namespace {

using Clock = std::chrono::steady_clock;

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// How one exchange of http_send or http_send_streamed is watched while libcurl runs it: the kept
// body's bound, the drip rule once the head has come, and the program's stop request.
struct Watch {
  CURL* curl = nullptr;
  std::size_t max_body = 0;
  std::chrono::milliseconds stall_timeout{0};
  std::stop_token stop;
  // These flags record which check ended the transfer, since libcurl itself only reports a write
  // or callback abort. failure() reads them after curl_easy_perform returns.
  bool over = false;
  bool stalled = false;
  bool stopped = false;
  bool head_seen = false;
  // The current stall window: when it opened, and how many body bytes had arrived by then.
  Clock::time_point window_start{};
  curl_off_t window_bytes = 0;
  std::size_t taken = 0;  // of the body, kept or streamed

  // Counts `n` more bytes of the body unless that would pass the bound; false then (not counted).
  bool take(std::size_t n) {
    // The bound is compared with the room left, so taken + n cannot overflow; min keeps that room
    // at zero once taken reaches the bound. With max_body 100 and taken 90, n = 20 is more than
    // the room of 10, so over is set and nothing is counted.
    if (n > max_body - std::min(max_body, taken)) {
      over = true;
      return false;
    }
    taken += n;
    return true;
  }

  // Appends to `kept` unless that would pass the bound; false then (nothing appended).
  bool keep(std::string& kept, const char* data, std::size_t n) {
    if (!take(n)) return false;
    kept.append(data, n);
    return true;
  }

  HttpFailure failure(CURLcode rc) const {
    // One abort can leave several causes set, so a stop wins over a size overflow, which wins over
    // a stall. Otherwise only libcurl's own time-out is TimedOut, and every other code is NotSent
    // with libcurl's text.
    if (stopped) return {HttpFailureKind::Stopped, "the program is stopping"};
    if (over || rc == CURLE_FILESIZE_EXCEEDED)
      return {HttpFailureKind::TooLarge, fmt::format("the answer is longer than {} bytes", max_body)};
    if (stalled) return {HttpFailureKind::TimedOut, "the answer's body stalled"};
    return {rc == CURLE_OPERATION_TIMEDOUT ? HttpFailureKind::TimedOut : HttpFailureKind::NotSent,
            curl_easy_strerror(rc)};
  }
};

// Called by libcurl at least about once a second, also while nothing arrives.
int on_watch_tick(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t) {
  // A non-zero return from this callback makes libcurl abort the transfer.
  auto* w = static_cast<Watch*>(user);
  if (w->stop.stop_requested()) {
    w->stopped = true;
    return 1;
  }
  // A stall_timeout of zero or less turns the stall rule off; only the stop request is checked.
  if (w->stall_timeout.count() <= 0) return 0;
  const auto now = Clock::now();
  if (!w->head_seen) {
    long status = 0;
    curl_easy_getinfo(w->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200) return 0;  // no final answer yet: only the whole exchange's time-out applies
    // The first tick that sees a final status opens the first window at the bytes already
    // received, so time spent waiting for the head never counts as a stall.
    w->head_seen = true;
    w->window_start = now;
    w->window_bytes = dlnow;
    return 0;
  }
  // Each window is judged only after a whole stall_timeout has passed. With 10 s and a window
  // opened at 5000 bytes, dlnow must reach 5000 + kStallBytes by then, or the exchange ends as
  // stalled; otherwise a new window opens at now.
  if (now - w->window_start < w->stall_timeout) return 0;
  if (dlnow - w->window_bytes < static_cast<curl_off_t>(kStallBytes)) {
    w->stalled = true;
    return 1;
  }
  w->window_start = now;
  w->window_bytes = dlnow;
  return 0;
}

void start_watch(CURL* c, const HttpRequest& request, Watch& watch) {
  watch.curl = c;
  watch.max_body = request.max_body;
  watch.stall_timeout = request.stall_timeout;
  watch.stop = process_stop_token();
  // libcurl calls the transfer-info callback only while NOPROGRESS is off.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_watch_tick);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &watch);
}

struct Kept {
  Watch* watch;
  std::string* body;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* k = static_cast<Kept*>(user);
  // Any return other than size * count makes libcurl end the transfer with a write error.
  // Watch::failure then reports it as TooLarge, because keep set over.
  return k->watch->keep(*k->body, data, size * count) ? size * count : 0;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  std::string_view line(data, size * count);
  auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(user);
  if (line.starts_with("HTTP/")) headers->clear();  // a new answer (after a redirect or 100-continue)
  auto colon = line.find(':');
  // Lines without a colon, such as the status line and the blank line, are dropped. The name is
  // kept as sent; the value is trimmed of leading blanks and of the trailing line end and spaces.
  if (colon != std::string_view::npos) {
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
      value.remove_suffix(1);
    headers->emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  // Returning the full count keeps libcurl going; any other value would abort the transfer.
  return size * count;
}

bool has_line_break(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// The header lines for libcurl; the failure text when one cannot be sent.
std::optional<std::string> header_list(const std::vector<std::pair<std::string, std::string>>& headers,
                                       HeaderList& list) {
  for (const auto& [name, value] : headers) {
    // A value with a line break would smuggle another header: refuse the request instead.
    if (has_line_break(name) || has_line_break(value)) return "invalid header value";
    std::string line = name + ": " + value;
    // curl_slist_append returns the list's head, or null with the old list left whole. Releasing
    // before reset hands that head back to the same unique_ptr without freeing it in between.
    curl_slist* appended = curl_slist_append(list.get(), line.c_str());
    if (!appended) return "out of memory";
    (void)list.release();
    list.reset(appended);
  }
  return std::nullopt;
}

std::string system_text(int error) { return std::strerror(error); }

// The state of one download while libcurl runs it.
struct DownloadState {
  const HttpDownloadRequest* request = nullptr;
  CURL* curl = nullptr;
  int fd = -1;
  std::uint64_t received = 0;
  // These four fields tell http_download why the body callback returned 0.
  bool status_refused = false;
  bool over = false;
  bool cancelled = false;
  int write_error = 0;
  std::chrono::steady_clock::time_point last_report{};

  // Returns the announced Content-Length, or none when the answer has none (libcurl reports -1).
  std::optional<std::uint64_t> total() const {
    curl_off_t length = -1;
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length < 0)
      return std::nullopt;
    return static_cast<std::uint64_t>(length);
  }
  std::stop_token stop;
  // Stamps the time, so the tick callback waits a second before reporting again. It turns a stop
  // request, or a false return from the progress callback, into cancelled, which then stays set.
  bool report() {
    last_report = std::chrono::steady_clock::now();
    if (stop.stop_requested()) cancelled = true;
    if (!cancelled && request->progress && !request->progress(received, total())) cancelled = true;
    return !cancelled;
  }
};

size_t on_download_body(char* data, size_t size, size_t count, void* user) {
  auto* d = static_cast<DownloadState*>(user);
  const size_t n = size * count;
  // The status is checked on the first body chunk only, so an error page is refused before any of
  // it reaches the file.
  if (d->received == 0) {
    long status = 0;
    curl_easy_getinfo(d->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {
      d->status_refused = true;
      return 0;  // aborts the transfer: an error page is no download
    }
  }
  // received never passes max_bytes, so the subtraction cannot wrap. With max_bytes 1000 and
  // received 900, a chunk of 200 sets over and none of it is written.
  if (d->request->max_bytes && n > *d->request->max_bytes - d->received) {
    d->over = true;
    return 0;
  }
  // ::write may write less than asked; the loop writes the rest and retries after EINTR. A write
  // of zero bytes counts as EIO, so the loop cannot spin.
  for (size_t done = 0; done < n;) {
    const ssize_t w = ::write(d->fd, data + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      d->write_error = w < 0 ? errno : EIO;
      return 0;
    }
    done += static_cast<size_t>(w);
  }
  d->received += n;
  // Progress is reported after every written chunk, whatever the time since the last report.
  return d->report() ? n : 0;
}

int on_download_tick(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* d = static_cast<DownloadState*>(user);
  if (d->stop.stop_requested()) {
    d->cancelled = true;
    return 1;
  }
  // While no body arrives, the tick still reports at most once a second, so the caller sees
  // progress and can cancel.
  if (!d->request->progress || std::chrono::steady_clock::now() - d->last_report < std::chrono::seconds(1)) return 0;
  return d->report() ? 0 : 1;
}

// The options of a request sent by http_send and http_send_streamed: method, URL, body, headers,
// time-out; no redirects.
void configure_send(CURL* c, const HttpRequest& request, curl_slist* headers) {
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  // Only http and https URLs are accepted.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  // A HEAD answer has no body; without NOBODY, libcurl would wait for the body its Content-Length
  // announces.
  if (request.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  if (request.body) {
    // POSTFIELDS keeps a pointer rather than a copy, so request.body must outlive
    // curl_easy_perform, which holds while the caller's request is borrowed. The explicit size
    // lets the body contain NUL bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  }
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  // A zero timeout leaves libcurl with no overall limit.
  if (request.timeout.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
}

// The state of one streamed exchange while libcurl runs it.
struct StreamState {
  const HttpBodyHandlers* handlers = nullptr;
  CURL* curl = nullptr;
  HttpResponse response;
  bool head_done = false;
  HttpBodyRoute route = HttpBodyRoute::Keep;
  // Set when the caller's handlers chose the end; http_send_streamed then returns the answer
  // instead of a failure.
  bool ended_by_handler = false;
  Watch watch;

  // At the blank line after a header block: the head of the final answer goes to on_head.
  bool finish_head() {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) return true;  // an interim answer; the final one follows
    response.status = status;
    head_done = true;
    // Without an on_head handler the body is kept.
    route = handlers->on_head ? handlers->on_head(response) : HttpBodyRoute::Keep;
    if (route == HttpBodyRoute::Stop) {
      ended_by_handler = true;
      return false;
    }
    // Example: Content-Length 5000 with max_body 4096 sets over, and false makes the header
    // callback return 0. libcurl aborts, and failure() reports TooLarge before any body byte is
    // read.
    return !announced_too_long();
  }

  // A body announced as longer than its bound is not read at all.
  bool announced_too_long() {
    for (const auto& [name, value] : response.headers) {
      if (name.size() != 14 || strncasecmp(name.c_str(), "content-length", 14) != 0) continue;
      std::uint64_t length = 0;
      const std::errc error = std::from_chars(value.data(), value.data() + value.size(), length).ec;
      // A number too large for 64 bits counts as too long. A value that does not start with a
      // number is ignored.
      if (error == std::errc::result_out_of_range || (error == std::errc() && length > watch.max_body)) {
        watch.over = true;
        return true;
      }
    }
    return false;
  }
};

size_t on_stream_header(char* data, size_t size, size_t count, void* user) {
  auto* s = static_cast<StreamState*>(user);
  const size_t n = size * count;
  if (s->head_done) return n;  // trailers of a chunked body
  const std::string_view line(data, n);
  // A blank line closes a header block. For an interim 1xx block, finish_head just returns true,
  // and the next status line clears the gathered headers in on_header.
  if (line == "\r\n" || line == "\n") return s->finish_head() ? n : 0;
  return on_header(data, size, count, &s->response.headers);
}

size_t on_stream_body(char* data, size_t size, size_t count, void* user) {
  auto* s = static_cast<StreamState*>(user);
  const size_t n = size * count;
  // A body chunk that comes before any blank line closes the head first.
  if (!s->head_done && !s->finish_head()) return 0;
  if (s->route == HttpBodyRoute::Keep) return s->watch.keep(s->response.body, data, n) ? n : 0;
  // Bodies on other routes count against the same bound. A missing on_body, or one that returns
  // false, ends the exchange as the handler's choice.
  if (!s->watch.take(n)) return 0;
  if (s->handlers->on_body && s->handlers->on_body(std::string_view(data, n))) return n;
  s->ended_by_handler = true;
  return 0;
}

// The handle and header list of one request, or why they could not be made.
std::optional<HttpFailure> open_send(const HttpRequest& request, std::unique_ptr<CURL, CurlDeleter>& curl,
                                     HeaderList& headers) {
  curl.reset(curl_easy_init());
  if (!curl) return HttpFailure{HttpFailureKind::NotSent, "the HTTP client could not be created"};
  if (auto refused = header_list(request.headers, headers))
    return HttpFailure{HttpFailureKind::NotSent, std::move(*refused)};
  return std::nullopt;
}

}  // namespace

namespace {

// Percent-encodes ", CR and LF so that a name can neither end its quoted string nor start a new
// header line: a"b becomes "a%22b".
std::string quoted_form_name(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"')
      out += "%22";
    else if (c == '\r')
      out += "%0D";
    else if (c == '\n')
      out += "%0A";
    else
      out += c;
  }
  return out + "\"";
}

std::string random_boundary() {
  static constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::random_device device;
  // sizeof counts the terminating NUL, so sizeof kAlphabet - 2 is 61, the index of the last of the
  // 62 characters.
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kAlphabet - 2);
  std::string boundary = "----drawlark";
  for (int i = 0; i < 24; ++i) boundary += kAlphabet[pick(device)];
  return boundary;
}

}  // namespace

HttpFormBody multipart_form(const std::vector<HttpFormPart>& parts) {
  std::string boundary;
  // A boundary that appears inside a part's data would end that part early, so new ones are drawn
  // until no part contains the boundary.
  do {
    boundary = random_boundary();
  } while (
      std::ranges::any_of(parts, [&](const HttpFormPart& p) { return p.data.find(boundary) != std::string::npos; }));
  HttpFormBody out{"multipart/form-data; boundary=" + boundary, {}};
  for (const HttpFormPart& part : parts) {
    // Each part is its delimiter line, Content-Disposition, an optional Content-Type, a blank
    // line, then its data and CRLF. The closing delimiter adds "--".
    out.body += "--" + boundary + "\r\nContent-Disposition: form-data; name=" + quoted_form_name(part.name);
    if (part.file_name) out.body += "; filename=" + quoted_form_name(*part.file_name);
    out.body += "\r\n";
    if (part.content_type) out.body += "Content-Type: " + *part.content_type + "\r\n";
    out.body += "\r\n";
    out.body += part.data;
    out.body += "\r\n";
  }
  out.body += "--" + boundary + "--\r\n";
  return out;
}

HttpResult http_send_streamed(const HttpRequest& request, const HttpBodyHandlers& handlers) {
  HttpResult result;
  std::unique_ptr<CURL, CurlDeleter> curl;
  HeaderList headers;
  if (auto refused = open_send(request, curl, headers)) {
    result.failure = std::move(*refused);
    return result;
  }
  StreamState state;
  state.handlers = &handlers;
  state.curl = curl.get();
  CURL* c = curl.get();
  configure_send(c, request, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_stream_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &state);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_stream_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &state);
  start_watch(c, request, state.watch);
  const CURLcode rc = curl_easy_perform(c);
  // An end chosen by a handler (on_head answering Stop, or on_body refusing) returns the head and
  // body gathered so far, with no failure.
  if (rc != CURLE_OK && !state.ended_by_handler) {
    result.failure = state.watch.failure(rc);
    return result;
  }
  // An answer without a body and without a blank line seen (HTTP/0.9 style) still has a head.
  if (!state.head_done && !state.ended_by_handler) state.finish_head();
  result.response = std::move(state.response);
  return result;
}

HttpResult http_send(const HttpRequest& request) {
  HttpResult result;
  std::unique_ptr<CURL, CurlDeleter> curl;
  HeaderList headers;
  if (auto refused = open_send(request, curl, headers)) {
    result.failure = std::move(*refused);
    return result;
  }
  HttpResponse response;
  CURL* c = curl.get();
  configure_send(c, request, headers.get());
  Watch watch;
  Kept kept{&watch, &response.body};
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &kept);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &response.headers);
  // An announced length past the bound ends the transfer before its body (0 would mean no bound).
  if (request.max_body > 0) curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body));
  start_watch(c, request, watch);
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    result.failure = watch.failure(rc);
    return result;
  }
  // The status is read only after a transfer that succeeded.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  result.response = std::move(response);
  return result;
}

HttpDownloadResult http_download(const HttpDownloadRequest& request) {
  HttpDownloadResult result;
  auto failed = [&](HttpDownloadFailureKind kind, std::string text = {}) {
    result.failure = HttpDownloadFailure{kind, std::move(text)};
    return result;
  };
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return failed(HttpDownloadFailureKind::NotSent, "the HTTP client could not be created");
  HeaderList headers;
  if (auto refused = header_list(request.headers, headers))
    return failed(HttpDownloadFailureKind::NotSent, std::move(*refused));

  const std::filesystem::path folder =
      request.destination.has_parent_path() ? request.destination.parent_path() : std::filesystem::path(".");
  // The temporary file sits in the destination's folder, so the final rename stays within one file
  // system. The leading dot hides it. mkostemp fills in XXXXXX and opens the file with O_CLOEXEC.
  std::string temp = (folder / ("." + request.destination.filename().string() + ".download-XXXXXX")).string();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0)
    return failed(HttpDownloadFailureKind::FileError,
                  "cannot write beside " + request.destination.string() + ": " + system_text(errno));
  // Whatever ends the download early takes the partial file with it.
  struct PartialFile {
    int fd;
    std::string path;
    bool kept = false;
    // Runs on every early return, so a failed or cancelled download leaves no temporary file
    // behind.
    ~PartialFile() {
      if (fd >= 0) ::close(fd);
      if (!kept) ::unlink(path.c_str());
    }
  } partial{fd, temp};

  DownloadState state;
  state.request = &request;
  state.curl = curl.get();
  state.fd = fd;
  state.stop = process_stop_token();
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Redirects are followed only when asked for, at most five times, and only to https.
  if (request.follow_redirects) {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  }
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (request.connect_timeout.count() > 0)
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  if (request.stall_timeout.count() > 0) {
    // libcurl ends the transfer as timed out when less than one byte a second arrives for
    // stall_timeout's count in seconds.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stall_timeout.count()));
  }
  if (request.timeout.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  // An announced length past the bound ends the transfer before its body (0 would mean no bound).
  if (request.max_bytes && *request.max_bytes > 0)
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(*request.max_bytes));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_download_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &state);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_download_tick);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &state);
  state.last_report = std::chrono::steady_clock::now();

  const CURLcode rc = curl_easy_perform(c);
  // The status and byte count are read on every path, so a failure still carries them.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &result.status);
  result.bytes = state.received;
  const bool status_ok = result.status >= 200 && result.status <= 299;
  if (state.cancelled) return failed(HttpDownloadFailureKind::Cancelled);
  // When an error page announces a length over max_bytes, libcurl stops before the body callback
  // can refuse its status, so that case is reported as Status rather than TooLarge.
  if (state.status_refused || (result.status >= 400 && rc == CURLE_FILESIZE_EXCEEDED))
    return failed(HttpDownloadFailureKind::Status);
  if (state.over || rc == CURLE_FILESIZE_EXCEEDED) return failed(HttpDownloadFailureKind::TooLarge);
  if (state.write_error)
    return failed(HttpDownloadFailureKind::FileError,
                  "cannot write " + request.destination.string() + ": " + system_text(state.write_error));
  if (rc != CURLE_OK)
    return failed(rc == CURLE_OPERATION_TIMEDOUT ? HttpDownloadFailureKind::TimedOut : HttpDownloadFailureKind::NotSent,
                  curl_easy_strerror(rc));
  // A non-2xx answer without a body never reaches on_download_body, so its status is checked again
  // here.
  if (!status_ok) return failed(HttpDownloadFailureKind::Status);

  // The descriptor is taken out of PartialFile so it is not closed twice. fsync runs before the
  // rename so the data is on disk under the final name, and a close error is kept only when fsync
  // succeeded.
  const int closing = std::exchange(partial.fd, -1);
  int flush_error = ::fsync(closing) != 0 ? errno : 0;
  if (::close(closing) != 0 && flush_error == 0) flush_error = errno;
  if (flush_error != 0)
    return failed(HttpDownloadFailureKind::FileError,
                  "cannot write " + request.destination.string() + ": " + system_text(flush_error));
  if (::rename(temp.c_str(), request.destination.c_str()) != 0)
    return failed(HttpDownloadFailureKind::FileError,
                  "cannot put " + request.destination.string() + " in place: " + system_text(errno));
  // The temporary name no longer exists after the rename, so PartialFile must not unlink it.
  partial.kept = true;
  // Make the rename itself durable.
  if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return result;
}

}  // namespace drawlark
