// One small RAII HTTP client over libcurl for the cloud service and downloads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace drawlark {

// The most an answer's body may hold: a JSON answer, and a picture answer (the largest picture a
// decoder here opens, 8192 pixels square, as an ordinary PNG or JPEG file, with room to spare; the
// largest generated picture, 2848 x 1600, even as an uncompressed 16-bit RGBA PNG is under 35 MiB).
inline constexpr std::size_t kJsonAnswerLimit = 4 * 1024 * 1024;
inline constexpr std::size_t kPictureAnswerLimit = 40 * 1024 * 1024;
// Once an answer's head has come, its body must bring at least this many bytes in every
// HttpRequest::stall_timeout, or the transfer ends as timed out.
inline constexpr std::size_t kStallBytes = 1024;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  std::chrono::milliseconds timeout{0};  // the whole exchange, connect to last byte; 0: none
  // A body, kept or streamed (HttpBodyRoute::Keep or Stream), past this many bytes, or announced
  // as longer, ends the transfer there with HttpFailureKind::TooLarge, nothing more read or handed on.
  std::size_t max_body = kJsonAnswerLimit;
  // After the head: fewer than kStallBytes of body within this long is a dripping answer, ended as
  // TimedOut. The wait for the head itself is bounded by `timeout` alone (a service may think long).
  std::chrono::milliseconds stall_timeout{std::chrono::seconds(10)};
};

struct HttpResponse {
  long status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
};

enum class HttpFailureKind {
  NotSent,   // no connection, TLS failure, refused request (bad URL or header value)
  TimedOut,  // the time-out ran out before the whole answer arrived, or the body dripped
  TooLarge,  // the body passed HttpRequest::max_body
  Stopped,   // the program is shutting down (process_stop_token())
};

struct HttpFailure {
  HttpFailureKind kind;
  std::string text;
};

struct HttpResult {
  std::optional<HttpResponse> response;
  std::optional<HttpFailure> failure;
  bool ok() const { return response.has_value(); }
};

// One part of a multipart/form-data body: a text field, or a file when file_name is set.
struct HttpFormPart {
  std::string name;
  std::string data;
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;  // written only when set
};

// A whole multipart/form-data body and the Content-Type header value that names its boundary.
struct HttpFormBody {
  std::string content_type;
  std::string body;
};

// The parts in order, separated by a random boundary that occurs in none of them. Names and file
// names are written between double quotes with '"', CR and LF percent-encoded.
HttpFormBody multipart_form(const std::vector<HttpFormPart>& parts);

// Sends the request and reads the whole answer, at most request.max_body bytes of it. Never throws. Only http and https
// URLs are used.
HttpResult http_send(const HttpRequest& request);

// What becomes of an answer's body, decided once its status line and headers have arrived.
enum class HttpBodyRoute {
  Keep,    // read into HttpResponse::body, as http_send does
  Stream,  // handed to on_body piece by piece; HttpResponse::body stays empty
  Stop,    // not read at all: the transfer ends with the head alone
};

struct HttpBodyHandlers {
  // Called once, with the final answer's status and headers (never for a 1xx answer).
  std::function<HttpBodyRoute(const HttpResponse& head)> on_head;
  // For Stream: the body's bytes in order. Returning false ends the transfer there.
  std::function<bool(std::string_view bytes)> on_body;
};

// Sends the request like http_send, but lets on_head choose per answer whether its body is kept,
// streamed or left unread. An answer the handlers ended early (Stop, or on_body returning false)
// gives its head as the response, without a failure; a transport failure after on_head gives the
// failure (the handlers saw the head), as does a streamed body past request.max_body. Never throws.
HttpResult http_send_streamed(const HttpRequest& request, const HttpBodyHandlers& handlers);

// A GET whose body goes to a file rather than into memory.
struct HttpDownloadRequest {
  std::string url;
  // The body is written to a hidden temporary file in this file's folder, flushed to disk and
  // renamed over it once whole: an existing file there is replaced only by a complete download.
  std::filesystem::path destination;
  std::vector<std::pair<std::string, std::string>> headers;
  // Refused as soon as the announced length or the bytes received pass it.
  std::optional<std::uint64_t> max_bytes;
  bool follow_redirects = false;                 // up to five, to https addresses only
  std::chrono::milliseconds connect_timeout{0};  // 0: libcurl's default
  std::chrono::seconds stall_timeout{0};         // ended after this long under one byte a second; 0: never
  std::chrono::milliseconds timeout{0};          // the whole exchange; 0: none
  // Called as the body arrives, and about once a second while none does, with the bytes received
  // so far and the announced length when there is one. Returning false cancels the download.
  std::function<bool(std::uint64_t received, std::optional<std::uint64_t> total)> progress;
};

enum class HttpDownloadFailureKind {
  NotSent,    // no connection, TLS failure, broken transfer, bad URL
  TimedOut,   // the time-out or the stall limit ran out
  Status,     // answered with a status other than 2xx (its body is not kept)
  TooLarge,   // past max_bytes
  Cancelled,  // the progress callback returned false, or the program is stopping
  FileError,  // the file could not be written, flushed or renamed
};

struct HttpDownloadFailure {
  HttpDownloadFailureKind kind;
  std::string text;  // libcurl's or the system's description; empty for Status, TooLarge, Cancelled
};

struct HttpDownloadResult {
  long status = 0;          // the final answer's status; 0 when none came
  std::uint64_t bytes = 0;  // the body's length
  std::optional<HttpDownloadFailure> failure;
  bool ok() const { return !failure.has_value(); }
};

// Downloads url to request.destination. Never throws. On any failure neither the destination
// (left as it was) nor the temporary file holds a partial body.
HttpDownloadResult http_download(const HttpDownloadRequest& request);

}  // namespace drawlark
