// Downloads to a file over real HTTP on loopback: a server in the test sends bodies with and
// without a Content-Length, error pages and endless streams.
#include <gtest/gtest.h>

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "providers/http_client.h"

namespace drawlark {
namespace {

namespace fs = std::filesystem;

// Bytes that differ from one offset to the next, so that a lost or repeated block shows.
std::string body_of(std::size_t size) {
  std::string out(size, '\0');
  // Each byte mixes its offset with the index of its 4096-byte block. Offset 1 holds 131. Offset
  // 4096 holds 1 where offset 0 holds 0, because 4096 * 131 is a multiple of 256 and only the
  // block term is left.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
  return out;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Sorted so the comparisons do not depend on directory order. Every entry counts, so a partial or
// temporary file left beside a destination makes the listing differ.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::ranges::sort(names);
  return names;
}

// Not a multiple of the chunked handler's 10000-byte writes, so the last of its 315 writes carries
// only 5745 bytes.
constexpr std::size_t kSize = 3 * 1024 * 1024 + 17;

// One loopback server serves the whole suite. Each test gets its own empty folder, which the name
// listings below rely on.
class HttpDownloadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new httplib::Server;
    // A static local, so the capture-free handlers can reach it and it lives as long as the server
    // that calls them.
    static const std::string body = body_of(kSize);
    server_->Get("/fixed", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, "application/octet-stream");
    });
    server_->Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
      // The provider is called again with the number of bytes sent so far as the offset. It sends
      // at most 10000 bytes at a time and ends the body once the offset reaches the size, and no
      // Content-Length is announced for it.
      res.set_chunked_content_provider("application/octet-stream", [](std::size_t offset, httplib::DataSink& sink) {
        if (offset < body.size())
          sink.write(body.data() + offset, std::min<std::size_t>(10000, body.size() - offset));
        else
          sink.done();
        return true;
      });
    });
    server_->Get("/endless", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [](std::size_t, httplib::DataSink& sink) {
        // Sends the same first 16384 bytes on every call, never calls done() and returns the
        // write's result, so the stream stops only when a write fails.
        return sink.write(body.data(), 16384);
      });
    });
    server_->Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      // An error page that has a body of its own: that body must not be taken as the download.
      res.status = 404;
      res.set_content(R"({"message":"没有这个文件"})", "application/json");
    });
    server_->Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.set_content("", "text/plain"); });
    // The system picks a free port on loopback, so runs do not clash over a fixed one; a failed
    // bind gives a port that is not positive.
    port_ = server_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    // The socket listens from the bind on: connections wait for the accepting thread.
    thread_ = new std::thread([] { server_->listen_after_bind(); });
    // stop() before the accepting loop runs would be lost and leave the join waiting for ever.
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  static void TearDownTestSuite() {
    // stop() ends the accepting loop so that the join can return; both objects are freed only
    // after the thread has finished with them.
    server_->stop();
    thread_->join();
    delete thread_;
    delete server_;
  }

  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "drawlark-download-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place and makes the folder, so each test starts in a unique,
    // empty one.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    fs::remove_all(folder_, ec);
  }

  static std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  static inline httplib::Server* server_ = nullptr;
  static inline std::thread* thread_ = nullptr;
  static inline int port_ = 0;
  fs::path folder_;
};

// What the progress callback last reported, how often it was called, and whether the received
// count ever went back.
struct Progress {
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;
  int calls = 0;
  bool decreased = false;
};

TEST_F(HttpDownloadTest, AWholeBodyLandsAtTheDestinationAndNothingElse) {
  const std::string expected = body_of(kSize);
  for (const char* path : {"/fixed", "/chunked"}) {
    SCOPED_TRACE(path);
    // path + 1 skips the leading slash, so the destination files are named fixed and chunked.
    const fs::path destination = folder_ / (path + 1);  // without the leading slash
    Progress seen;
    HttpDownloadRequest request;
    request.url = url(path);
    request.destination = destination;
    request.max_bytes = kSize;  // exactly the body's length is within the bound
    request.progress = [&](std::uint64_t received, std::optional<std::uint64_t> total) {
      seen.decreased = seen.decreased || received < seen.received;
      seen.received = received;
      seen.total = total;
      ++seen.calls;
      return true;
    };
    const HttpDownloadResult r = http_download(request);
    ASSERT_TRUE(r.ok()) << r.failure->text;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.bytes, kSize);
    const std::string got = read_file(destination);
    EXPECT_EQ(got.size(), kSize);
    EXPECT_TRUE(got == expected);
    // More than one call shows that progress is reported while the body arrives, not only once at
    // the end.
    EXPECT_GT(seen.calls, 1);
    EXPECT_FALSE(seen.decreased);
    EXPECT_EQ(seen.received, kSize);
    // Only /fixed announces a Content-Length, so only it reports a total; the chunked body reports
    // none.
    EXPECT_EQ(seen.total, std::string(path) == "/fixed" ? std::optional<std::uint64_t>(kSize) : std::nullopt);
  }
  // Exactly the two destinations remain: nothing the downloads wrote along the way is left over.
  EXPECT_EQ(names_in(folder_), (std::vector<std::string>{"chunked", "fixed"}));

  HttpDownloadRequest empty;
  empty.url = url("/empty");
  empty.destination = folder_ / "empty";
  // A zero-length body still succeeds and leaves an empty file rather than no file.
  ASSERT_TRUE(http_download(empty).ok());
  EXPECT_EQ(read_file(folder_ / "empty"), "");
}

