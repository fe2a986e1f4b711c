// The HTTP edge of the hosts' loopback servers. Each connection's requests are read here before the
// HTTP library sees them: every request gets an overall deadline for its head and body, a body over
// the limit is refused at once (413) without reading the rest, and a Range header reaches the
// handlers exactly as it was sent (the library would judge it itself and answer 416 before any
// handler, the key and Host checks included, could run).
//
// Request heads are read by one thread for all connections, never by a thread of each: a connection
// gets a thread of the server only once a whole head has arrived and passed the server's head check
// (the key, say), and it gives the thread back after the answer, while it waits for its next
// request. A head must be whole within a few seconds of its first byte, and connections that have not
// yet had a head let through are bounded in number (the oldest goes first), so clients that send
// nothing, or a byte now and then, hold neither the server's threads nor all of its descriptors.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace drawlark {

// The largest body a request may carry. The largest legitimate one is the upload of a 10 MiB
// picture sent as a JSON list of numbers: at most 4 bytes for each byte ("255,"), so 40 MiB, plus
// 1 MiB for the rest of the body (the other arguments, brackets, chunk framing).
inline constexpr std::size_t kMaxRequestBody = std::size_t{10} * 1024 * 1024 * 4 + std::size_t{1024} * 1024;
// The request line and the headers together.
inline constexpr std::size_t kMaxRequestHead = 64 * 1024;
// A request's head and body must have arrived within this time of its first byte.
inline constexpr std::chrono::milliseconds kRequestDeadline{std::chrono::seconds(30)};
// A request's head alone must have arrived within this time of its first byte (or the request
// deadline, when shorter). A browser sends a head at once.
inline constexpr std::chrono::milliseconds kHeadDeadline{std::chrono::seconds(5)};
// Connections open at once that have not yet had a head let through, at most; fewer when the
// process may not open four times as many files. Past it the oldest of them is closed.
inline constexpr std::size_t kMaxUntrustedConnections = 2048;

// The Range header's value as the client sent it (blanks around it removed; several Range lines
// joined with ", "), when it sent one. Handlers read ranges only from here.
std::optional<std::string> request_range(const httplib::Request& req);

// How many requests one connection may carry before the server ends it. A video player reads a
// clip as a long run of range requests over one kept-alive connection; ending it every few
// requests (the library's default is 5) would make the player open a new one again and again.
inline constexpr std::size_t kRequestsPerConnection = 100000;

class HeadReader;

class HttpServer : public httplib::Server {
 public:
  // Judges a request from its head alone (method, target, version, path, params and headers as the
  // library would set them; no body yet), before any thread of the server is given to it: the text
  // of a refusal, answered 403 on the thread that reads heads and followed by the connection's
  // end, or nothing to let the request through.
  using HeadCheck = std::function<std::optional<std::string>(const httplib::Request&)>;

  HttpServer();

  // All only before the server listens.
  HttpServer& set_request_deadline(std::chrono::milliseconds deadline);
  HttpServer& set_body_limit(std::size_t bytes);
  // POST requests whose path starts with the prefix may carry up to `bytes`, arriving within
  // `deadline` (files sent from a page, say).
  HttpServer& allow_large_bodies(std::string path_prefix, std::size_t bytes, std::chrono::milliseconds deadline);
  HttpServer& check_heads(HeadCheck check);

  // Binds 127.0.0.1 on the port (0: any free one) with a long queue of connections waiting to be
  // accepted, so a burst of new connections is not dropped and retried a second later. The port
  // bound, or -1.
  int bind_loopback(int port);

  // As the library's, with heads read as described above; requests are served on the task queue
  // that new_task_queue makes. The soft limit of open files is raised to the hard one first.
  bool listen_after_bind();
  bool listen(const std::string& host, int port, int socket_flags = 0);

 private:
  bool process_and_close_socket(socket_t sock) override;

  std::chrono::milliseconds deadline_ = kRequestDeadline;
  std::size_t body_limit_ = kMaxRequestBody;
  std::string large_body_path_;
  std::size_t large_body_ = 0;
  std::chrono::milliseconds large_deadline_{0};
  HeadCheck check_;
  // While listening: the reader of heads, which accepted connections are handed to.
  HeadReader* reader_ = nullptr;
};

}  // namespace drawlark
