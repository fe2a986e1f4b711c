// Replacement documents of many small objects (shots of ten marks each, 40 MiB of text) sent to the
// running headless host: the host's peak resident memory while it reads and stores one, what it
// keeps once it has answered, and the document read back.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/uuid_text.h"
#include "support/json_text.h"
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

// The host under test (its sanitizer quarantine kept small) with an open workspace on the cloud
// stand-in, and the calls the cases make of it.
class LargeDraftBodies : public ::testing::Test {
 protected:
  static testing::ProgramOptions program_options(const testing::StandinProcess& cloud) {
    testing::ProgramOptions options;
    options.env["NEXT_PUBLIC_CLOUD_API_BASE"] = cloud.base_url();
    if (kSanitized) {
      // The sanitizer holds up to 256 MiB of freed blocks aside by default, which would read as
      // memory kept; a small quarantine leaves what the host itself keeps.
      const char* asan = std::getenv("ASAN_OPTIONS");
      options.env["ASAN_OPTIONS"] = (asan && *asan ? std::string(asan) + ":" : std::string()) + "quarantine_size_mb=8";
    }
    return options;
  }

  void SetUp() override {
    const auto tokens = cloud.issue_tokens(testing::StandinProcess::kDefaultUserId);
    const nlohmann::json open = {{"token", tokens.access_token},
                                 {"expectedUserId", testing::StandinProcess::kDefaultUserId}};
    const httplib::Response opened = call("open_workspace", open.dump());
    ASSERT_EQ(opened.status, 200) << opened.body;
    session = nlohmann::json::parse(opened.body)["session_id"];
  }

  httplib::Response call(const std::string& command, const std::string& body) const {
    auto client = program.client();
    client.set_read_timeout(600, 0);
    client.set_write_timeout(600, 0);
    auto res = client.Post("/invoke/" + command, body, "application/json");
    if (!res) throw std::runtime_error(command + ": no answer");
    return std::move(res.value());
  }

  // A clip of `frames` frames imported into the workspace: its id.
  std::string import_clip(std::uint32_t frames) const {
    const std::string clip_id = Uuid::random_v4().str();
    const fs::path clip_dir =
        program.data_dir() / "accounts" / testing::StandinProcess::kDefaultUserId / "video-replacement" / clip_id;
    fs::create_directories(clip_dir);
    write_file(clip_dir / "clip.json", nlohmann::json{{"id", clip_id},
                                                      {"name", "a.mp4"},
                                                      {"frames", frames},
                                                      {"width", 640},
                                                      {"height", 360},
                                                      {"cuts", nlohmann::json::array()}}
                                           .dump());
    write_file(clip_dir / "source.mp4", std::string(1024, '\0'));  // a save looks only for its presence
    return clip_id;
  }

  // A new replacement project: its id.
  std::string create_project() const {
    const nlohmann::json create = {{"workspaceSession", session},
                                   {"body", {{"name", "换人"}, {"type", "replacement"}}}};
    const httplib::Response created = call("create_project", create.dump());
    if (created.status != 200) throw std::runtime_error("create_project: " + created.body);
    return nlohmann::json::parse(created.body)["id"];
  }

  // The memory the host holds with nothing to do, its peak started afresh from it.
  std::uint64_t idle_resident() const {
    std::this_thread::sleep_for(300ms);  // the trim after the calls before
    const std::uint64_t idle = memory_of(program.pid()).resident;
    reset_peak(program.pid());
    return idle;
  }

  testing::StandinProcess cloud;
  testing::ProgramProcess program{program_options(cloud)};
  std::string session;
};

// The sanitizer's allocator keeps freed blocks aside and adds to each small one; its figures are
// looser by the same measure whatever the host does.
std::uint64_t peak_bound(std::uint64_t size) { return (kSanitized ? 16 : 8) * size; }
std::uint64_t kept_bound(std::uint64_t size) { return kSanitized ? 6 * size : size / 2; }

TEST_F(LargeDraftBodies, PeakWithinEightBodiesAndMemoryBackAfterTheAnswer) {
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string clip_id = import_clip(c.shots * kShotFrames);
    std::string project;
    std::string body = "{\"workspaceSession\":\"" + session + "\",";
    if (std::string_view(c.command) == "save_replacement_project") {
      project = create_project();
      body += "\"projectId\":\"" + project + "\",";
    }
    const std::string document = small_objects_document(clip_id, c.array_form, c.shots);
    body += "\"draft\":" + document + "}";
    const std::uint64_t size = body.size();
    ASSERT_GT(size, 38 * kMiB);
    ASSERT_LE(size, 41 * kMiB);

    const std::uint64_t idle = idle_resident();
    const httplib::Response stored = call(c.command, body);
    ASSERT_EQ(stored.status, 200) << stored.body.substr(0, 300);
    const Memory after = memory_of(program.pid());
    body = {};
    if (project.empty()) project = nlohmann::json::parse(stored.body).get<std::string>();

    EXPECT_LE(after.peak - idle, peak_bound(size)) << "peak " << after.peak / kMiB << " MiB over an idle "
                                                   << idle / kMiB << " MiB, body " << size / kMiB << " MiB";
    const std::uint64_t kept = settled_resident(program.pid(), idle + kept_bound(size));
    EXPECT_LE(kept, idle + kept_bound(size))
        << "kept " << kept / kMiB << " MiB after the answer, idle " << idle / kMiB << " MiB";

    // Read back equal, and the large answer's memory given back too.
    const nlohmann::json get = {{"workspaceSession", session}, {"projectId", project}};
    const httplib::Response view = call("get_replacement_project", get.dump());
    ASSERT_EQ(view.status, 200) << view.body.substr(0, 300);
    const nlohmann::json sent = nlohmann::json::parse(document);
    const nlohmann::json read = nlohmann::json::parse(view.body);
    EXPECT_EQ(read["draft"]["shots"], shots_as_objects(sent));
    EXPECT_EQ(read["draft"]["clip"], c.array_form ? sent[0] : sent["clip"]);
    EXPECT_EQ(read["draft"]["duration"], 5);
    const std::uint64_t kept_after_view = settled_resident(program.pid(), idle + kept_bound(size));
    EXPECT_LE(kept_after_view, idle + kept_bound(size))
        << "kept " << kept_after_view / kMiB << " MiB after the document was read, idle " << idle / kMiB << " MiB";
  }
}