TEST_F(HttpDownloadTest, AFailedDownloadLeavesNoFileAndTheOldDestinationAsItWas) {
  struct Case {
    const char* why;
    std::string url;
    std::optional<std::uint64_t> max_bytes;
    std::optional<std::uint64_t> cancel_after;  // the progress callback says no past this many bytes
    HttpDownloadFailureKind kind;
    long status;
  };
  // The 404 body is longer than 4 bytes, yet the small-bound case still expects Status, so a bad
  // status is reported as such rather than as TooLarge. The last URL is loopback port 1, where no
  // status is ever received, so the expected status stays 0.
  const Case cases[] = {
      {"announced length past the bound", url("/fixed"), kSize - 1, std::nullopt, HttpDownloadFailureKind::TooLarge,
       200},
      {"chunked body past the bound", url("/chunked"), kSize - 1, std::nullopt, HttpDownloadFailureKind::TooLarge, 200},
      {"endless body past the bound", url("/endless"), 1024 * 1024, std::nullopt, HttpDownloadFailureKind::TooLarge,
       200},
      {"bound of zero", url("/chunked"), 0, std::nullopt, HttpDownloadFailureKind::TooLarge, 200},
      {"not found", url("/missing"), std::nullopt, std::nullopt, HttpDownloadFailureKind::Status, 404},
      {"not found, small bound", url("/missing"), 4, std::nullopt, HttpDownloadFailureKind::Status, 404},
      {"cancelled by the progress callback", url("/fixed"), std::nullopt, 100000, HttpDownloadFailureKind::Cancelled,
       200},
      {"cancelled while endless", url("/endless"), std::nullopt, 500000, HttpDownloadFailureKind::Cancelled, 200},
      {"nobody listening", "http://127.0.0.1:1/file", std::nullopt, std::nullopt, HttpDownloadFailureKind::NotSent, 0},
  };
  // Each case runs twice: once into an empty folder and once over a file already at the
  // destination, which must come through the failure unchanged.
  for (bool existing : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.why) + (existing ? ", over an existing file" : ""));
      const fs::path destination = folder_ / "package.zip";
      if (existing) std::ofstream(destination, std::ios::binary) << "the previous package";
      HttpDownloadRequest request;
      request.url = c.url;
      request.destination = destination;
      request.max_bytes = c.max_bytes;
      std::uint64_t last = 0;
      // The callback refuses once more than cancel_after bytes have arrived, so the last count it
      // saw must lie past that threshold.
      if (c.cancel_after)
        request.progress = [&](std::uint64_t received, std::optional<std::uint64_t>) {
          last = received;
          return received <= *c.cancel_after;
        };
      const HttpDownloadResult r = http_download(request);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.failure->kind, c.kind) << r.failure->text;
      EXPECT_EQ(r.status, c.status);
      if (c.cancel_after) {
        EXPECT_GT(last, *c.cancel_after);
      }
      // For a body over the bound, the reported byte count never goes past the bound.
      if (c.max_bytes && c.kind == HttpDownloadFailureKind::TooLarge) {
        EXPECT_LE(r.bytes, *c.max_bytes);
      }
      if (existing) {
        EXPECT_EQ(read_file(destination), "the previous package");
        // Only the old package is in the folder: the failed attempt left no partial file beside
        // it.
        EXPECT_EQ(names_in(folder_), std::vector<std::string>{"package.zip"});
      } else {
        EXPECT_EQ(names_in(folder_), std::vector<std::string>{});
      }
    }
  }

  // The same destination is replaced once a download succeeds.
  HttpDownloadRequest good;
  good.url = url("/chunked");
  good.destination = folder_ / "package.zip";
  // After all the failures, a good download to the same path replaces the old content with the
  // whole body.
  ASSERT_TRUE(http_download(good).ok());
  EXPECT_TRUE(read_file(good.destination) == body_of(kSize));
  EXPECT_EQ(names_in(folder_), std::vector<std::string>{"package.zip"});
}

TEST_F(HttpDownloadTest, ADestinationInAFolderThatCannotBeWrittenIsAFileError) {
  HttpDownloadRequest request;
  request.url = url("/fixed");
  request.destination = folder_ / "no-such-folder" / "package.zip";
  const HttpDownloadResult r = http_download(request);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.failure->kind, HttpDownloadFailureKind::FileError);
  // The failure text names the path that could not be written.
  EXPECT_NE(r.failure->text.find("no-such-folder"), std::string::npos) << r.failure->text;
  // The folder is still empty, so the download did not create the missing folder either.
  EXPECT_EQ(names_in(folder_), std::vector<std::string>{});
}

}  // namespace
}  // namespace drawlark
