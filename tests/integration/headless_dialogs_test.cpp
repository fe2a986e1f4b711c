// The headless host's dialogs in the page: with no queued answer, a dialog goes to a page that
// asked for dialogs, a file chooser's files are received into the staging folder and answered as
// their paths, a message is answered with a button's label, and a page that goes away ends the
// dialog without an answer. With no such page the dialog is cancelled, as before.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "app/core.h"
#include "host/headless_server.h"
#include "services/runtime/file_dialogs.h"
#include "support/core_fixture.h"
#include "support/test_files.h"

namespace drawlark {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
// Only a bound on how long any wait may last before the test gives up: HTTP read timeouts,
// condition waits and future waits all use it.
constexpr int kSafetySeconds = 60;
// Sent as X-Host-Key on every request here and given to the server through options(), so both
// sides hold the same key.
constexpr char kKey[] = "dialog-test-key";

// A page's event stream, read on a thread of its own; closing it is the page going away.
class PageStream {
 public:
  // The GET runs on its own thread and blocks for the stream's whole life. Each chunk is appended
  // under the mutex and wakes every waiter, and returning true keeps the stream reading. The
  // thread captures `this`, so the object must stay where it was built.
  PageStream(int port, std::string path) : client_("http://127.0.0.1:" + std::to_string(port)) {
    client_.set_default_headers({{"X-Host-Key", kKey}});
    client_.set_read_timeout(kSafetySeconds, 0);
    thread_ = std::thread([this, path = std::move(path)] {
      client_.Get(path, [this](const char* data, std::size_t size) {
        std::lock_guard lock(mutex_);
        text_.append(data, size);
        changed_.notify_all();
        return true;
      });
    });
  }
  ~PageStream() { close(); }
  void close() {
    // Stopping the client makes the blocked Get return, so the join below cannot hang. After one
    // join, joinable() is false, so a second close (from the destructor) only stops again.
    client_.stop();
    if (thread_.joinable()) thread_.join();
  }
  // The data of the `n`th (1-based) host-dialog event, once it came.
  nlohmann::json dialog(int n) {
    // The predicate rescans `text_` from its start on every wake-up, because chunks may split an
    // event anywhere.
    std::unique_lock lock(mutex_);
    nlohmann::json found;
    changed_.wait_for(lock, std::chrono::seconds(kSafetySeconds), [&] {
      std::size_t at = 0;
      // To find event n, it finds the marker n times, each search starting past the previous
      // match. For n = 2 with two events received, the second search lands on the second event's
      // data.
      for (int i = 0; i < n; ++i) {
        at = text_.find("event: host-dialog\ndata: ", at);
        if (at == std::string::npos) return false;
        // 25 is the marker's length, so `at` now points at the first byte of the JSON.
        at += 25;
      }
      const auto end = text_.find('\n', at);
      // A data line whose newline has not arrived yet counts as not yet come, so a half-received
      // JSON is never parsed.
      if (end == std::string::npos) return false;
      found = nlohmann::json::parse(text_.substr(at, end - at));
      return true;
    });
    // Stays a null JSON value if the wait timed out, which is why callers check is_object().
    return found;
  }
  bool connected() {
    std::unique_lock lock(mutex_);
    // The ": connected" comment line is taken as the sign that the host has subscribed the stream;
    // false after the safety wait.
    return changed_.wait_for(lock, std::chrono::seconds(kSafetySeconds),
                             [&] { return text_.find(": connected") != std::string::npos; });
  }

 private:
  httplib::Client client_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Everything received so far, never trimmed, so dialog(n) counts events from the stream's
  // beginning.
  std::string text_;
  std::thread thread_;
};

class PageDialogsHost : public ::testing::Test {
 protected:
  PageDialogsHost() {
    // Leftovers are planted before the server starts, so the first test can check that starting
    // empties the staging folder.
    fs::create_directories(staging() / "dialog-old");
    testing::write_file(staging() / "dialog-old/left.mp4", "left from an earlier run");
    // Held in an optional so the server is built only after the leftovers exist.
    server_.emplace(fixture_.core(), options());
    server_->start();
  }

  HeadlessOptions options() const {
    HeadlessOptions o;
    o.key = kKey;
    o.staging_dir = staging();
    return o;
  }
  fs::path staging() const { return files_.path() / "host-uploads"; }
  httplib::Client client() {
    httplib::Client c("http://127.0.0.1:" + std::to_string(server_->port()));
    c.set_default_headers({{"X-Host-Key", kKey}});
    c.set_read_timeout(kSafetySeconds, 0);
    return c;
  }
  HostHandle& host() { return fixture_.core().host(); }
  int port() const { return server_->port(); }

