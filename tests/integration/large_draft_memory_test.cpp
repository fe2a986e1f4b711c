// Replacement documents of many small objects (shots of ten marks each, 40 MiB of text) sent to the
// running headless host: the host's peak resident memory while it reads and stores one, what it
// keeps once it has answered, and the document read back.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/uuid_text.h"
#include "support/program_process.h"
#include "support/standin_process.h"
#include "support/test_files.h"

namespace drawlark {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::write_file;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint32_t kShotFrames = 10;

struct Memory {
  std::uint64_t peak = 0;      // VmHWM
  std::uint64_t resident = 0;  // VmRSS
};

std::uint64_t status_field(const std::string& status, std::string_view name) {
  const auto at = status.find(std::string(name) + ":");
  return at == std::string::npos ? 0 : std::stoull(status.substr(at + name.size() + 1)) * 1024;
}

Memory memory_of(pid_t pid) {
  const std::string status = read_file(fs::path("/proc") / std::to_string(pid) / "status");
  return {status_field(status, "VmHWM"), status_field(status, "VmRSS")};
}

// Starts the process's peak afresh from what it holds now.
void reset_peak(pid_t pid) { std::ofstream(fs::path("/proc") / std::to_string(pid) / "clear_refs") << "5"; }

// Waits up to 20 s for the resident memory to come down to `bound`; the last reading.
std::uint64_t settled_resident(pid_t pid, std::uint64_t bound) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  std::uint64_t resident = memory_of(pid).resident;
  while (resident > bound && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(100ms);
    resident = memory_of(pid).resident;
  }
  return resident;
}

// A valid document of `count` shots of kShotFrames frames, a mark on every frame, in the object or
// the array form (marks too).
std::string small_objects_document(const std::string& clip_id, bool array_form, std::uint32_t count) {
  std::string shots = "[";
  for (std::uint32_t s = 0; s < count; ++s) {
    const std::uint32_t start = s * kShotFrames;
    if (s) shots += ',';
    shots += array_form ? "[" + std::to_string(start + kShotFrames) + ",["
                        : "{\"end\":" + std::to_string(start + kShotFrames) + ",\"marks\":[";
    for (std::uint32_t f = start; f < start + kShotFrames; ++f) {
      if (f != start) shots += ',';
      shots += array_form ? "[" + std::to_string(f) + ",1,null,null,[0.125,0.25,0.625,0.75]]"
                          : "{\"frame\":" + std::to_string(f) + ",\"person\":1,\"box\":[0.125,0.25,0.625,0.75]}";
    }
    shots += array_form ? "]]" : "]}";
  }
  shots += "]";
  const std::string clip = "{\"id\":\"" + clip_id +
                           "\",\"name\":\"a.mp4\",\"frames\":" + std::to_string(count * kShotFrames) +
                           ",\"width\":640,\"height\":360,\"cuts\":[]}";
  if (array_form) return "[" + clip + "," + shots + ",[],null,null,5,null,null,null]";
  return "{\"clip\":" + clip + ",\"shots\":" + shots + ",\"people\":[],\"duration\":5}";
}

// The shots of a document in either form as the object form's JSON, to compare with what is read back.
nlohmann::json shots_as_objects(const nlohmann::json& document) {
  const nlohmann::json& shots = document.is_array() ? document[1] : document["shots"];
  nlohmann::json out = nlohmann::json::array();
  for (const auto& shot : shots) {
    if (shot.is_object()) {
      out.push_back(shot);
      continue;
    }
    nlohmann::json marks = nlohmann::json::array();
    for (const auto& m : shot[1]) marks.push_back({{"frame", m[0]}, {"person", m[1]}, {"box", m[4]}});
    out.push_back({{"end", shot[0]}, {"marks", marks}});
  }
  return out;
}

