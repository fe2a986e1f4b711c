// kill -9 at each point of a replacement submission, through the real headless host and the cloud
// stand-in: while the platform copy of the grey reference is made, while the person pictures upload,
// while the request is on its way, and after the service took the request but the answer never came.
// The next start leaves nothing of the killed run in the clip folder or the ledger, and the same
// request sent again is one task at the service: nothing is paid twice.
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/uuid_text.h"
#include "models/replacement_draft.h"
#include "models/replacement_records.h"
#include "support/core_fixture.h"
#include "support/program_process.h"
#include "support/standin_process.h"
#include "support/test_files.h"

namespace drawlark {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ProgramOptions;
using testing::ProgramProcess;
using testing::StandinProcess;
using namespace std::chrono_literals;

constexpr std::uint32_t kFrames = 120;

void make_video(const fs::path& out, const std::string& size, int fps, int frames) {
  testing::run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=" + size + ":r=" + std::to_string(fps), "-frames:v",
                       std::to_string(frames), "-vf", "format=gray,format=yuv420p", "-c:v", "libx264", "-preset",
                       "ultrafast", out.string()});
}

// Every name in the folder and its sub-folders, relative to it.
std::set<std::string> names_under(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    names.insert(it->path().lexically_relative(folder).string());
  return names;
}

class ReplacementSubmitKill : public ::testing::TestWithParam<int> {
 public:  // the table's cases arrange through these
  void SetUp() override {
    cloud_.control("POST", "/__control/replacement", {{"complete_after_ms", 60000}});
    token_ = cloud_.issue_tokens(StandinProcess::kDefaultUserId).access_token;
  }

  // A program on the shared data folder with its workspace open.
  void start() {
    ProgramOptions options;
    options.env["NEXT_PUBLIC_CLOUD_API_BASE"] = cloud_.base_url();
    options.env["DRAWLARK_MXAPI_BASE"] = cloud_.origin();
    options.data_dir = data_.path();
    options.expect_clean_exit = false;
    program_.emplace(options);
    const json opened =
        invoke("open_workspace", {{"token", token_}, {"expectedUserId", StandinProcess::kDefaultUserId}});
    ASSERT_EQ(opened.value("status", 0), 200) << opened.dump();
    session_ = opened["body"].value("session_id", "");
  }

  json invoke(const std::string& command, json args) {
    if (!session_.empty() && command != "open_workspace") args["workspaceSession"] = session_;
    auto client = program_->client();
    // A submission cuts, copies and uploads through FFmpeg first; on a loaded machine that can
    // take minutes.
    client.set_read_timeout(300, 0);
    auto res = client.Post(("/invoke/" + command).c_str(), args.dump(), "application/json");
    if (!res) return json{{"transport_error", static_cast<int>(res.error())}};
    return json{{"status", res->status}, {"body", json::parse(res->body, nullptr, false)}};
  }

  fs::path account() const { return data_.path() / "accounts" / StandinProcess::kDefaultUserId; }
  SQLite::Database db() const {
    SQLite::Database d(account() / "vexa.db", SQLite::OPEN_READWRITE);
    d.exec("PRAGMA busy_timeout = 5000");
    return d;
  }

  // A replacement project whose pending single submission is ready to send: a clip of 120 frames,
  // its grey reference too large for the service (so the submission makes the platform copy), two
  // people with their pictures, the marks' selection current.
  void prepare_project() {
    const json made = invoke("create_project", {{"body", {{"name", "换人"}, {"type", "replacement"}}}});
    ASSERT_EQ(made.value("status", 0), 200) << made.dump();
    project_ = made["body"]["id"];
    models::ProjectDraft draft;
    draft.clip = models::ImportedClip{Uuid::random_v4().str(), "clip.mp4", kFrames, 1280, 720, {}};
    clip_dir_ = account() / "video-replacement" / draft.clip.id;
    fs::create_directories(clip_dir_);
    make_video(clip_dir_ / "source.mp4", "1280x720", 24, kFrames);
    make_video(clip_dir_ / "depth.mp4", "1920x1080", 30, kFrames * 30 / 24);
    testing::write_file(clip_dir_ / "clip.json", models::write_imported_clip(draft.clip));
    draft.shots = {{kFrames,
                    {models::Mark{10, 1, std::nullopt, std::nullopt, {0.1, 0.2, 0.3, 0.4}},
                     models::Mark{50, 2, std::nullopt, std::nullopt, {0.5, 0.5, 0.7, 0.9}}}}};
    for (int i = 1; i <= 2; ++i) {
      models::ReplacementPerson person{Uuid::random_v4(), "人物" + std::to_string(i), std::nullopt};
      testing::write_file(clip_dir_ / ("person-" + person.id->str() + ".jpg"), "jpeg of person " + std::to_string(i));
      draft.people.push_back(person);
    }
    draft.depth_version = Uuid::random_v4();
    draft.duration = 5;
    request_ = Uuid::random_v4().str();
    draft.submission = models::Submission{*Uuid::parse(request_), 5, 50, std::nullopt};
    testing::write_file(clip_dir_ / "selection.json", models::write_selection_file(draft.shots, 2));
    db().exec("UPDATE projects SET replacement_draft = '" + models::write_project_draft(draft) + "' WHERE id = '" +
              project_ + "'");
    before_ = names_under(clip_dir_);
  }

  json submit() {
    return invoke(
        "submit_replacement_video",
        {{"projectId", project_}, {"requestId", request_}, {"duration", 5}, {"expectedPrice", 50}, {"token", token_}});
  }

  bool seen(std::string_view path) {
    for (const json& r : cloud_.requests())
      if (r.value("path", "") == path) return true;
    return false;
  }

