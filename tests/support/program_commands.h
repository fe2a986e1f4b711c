// Commands sent to a running program (ProgramProcess) over its HTTP host, as the page sends them.
//
//   StandinProcess cloud;
//   ProgramProcess program(options);  // NEXT_PUBLIC_CLOUD_API_BASE set to cloud.base_url()
//   auto import = start_clip_import(program, cloud, clip);
//   ASSERT_TRUE(import);
//   ... the import runs ...
//   const nlohmann::json answer = import->get();  // {"status", "body"}
#pragma once

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/program_process.h"
#include "support/standin_process.h"

namespace drawlark::testing {

// The command's answer as {"status", "body"}; {"transport_error"} when none came.
inline nlohmann::json invoke_command(const ProgramProcess& program, const std::string& command,
                                     const nlohmann::json& args) {
  auto client = program.client();
  auto res = client.Post(("/invoke/" + command).c_str(), args.dump(), "application/json");
  if (!res) return nlohmann::json{{"transport_error", static_cast<int>(res.error())}};
  return nlohmann::json{{"status", res->status}, {"body", res->body}};
}

// A command's answer: its status (0 when none came), its body as sent and parsed (a discarded value
// when it is not JSON).
struct CommandAnswer {
  int status = 0;
  nlohmann::json body;
  std::string text;
};

inline CommandAnswer ask_command(const ProgramProcess& program, const std::string& command, const nlohmann::json& args,
                                 std::chrono::seconds read_timeout) {
  auto client = program.client();
  client.set_read_timeout(read_timeout.count(), 0);
  auto res = client.Post(("/invoke/" + command).c_str(), args.dump(), "application/json");
  CommandAnswer a;
  if (!res) return a;
  a.status = res->status;
  a.text = res->body;
  a.body = nlohmann::json::parse(res->body, nullptr, false);
  return a;
}

// Opens the workspace of the stand-in's default user, answers the next file dialog with `clip`, and
// sends import_replacement_video from a thread of its own; the future gives its answer (see
// invoke_command) and must be waited for while the program object lives. Nothing, and a test
// failure, when the workspace does not open or the dialog's answer is refused.
inline std::optional<std::future<nlohmann::json>> start_clip_import(const ProgramProcess& program,
                                                                    StandinProcess& cloud,
                                                                    const std::filesystem::path& clip) {
  const auto tokens = cloud.issue_tokens(StandinProcess::kDefaultUserId);
  const nlohmann::json opened = invoke_command(
      program, "open_workspace", {{"token", tokens.access_token}, {"expectedUserId", StandinProcess::kDefaultUserId}});
  if (opened.value("status", 0) != 200) {
    ADD_FAILURE() << "the workspace did not open: " << opened.dump();
    return std::nullopt;
  }
  const std::string session = nlohmann::json::parse(opened["body"].get<std::string>()).value("session_id", "");
  auto queued =
      program.client().Post("/host/dialog", nlohmann::json::array({clip.string()}).dump(), "application/json");
  if (!queued || queued->status != 204) {
    ADD_FAILURE() << "the dialog's answer was refused: " << (queued ? queued->body : "no answer");
    return std::nullopt;
  }
  return std::async(std::launch::async, [&program, session] {
    return invoke_command(program, "import_replacement_video", {{"workspaceSession", session}});
  });
}

}  // namespace drawlark::testing
