// Stored media through the headless host, and opening an account's workspace.
//
//   build/bench/drawlark_bench --benchmark_filter='Media|Workspace'
//
// MediaWholeFile serves a 200 MB storage-key mp4 whole; MediaClipRanges reads a 200 MB clip video in
// 2 MiB ranges; MediaCatBaseline reads the same file with `cat` into /dev/null. Bytes per second of
// each (compare them as a ratio; MediaWholeFileCurl reads the whole file with curl) and the host's peak resident memory
// (VmHWM, KiB) after serving. WorkspaceFirstOpen opens a new account (migrations and the 18 system styles);
// WorkspaceReopen opens it again.
//
// Playback's reads, as a video player makes them: one kept-alive connection (TCP_NODELAY, large
// reads) asking for successive ranges "bytes=<offset>-" of the 200 MB clip, each answered with at
// most 2 MiB. MediaPlayerRanges reads them through the headless host, MediaPlayerWholeFile reads
// the clip whole through the same client and host; LoopbackPlayerRanges and LoopbackPlayerWholeFile
// do the same through the window host's loopback media server (in-process). Target: ranges >= 0.5 x
// the whole-file rate in both. "connections" counts the connections the reads needed (1 when the
// server keeps the connection for all of them), "ms_per_range" the mean time of one range.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "core_workspace.h"
#include "host/loopback_media_server.h"
#include "host/media.h"

namespace {

constexpr std::size_t kFileBytes = 200u * 1024 * 1024;
const char* kClip = "3f2a9c1e-5b7d-4e8f-a1b2-c3d4e5f60718";
const char* kKey = "0123456789abcdef0123456789abcdef.mp4";

struct Workspace {
  bench::Standin cloud;
  std::unique_ptr<bench::Host> host;
  std::string session;
  std::filesystem::path root;

  Workspace() {
    setenv("NEXT_PUBLIC_CLOUD_API_BASE", cloud.base.c_str(), 1);
    host = std::make_unique<bench::Host>();
    session = open(user_with_token("5f0c3a8e-2b7d-4c19-9e64-1d2a7b3c8f01"), "5f0c3a8e-2b7d-4c19-9e64-1d2a7b3c8f01");
    root = host->data / "accounts" / "5f0c3a8e-2b7d-4c19-9e64-1d2a7b3c8f01";
  }
  std::string user_with_token(const std::string& user) {
    auto c = cloud.client();
    c.Post("/__control/users",
           nlohmann::json({{"id", user}, {"phone", "139" + user.substr(user.size() - 8)}, {"password", "secret123"}})
               .dump(),
           "application/json");
    auto res = c.Post("/__control/tokens", nlohmann::json({{"user_id", user}}).dump(), "application/json");
    return nlohmann::json::parse(res->body)["access_token"];
  }
  std::string open(const std::string& token, const std::string& user) {
    auto c = host->client();
    c.set_read_timeout(120, 0);
    auto res = c.Post("/invoke/open_workspace", nlohmann::json({{"token", token}, {"expectedUserId", user}}).dump(),
                      "application/json");
    if (!res || res->status != 200) throw std::runtime_error("open_workspace failed");
    return nlohmann::json::parse(res->body)["session_id"];
  }
  void make_file(const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 % 251);
    for (std::size_t done = 0; done < kFileBytes; done += block.size()) out.write(block.data(), block.size());
  }
};

Workspace& workspace() {
  static Workspace w;
  static bool files = [] {
    w.make_file(w.root / "storage" / kKey);
    w.make_file(w.root / "video-replacement" / kClip / "result.mp4");
    return true;
  }();
  (void)files;
  return w;
}