// Marks of a shot, `count` of them on frames 0, 1, 2, ...
std::string marks_on_frames(std::uint32_t count) {
  std::string out = "[";
  for (std::uint32_t f = 0; f < count; ++f) {
    if (f) out += ',';
    out += "{\"frame\":" + std::to_string(f) + ",\"person\":1,\"box\":[0.125,0.25,0.625,0.75]}";
  }
  return out + "]";
}

// One shot whose marks are very many small values, in each command whose body holds a list of shots,
// and the same values where no list is packed: each read in a bounded tree or refused, the
// peak within eight bodies and the memory given back after the answer, whatever the answer.
TEST_F(LargeDraftBodies, OneShotOfManySmallValuesStaysWithinTheBudget) {
  constexpr std::uint32_t kClipFrames = 600000;
  const std::string clip_id = import_clip(kClipFrames);
  const std::string document_head = "{\"clip\":{\"id\":\"" + clip_id +
                                    "\",\"name\":\"a.mp4\",\"frames\":" + std::to_string(kClipFrames) +
                                    ",\"width\":640,\"height\":360,\"cuts\":[]}," +
                                    "\"shots\":[{\"end\":" + std::to_string(kClipFrames) + ",\"marks\":";
  const std::string document_tail = "}],\"people\":[],\"duration\":5}";
  const auto save = [&](const std::string& marks) {
    return "{\"workspaceSession\":\"" + session + "\",\"projectId\":\"" + create_project() +
           "\",\"draft\":" + document_head + marks + document_tail + "}";
  };
  const auto prepare = [&](const std::string& marks) {
    return "{\"workspaceSession\":\"" + session + "\",\"draftId\":\"" + clip_id +
           "\",\"shots\":[{\"end\":" + std::to_string(kClipFrames) + ",\"marks\":" + marks +
           "}],\"personCount\":1,\"operationId\":\"op\"}";
  };
  const auto adopt = [&](const std::string& marks) {
    return "{\"workspaceSession\":\"" + session + "\",\"draft\":" + document_head + marks + document_tail + "}";
  };
  constexpr std::size_t kValues = 13'000'000;
  struct Case {
    const char* why;
    const char* command;
    std::function<std::string()> body;  // built when its turn comes: each is 40 MiB
    int status;
    int at_once = 1;
  };
  const Case cases[] = {
      // Read packed, mark by mark, and refused by the command: a shot has at most twelve marks.
      {"a project saved with one shot of 600,000 marks", "save_replacement_project",
       [&] { return save(marks_on_frames(600000)); }, 422},
      {"a draft adopted with one shot of 600,000 marks", "adopt_replacement_draft",
       [&] { return adopt(marks_on_frames(600000)); }, 422},
      {"a project saved with one shot of empty lists for marks", "save_replacement_project",
       [&] { return save("[" + testing::repeated_values("[]", kValues) + "]"); }, 413},
      {"a draft adopted with one shot of empty objects for marks", "adopt_replacement_draft",
       [&] { return adopt("[" + testing::repeated_values("{}", kValues) + "]"); }, 413},
      {"a video prepared with one shot of empty objects for marks", "prepare_replacement_video",
       [&] { return prepare("[" + testing::repeated_values("{}", kValues) + "]"); }, 413},
      {"four videos prepared at once, each with one shot of empty objects for marks", "prepare_replacement_video",
       [&] { return prepare("[" + testing::repeated_values("{}", kValues) + "]"); }, 413, 4},
      {"the same values where no list is packed", "ping",
       [&] { return "{\"x\":[" + testing::repeated_values("[]", kValues) + "]}"; }, 413},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string body = c.body();
    const std::uint64_t size = body.size();
    ASSERT_GT(size, 32 * kMiB);
    ASSERT_LE(size, 41 * kMiB);
    const std::uint64_t idle = idle_resident();
    std::vector<int> statuses(c.at_once);
    std::vector<std::string> answers(c.at_once);
    {
      std::vector<std::jthread> senders;
      for (int i = 0; i < c.at_once; ++i)
        senders.emplace_back([&, i] {
          const httplib::Response res = call(c.command, body);
          statuses[i] = res.status;
          answers[i] = res.body.substr(0, 300);
        });
    }
    const Memory after = memory_of(program.pid());
    for (int i = 0; i < c.at_once; ++i) EXPECT_EQ(statuses[i], c.status) << answers[i];
    const std::uint64_t sent = c.at_once * size;
    EXPECT_LE(after.peak - idle, peak_bound(sent)) << "peak " << after.peak / kMiB << " MiB over an idle "
                                                   << idle / kMiB << " MiB, bodies " << sent / kMiB << " MiB";
    const std::uint64_t kept = settled_resident(program.pid(), idle + kept_bound(size));
    EXPECT_LE(kept, idle + kept_bound(size))
        << "kept " << kept / kMiB << " MiB after the answer, idle " << idle / kMiB << " MiB";
  }
}

}  // namespace
}  // namespace drawlark