  testing::TempDir files_;
  testing::CoreFixture fixture_;
  std::optional<HeadlessServer> server_;
};

TEST_F(PageDialogsHost, AFileChosenInThePageIsReceivedAndAnsweredAsItsPath) {
  EXPECT_FALSE(fs::exists(staging() / "dialog-old")) << "the staging folder is emptied at start";
  PageStream page(port(), "/events?dialogs=1");
  ASSERT_TRUE(page.connected());
  // open_files blocks until an answer comes, so it runs on another thread while the test plays the
  // page.
  auto picked = std::async(std::launch::async, [&] {
    return open_files(host(), OpenFileDialog{"选择参考视频", {{"支持的文件", {"mp4", "mov"}}}, false});
  });
  const auto request = page.dialog(1);
  ASSERT_TRUE(request.is_object());
  EXPECT_EQ(request["kind"], "open");
  EXPECT_EQ(request["title"], "选择参考视频");
  EXPECT_EQ(request["multiple"], false);
  EXPECT_EQ(request["filters"], nlohmann::json::parse(R"([{"name":"支持的文件","extensions":["mp4","mov"]}])"));
  const std::string id = std::to_string(request["id"].get<int>());

  auto c = client();
  struct Refusal {
    const char* why;
    std::string path;
    std::string type;
    int status;
  };
  // Each refusal comes before any file is sent: 999 names no open dialog, a text/plain body is not
  // a file upload, and claiming one file with none received is a conflict.
  const Refusal refusals[] = {
      {"a file of no open dialog", "/host/dialog/999/file?name=a.mp4", "application/octet-stream", 404},
      {"a file sent as a form", "/host/dialog/" + id + "/file?name=a.mp4", "text/plain", 403},
      {"a count of files that were not sent", "/host/dialog/" + id, "application/json", 409},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.why);
    // JSON requests carry a one-file claim; the others carry raw bytes.
    auto res = c.Post(r.path, r.type == "application/json" ? R"({"files":1})" : "bytes", r.type);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, r.status) << res->body;
  }

  // The name is encoded into the query and starts with "../", so the test checks that folder parts
  // are dropped rather than followed.
  auto sent = c.Post("/host/dialog/" + id + "/file?name=" + httplib::detail::encode_query_param("../雨夜 片段.mp4"),
                     "the bytes of a clip", "application/octet-stream");
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->status, 204) << sent->body;
  auto answered = c.Post("/host/dialog/" + id, R"({"files":1})", "application/json");
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 204) << answered->body;

  ASSERT_EQ(picked.wait_for(std::chrono::seconds(kSafetySeconds)), std::future_status::ready);
  const FilesAnswer answer = picked.get();
  ASSERT_EQ(answer.kind, FilesAnswer::Kind::Picked);
  ASSERT_EQ(answer.paths.size(), 1u);
  EXPECT_EQ(answer.paths[0].filename(), "雨夜 片段.mp4") << "the name is kept, without its folders";
  EXPECT_THAT(answer.paths[0].string(), ::testing::StartsWith(staging().string() + "/"));
  EXPECT_EQ(testing::read_file(answer.paths[0]), "the bytes of a clip");
  // The folder two levels above the received file must have exactly the owner's bits and no group
  // or other bits.
  EXPECT_EQ(fs::status(answer.paths[0].parent_path().parent_path()).permissions() & fs::perms::all,
            fs::perms::owner_all)
      << "the staging folder of a dialog is private";

  // The dialog was already answered with one file above, so this "null" must be refused, not taken
  // as a cancel.
  auto late = c.Post("/host/dialog/" + id, "null", "application/json");
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, 409) << "an answered dialog takes no second answer";
}