TEST(LargeDraftBodies, PeakWithinEightBodiesAndMemoryBackAfterTheAnswer) {
  struct Case {
    const char* why;
    const char* command;
    bool array_form;
    std::uint32_t shots;  // about 40 MiB of text, below the host's 41 MiB limit on a body
  };
  const Case cases[] = {
      {"a project saved, object form", "save_replacement_project", false, 70000},
      {"a draft adopted, array form", "adopt_replacement_draft", true, 88000},
  };
  testing::StandinProcess cloud;
  testing::ProgramOptions options;
  options.env["NEXT_PUBLIC_CLOUD_API_BASE"] = cloud.base_url();
  if (kSanitized) {
    // The sanitizer holds up to 256 MiB of freed blocks aside by default, which would read as
    // memory kept; a small quarantine leaves what the host itself keeps.
    const char* asan = std::getenv("ASAN_OPTIONS");
    options.env["ASAN_OPTIONS"] = (asan && *asan ? std::string(asan) + ":" : std::string()) + "quarantine_size_mb=8";
  }
  testing::ProgramProcess program(options);
  const auto tokens = cloud.issue_tokens(testing::StandinProcess::kDefaultUserId);
  auto client = program.client();
  client.set_read_timeout(600, 0);
  client.set_write_timeout(600, 0);
  const auto call = [&](const std::string& command, const std::string& body) {
    auto res = client.Post("/invoke/" + command, body, "application/json");
    if (!res) throw std::runtime_error(command + ": no answer");
    return std::move(res.value());
  };
  const nlohmann::json open = {{"token", tokens.access_token},
                               {"expectedUserId", testing::StandinProcess::kDefaultUserId}};
  const httplib::Response opened = call("open_workspace", open.dump());
  ASSERT_EQ(opened.status, 200) << opened.body;
  const std::string session = nlohmann::json::parse(opened.body)["session_id"];

  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string clip_id = Uuid::random_v4().str();
    const fs::path clip_dir =
        program.data_dir() / "accounts" / testing::StandinProcess::kDefaultUserId / "video-replacement" / clip_id;
    fs::create_directories(clip_dir);
    write_file(clip_dir / "clip.json", nlohmann::json{{"id", clip_id},
                                                      {"name", "a.mp4"},
                                                      {"frames", c.shots * kShotFrames},
                                                      {"width", 640},
                                                      {"height", 360},
                                                      {"cuts", nlohmann::json::array()}}
                                           .dump());
    write_file(clip_dir / "source.mp4", std::string(1024, '\0'));  // a save looks only for its presence
    std::string project;
    std::string body = "{\"workspaceSession\":\"" + session + "\",";
    if (std::string_view(c.command) == "save_replacement_project") {
      const nlohmann::json create = {{"workspaceSession", session},
                                     {"body", {{"name", "换人"}, {"type", "replacement"}}}};
      const httplib::Response created = call("create_project", create.dump());
      ASSERT_EQ(created.status, 200) << created.body;
      project = nlohmann::json::parse(created.body)["id"];
      body += "\"projectId\":\"" + project + "\",";
    }
    const std::string document = small_objects_document(clip_id, c.array_form, c.shots);
    body += "\"draft\":" + document + "}";
    const std::uint64_t size = body.size();
    ASSERT_GT(size, 38 * kMiB);
    ASSERT_LE(size, 41 * kMiB);

    std::this_thread::sleep_for(300ms);  // the trim after the calls above
    const std::uint64_t idle = memory_of(program.pid()).resident;
    reset_peak(program.pid());
    const httplib::Response stored = call(c.command, body);
    ASSERT_EQ(stored.status, 200) << stored.body.substr(0, 300);
    const Memory after = memory_of(program.pid());
    body = {};
    if (project.empty()) project = nlohmann::json::parse(stored.body).get<std::string>();

    // The sanitizer's allocator keeps freed blocks aside and adds to each small one; its figures
    // are looser by the same measure whatever the host does.
    const std::uint64_t peak_bound = (kSanitized ? 16 : 8) * size;
    const std::uint64_t kept_bound = kSanitized ? 6 * size : size / 2;
    EXPECT_LE(after.peak - idle, peak_bound) << "peak " << after.peak / kMiB << " MiB over an idle " << idle / kMiB
                                             << " MiB, body " << size / kMiB << " MiB";
    const std::uint64_t kept = settled_resident(program.pid(), idle + kept_bound);
    EXPECT_LE(kept, idle + kept_bound) << "kept " << kept / kMiB << " MiB after the answer, idle " << idle / kMiB
                                       << " MiB";

    // Read back equal, and the large answer's memory given back too.
    const nlohmann::json get = {{"workspaceSession", session}, {"projectId", project}};
    const httplib::Response view = call("get_replacement_project", get.dump());
    ASSERT_EQ(view.status, 200) << view.body.substr(0, 300);
    const nlohmann::json sent = nlohmann::json::parse(document);
    const nlohmann::json read = nlohmann::json::parse(view.body);
    EXPECT_EQ(read["draft"]["shots"], shots_as_objects(sent));
    EXPECT_EQ(read["draft"]["clip"], c.array_form ? sent[0] : sent["clip"]);
    EXPECT_EQ(read["draft"]["duration"], 5);
    const std::uint64_t kept_after_view = settled_resident(program.pid(), idle + kept_bound);
    EXPECT_LE(kept_after_view, idle + kept_bound)
        << "kept " << kept_after_view / kMiB << " MiB after the document was read, idle " << idle / kMiB << " MiB";
  }
}

}  // namespace
}  // namespace drawlark