void MediaWholeFile(benchmark::State& state) {
  auto& w = workspace();
  auto c = w.host->client();
  c.set_read_timeout(120, 0);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::size_t got = 0;
    auto res = c.Get(("/vexa-asset/" + w.session + "_" + kKey).c_str(), [&](const char*, size_t n) {
      got += n;
      return true;
    });
    if (!res || got != kFileBytes) state.SkipWithError("short answer");
    bytes += got;
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["host_peak_rss_kib"] = static_cast<double>(bench::rss_kib(w.host->pid, "VmHWM:"));
}
BENCHMARK(MediaWholeFile)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void MediaClipRanges(benchmark::State& state) {
  auto& w = workspace();
  auto c = w.host->client();
  std::size_t bytes = 0;
  const std::string path = "/vexa-asset/" + w.session + "_" + kClip + "_result.mp4";
  for (auto _ : state) {
    std::size_t offset = 0;
    while (offset < kFileBytes) {
      auto res = c.Get(path.c_str(), {{"Range", "bytes=" + std::to_string(offset) + "-"}});
      if (!res || res->status != 206 || res->body.empty()) {
        state.SkipWithError("range failed");
        break;
      }
      offset += res->body.size();
    }
    bytes += offset;
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["host_peak_rss_kib"] = static_cast<double>(bench::rss_kib(w.host->pid, "VmHWM:"));
}
BENCHMARK(MediaClipRanges)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// The same whole-file answer read by curl, whose receiving side costs less than the test client's.
void MediaWholeFileCurl(benchmark::State& state) {
  auto& w = workspace();
  const std::string cmd = "curl -sf -o /dev/null -H 'X-Host-Key: " + w.host->key +
                          "' http://127.0.0.1:" + std::to_string(w.host->port) + "/vexa-asset/" + w.session + "_" +
                          kKey;
  std::size_t bytes = 0;
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("curl failed");
    bytes += kFileBytes;
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["host_peak_rss_kib"] = static_cast<double>(bench::rss_kib(w.host->pid, "VmHWM:"));
}
BENCHMARK(MediaWholeFileCurl)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void MediaCatBaseline(benchmark::State& state) {
  auto& w = workspace();
  const std::string cmd = "cat '" + (w.root / "storage" / kKey).string() + "' > /dev/null";
  std::size_t bytes = 0;
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("cat failed");
    bytes += kFileBytes;
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(MediaCatBaseline)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// ---- playback's reads -------------------------------------------------------------------------

// An HTTP/1.1 client as a video player uses one: a kept-alive connection without Nagle's delay,
// reading answers in large pieces. It opens a new connection only when the server ended the last.
class PlayerConnection {
 public:
  PlayerConnection(int port, std::string extra_headers) : port_(port), extra_(std::move(extra_headers)) {}
  ~PlayerConnection() { close_socket(); }

  int connections() const { return connections_; }

  // GET `path` (with a Range header when `range_start` is set); the body's length, or -1.
  long long get(const std::string& path, std::optional<std::uint64_t> range_start, int expected_status) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (fd_ < 0 && !connect_socket()) return -1;
      std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n" + extra_;
      if (range_start) request += "Range: bytes=" + std::to_string(*range_start) + "-\r\n";
      request += "\r\n";
      if (!send_all(request)) {
        close_socket();
        continue;
      }
      const long long got = read_answer(expected_status);
      if (got == -2) {  // the server had ended the connection before this request
        close_socket();
        continue;
      }
      return got;
    }
    return -1;
  }

 private:
  bool connect_socket() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close_socket();
      return false;
    }
    ++connections_;
    buffered_.clear();
    return true;
  }
  void close_socket() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool send_all(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }
  // -2: the connection ended before any byte of an answer; -1: a wrong answer.
  long long read_answer(int expected_status) {
    std::size_t end;
    while ((end = buffered_.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd_, buffer_.data(), buffer_.size(), 0);
      if (n <= 0) return buffered_.empty() ? -2 : -1;
      buffered_.append(buffer_.data(), static_cast<std::size_t>(n));
    }
    const std::string head = buffered_.substr(0, end);
    buffered_.erase(0, end + 4);
    if (head.compare(9, 3, std::to_string(expected_status)) != 0) return -1;
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    const auto at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos) return -1;
    const std::uint64_t length = std::stoull(head.substr(at + 17));
    const bool closing = lower.find("\r\nconnection: close") != std::string::npos;
    std::uint64_t got = std::min<std::uint64_t>(buffered_.size(), length);
    buffered_.erase(0, got);
    while (got < length) {
      ssize_t n = ::recv(fd_, buffer_.data(), std::min<std::uint64_t>(buffer_.size(), length - got), 0);
      if (n <= 0) return -1;
      got += static_cast<std::uint64_t>(n);
    }
    if (closing) close_socket();
    return static_cast<long long>(length);
  }

  int port_;
  std::string extra_;
  int fd_ = -1;
  int connections_ = 0;
  std::string buffered_;
  std::vector<char> buffer_ = std::vector<char>(256 * 1024);
};