TEST_F(PageDialogsHost, MessagesAndCancelsAreAnsweredInThePage) {
  PageStream page(port(), "/events?dialogs=1");
  ASSERT_TRUE(page.connected());
  struct Case {
    const char* why;
    std::string answer;  // JSON
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"a button pressed", R"("替换")", "替换"},
      {"closed without a button", "null", std::nullopt},
      {"a label the dialog did not offer", R"("删除全部")", std::nullopt},
  };
  // Counts dialogs over the whole loop, because each case adds one more host-dialog event to the
  // same stream.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto asked = std::async(std::launch::async, [&] {
      // The answer must be one of these buttons; the third case sends a label outside them, which
      // comes back as no answer.
      return host().ask(MessageDialog{"文件名已存在", "所选文件夹已存在「a.png」。", {"保留两份", "替换", "取消"}});
    });
    const auto request = page.dialog(++n);
    EXPECT_EQ(request["kind"], "message");
    EXPECT_EQ(request["message"], "所选文件夹已存在「a.png」。");
    EXPECT_EQ(request["buttons"], nlohmann::json::parse(R"(["保留两份","替换","取消"])"));
    auto res = client().Post("/host/dialog/" + std::to_string(request["id"].get<int>()), c.answer, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 204);
    ASSERT_EQ(asked.wait_for(std::chrono::seconds(kSafetySeconds)), std::future_status::ready);
    EXPECT_EQ(asked.get(), c.expected);
  }

  // A file chooser closed without a file is a cancel.
  auto picked = std::async(std::launch::async, [&] { return open_files(host(), OpenFileDialog{"选择新人物参考图"}); });
  // The same stream carries this file chooser as the next event after the three messages.
  const auto request = page.dialog(++n);
  auto res = client().Post("/host/dialog/" + std::to_string(request["id"].get<int>()), "null", "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(picked.wait_for(std::chrono::seconds(kSafetySeconds)), std::future_status::ready);
  EXPECT_EQ(picked.get().kind, FilesAnswer::Kind::Cancelled);
}

TEST_F(PageDialogsHost, APageThatGoesAwayEndsItsDialogWithoutAnAnswer) {
  struct Case {
    const char* why;
    std::function<void(PageStream&, const std::string& id)> go_away;
  };
  const Case cases[] = {
      {"the page's stream closes", [](PageStream& page, const std::string&) { page.close(); }},
      {"the main page loads again", [this](PageStream&, const std::string&) { ASSERT_TRUE(client().Get("/")); }},
      {"the page could not send its file",
       [this](PageStream&, const std::string& id) {
         // The page reports that it could not send its file; the post itself is accepted, yet the
         // dialog ends with no answer.
         auto res = client().Post("/host/dialog/" + id, R"({"ended":true})", "application/json");
         ASSERT_TRUE(res);
         EXPECT_EQ(res->status, 204);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // A fresh page for each case, so its first dialog event is this case's dialog.
    PageStream page(port(), "/events?dialogs=1");
    ASSERT_TRUE(page.connected());
    auto picked = std::async(std::launch::async, [&] { return open_files(host(), OpenFileDialog{"选择参考视频"}); });
    const auto request = page.dialog(1);
    ASSERT_TRUE(request.is_object());
    c.go_away(page, std::to_string(request["id"].get<int>()));
    ASSERT_EQ(picked.wait_for(std::chrono::seconds(kSafetySeconds)), std::future_status::ready);
    // Undelivered, not Cancelled: the page never answered at all.
    EXPECT_EQ(picked.get().kind, FilesAnswer::Kind::Undelivered);
  }
}

TEST_F(PageDialogsHost, WithoutAPageThatAskedDialogsAreCancelledOrTakeTheQueue) {
  PageStream plain(port(), "/events");  // a stream that did not ask for dialogs
  ASSERT_TRUE(plain.connected());
  // No page asked for dialogs, so these return Cancelled and nullopt at once instead of waiting.
  EXPECT_EQ(open_files(host(), OpenFileDialog{}).kind, FilesAnswer::Kind::Cancelled);
  EXPECT_EQ(host().ask(MessageDialog{.title = "t", .buttons = {"好"}}), std::nullopt);

  // The queue comes first even with a page that asked.
  PageStream page(port(), "/events?dialogs=1");
  ASSERT_TRUE(page.connected());
  // Queues an answer for the next file dialog.
  auto queued = client().Post("/host/dialog", R"(["/tmp/a.mp4"])", "application/json");
  ASSERT_TRUE(queued);
  ASSERT_EQ(queued->status, 204);
  // The queued answer is used ahead of the page that asked, and these paths come back exactly as
  // queued.
  const FilesAnswer answer = open_files(host(), OpenFileDialog{});
  ASSERT_EQ(answer.kind, FilesAnswer::Kind::Picked);
  EXPECT_EQ(answer.paths, std::vector<fs::path>{"/tmp/a.mp4"});
}

}  // namespace
}  // namespace drawlark