  // The service's submissions of this request.
  std::vector<json> submissions_of_request() {
    std::vector<json> found;
    const json recorded = cloud_.control("GET", "/__control/replacement");
    for (const json& s : recorded["submissions"])
      if (s.value("client_request_id", "") == request_) found.push_back(s);
    return found;
  }

  StandinProcess cloud_;
  testing::TempDir data_;
  std::optional<ProgramProcess> program_;
  std::string token_;
  std::string session_;
  std::string project_;
  std::string request_;
  fs::path clip_dir_;
  std::set<std::string> before_;
};

// Waits until a file whose name starts with ".tmp" is made in the watched folder.
bool temporary_made(int watch, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  alignas(inotify_event) char buffer[4096];
  while (std::chrono::steady_clock::now() < until) {
    const ssize_t n = ::read(watch, buffer, sizeof buffer);
    if (n <= 0) {
      std::this_thread::sleep_for(5ms);
      continue;
    }
    for (char* at = buffer; at < buffer + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      if (event->len > 0 && std::string_view(event->name).starts_with(".tmp")) return true;
      at += sizeof(inotify_event) + event->len;
    }
  }
  return false;
}

struct KillPoint {
  const char* why;
  // Arranges the service, starts the submission and answers once the program should be killed.
  std::function<bool(ReplacementSubmitKill&, std::thread& submitting)> reach;
  bool received;  // whether the service has the request when the program dies
};

void in_background(ReplacementSubmitKill& t, std::thread& submitting) {
  submitting = std::thread([&t] { t.submit(); });
}

// Each point runs as a test of its own, so a slow machine gives each its own time.
const std::vector<KillPoint>& kill_points() {
  static const std::vector<KillPoint> points = {
      {"while the platform copy of the grey reference is made",
       [](ReplacementSubmitKill& t, std::thread& submitting) {
         const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
         if (watch < 0 || ::inotify_add_watch(watch, t.clip_dir_.c_str(), IN_CREATE) < 0) return false;
         in_background(t, submitting);
         const bool made = temporary_made(watch, 60s);
         ::close(watch);
         return made;
       },
       false},
      {"while the person pictures upload",
       [](ReplacementSubmitKill& t, std::thread& submitting) {
         t.cloud_.add_fault({{"path", "/api/v2/upload/temp-image"}, {"delay_ms", 30000}, {"times", 1}});
         in_background(t, submitting);
         for (int i = 0; i < 600 && !t.seen("/api/v2/upload/temp-image"); ++i) std::this_thread::sleep_for(100ms);
         return t.seen("/api/v2/upload/temp-image");
       },
       false},
      {"while the request is on its way",
       [](ReplacementSubmitKill& t, std::thread& submitting) {
         t.cloud_.add_fault({{"path", "/videos/replacement"}, {"delay_ms", 30000}, {"times", 1}});
         in_background(t, submitting);
         for (int i = 0; i < 600 && !t.seen("/videos/replacement"); ++i) std::this_thread::sleep_for(100ms);
         return t.seen("/videos/replacement");
       },
       false},
      {"after the service took the request and the answer was lost",
       [](ReplacementSubmitKill& t, std::thread&) {
         t.cloud_.control("POST", "/__control/replacement", {{"cut_off", 1}});
         const json answer = t.submit();
         // The program never learned the task's id.
         EXPECT_EQ(answer.value("status", 0), 422) << answer.dump();
         return answer.value("status", 0) == 422;
       },
       true},
  };
  return points;
}

TEST_P(ReplacementSubmitKill, NothingIsPaidTwiceNorLeftBehindAfterTheNextStart) {
  const KillPoint& c = kill_points().at(static_cast<std::size_t>(GetParam()));
  {
    SCOPED_TRACE(c.why);
    cloud_.clear_faults();
    cloud_.clear_requests();
    start();
    prepare_project();
    ASSERT_FALSE(HasFatalFailure());
    const std::string draft_before =
        db().execAndGet("SELECT replacement_draft FROM projects WHERE id = '" + project_ + "'").getString();

    std::thread submitting;
    const bool reached = c.reach(*this, submitting);
    program_->stop(SIGKILL);
    if (submitting.joinable()) submitting.join();
    program_.reset();
    cloud_.clear_faults();
    ASSERT_TRUE(reached) << "the submission never reached the point of the kill";
    EXPECT_EQ(submissions_of_request().size(), c.received ? 1u : 0u);

    // The next start: nothing of the killed run is left, in the clip folder or in the ledger.
    start();
    std::set<std::string> after = names_under(clip_dir_);
    for (const char* made : {"depth-mini.mp4", "person-upload.json"}) after.erase(made);  // finished files may stay
    EXPECT_EQ(after, before_);
    EXPECT_EQ(db().execAndGet("SELECT COUNT(*) FROM pending_files").getInt(), 0);
    EXPECT_EQ(db().execAndGet("SELECT replacement_draft FROM projects WHERE id = '" + project_ + "'").getString(),
              draft_before);

    // The page sends the same request again: one task at the service, the one the program answers.
    const json again = submit();
    ASSERT_EQ(again.value("status", 0), 200) << again.dump();
    const auto sent = submissions_of_request();
    ASSERT_EQ(sent.size(), 1u) << "the same request was paid for twice";
    EXPECT_EQ(sent[0]["task_id"], again["body"]["id"]);
    program_->stop();
    program_.reset();
    session_.clear();
  }
}

INSTANTIATE_TEST_SUITE_P(Points, ReplacementSubmitKill, ::testing::Range(0, 4));

}  // namespace
}  // namespace drawlark