// Reads the clip as successive ranges over one player connection.
void read_ranges(benchmark::State& state, int port, const std::string& path, const std::string& headers) {
  std::size_t bytes = 0, ranges = 0;
  int connections = 0;
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    PlayerConnection player(port, headers);
    std::uint64_t offset = 0;
    while (offset < kFileBytes) {
      const long long got = player.get(path, offset, 206);
      if (got <= 0) {
        state.SkipWithError("range failed");
        return;
      }
      offset += static_cast<std::uint64_t>(got);
      ++ranges;
    }
    bytes += offset;
    connections = player.connections();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["connections"] = connections;
  const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - started;
  state.counters["ms_per_range"] = ranges == 0 ? 0.0 : elapsed.count() / static_cast<double>(ranges);
}

void read_whole(benchmark::State& state, int port, const std::string& path, const std::string& headers) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    PlayerConnection player(port, headers);
    const long long got = player.get(path, std::nullopt, 200);
    if (got != static_cast<long long>(kFileBytes)) {
      state.SkipWithError("short answer");
      return;
    }
    bytes += static_cast<std::size_t>(got);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

std::string headless_clip_path() {
  auto& w = workspace();
  return "/vexa-asset/" + w.session + "_" + kClip + "_result.mp4";
}

void MediaPlayerRanges(benchmark::State& state) {
  auto& w = workspace();
  read_ranges(state, w.host->port, headless_clip_path(), "X-Host-Key: " + w.host->key + "\r\n");
}
BENCHMARK(MediaPlayerRanges)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void MediaPlayerWholeFile(benchmark::State& state) {
  auto& w = workspace();
  read_whole(state, w.host->port, headless_clip_path(), "X-Host-Key: " + w.host->key + "\r\n");
}
BENCHMARK(MediaPlayerWholeFile)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// The window host's media server on an in-process core, serving the same kind of clip.
struct LoopbackMedia {
  bench::CoreWorkspace core{"loopback-media"};
  drawlark::LoopbackMediaServer server{
      [this](const drawlark::MediaRequest& request) { return drawlark::serve_media(*core.core, request); },
      drawlark::LoopbackMediaServer::random_key()};
  std::string clip_path;

  LoopbackMedia() {
    const auto folder = core.ws.video_replacement_dir / kClip;
    std::filesystem::create_directories(folder);
    std::ofstream out(folder / "result.mp4", std::ios::binary);
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 % 251);
    for (std::size_t done = 0; done < kFileBytes; done += block.size()) out.write(block.data(), block.size());
    out.close();
    if (!server.start()) throw std::runtime_error("the loopback media server did not start");
    const std::string base = server.base_url();  // http://127.0.0.1:PORT/<key>/vexa-asset/
    clip_path = base.substr(base.find('/', 7)) + core.session + "_" + kClip + "_result.mp4";
  }
};

LoopbackMedia& loopback_media() {
  static LoopbackMedia m;
  return m;
}

void LoopbackPlayerRanges(benchmark::State& state) {
  auto& m = loopback_media();
  read_ranges(state, m.server.port(), m.clip_path, "");
}
BENCHMARK(LoopbackPlayerRanges)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void LoopbackPlayerWholeFile(benchmark::State& state) {
  auto& m = loopback_media();
  read_whole(state, m.server.port(), m.clip_path, "");
}
BENCHMARK(LoopbackPlayerWholeFile)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void WorkspaceFirstOpen(benchmark::State& state) {
  auto& w = workspace();
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    char id[37];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", ++n);
    auto token = w.user_with_token(id);
    state.ResumeTiming();
    w.open(token, id);
  }
}
BENCHMARK(WorkspaceFirstOpen)->Unit(benchmark::kMillisecond)->Iterations(10);

void WorkspaceReopen(benchmark::State& state) {
  auto& w = workspace();
  auto token = w.user_with_token("5f0c3a8e-2b7d-4c19-9e64-1d2a7b3c8f01");
  for (auto _ : state) w.open(token, "5f0c3a8e-2b7d-4c19-9e64-1d2a7b3c8f01");
}
BENCHMARK(WorkspaceReopen)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace
