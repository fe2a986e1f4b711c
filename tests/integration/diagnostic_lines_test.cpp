// The lines the program writes to its standard error as they are (a failed cover grab), read from
// the real headless host's standard error: the line itself from its first character, no prefix.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/uuid_text.h"
#include "services/runtime/storage.h"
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

// The whole line of `text` that begins with `start` at the beginning of a line, or nothing.
std::optional<std::string> line_starting(const std::string& text, const std::string& start) {
  for (std::size_t at = text.find(start); at != std::string::npos; at = text.find(start, at + 1)) {
    if (at != 0 && text[at - 1] != '\n') continue;
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) return std::nullopt;  // not ended yet
    return text.substr(at, end - at);
  }
  return std::nullopt;
}

TEST(DiagnosticLines, AFailedCoverGrabWritesItsLineAsItIs) {
  StandinProcess cloud;
  ProgramOptions options;
  options.env["NEXT_PUBLIC_CLOUD_API_BASE"] = cloud.base_url();
  ProgramProcess program(options);
  auto client = program.client();
  client.set_read_timeout(30, 0);
  const auto tokens = cloud.issue_tokens(StandinProcess::kDefaultUserId);
  auto opened =
      client.Post("/invoke/open_workspace",
                  json({{"token", tokens.access_token}, {"expectedUserId", StandinProcess::kDefaultUserId}}).dump(),
                  "application/json");
  ASSERT_TRUE(opened);
  ASSERT_EQ(opened->status, 200) << opened->body;
  const std::string session = json::parse(opened->body)["session_id"];

  // A video project whose finished segment's file is no video: FFmpeg cannot grab a frame.
  const fs::path account = program.data_dir() / "accounts" / StandinProcess::kDefaultUserId;
  const std::string key = new_storage_key("mp4");
  testing::write_file(account / "storage" / key, "not a video at all");
  const std::string project = Uuid::random_v4().str();
  {
    SQLite::Database db(account / "vexa.db", SQLite::OPEN_READWRITE);
    db.exec("PRAGMA busy_timeout = 5000");
    db.exec("INSERT INTO projects (id, name, type) VALUES ('" + project + "', 'p', 'video')");
    db.exec("INSERT INTO video_segments (id, project_id, group_index, shot_ids, status, storage_key) VALUES ('" +
            Uuid::random_v4().str() + "', '" + project + "', 0, '[]', 'done', '" + key + "')");
  }

  // Listing the projects starts the cover attempt in the background.
  auto listed = client.Post("/invoke/list_projects", json({{"workspaceSession", session}}).dump(), "application/json");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->status, 200) << listed->body;

  const std::string start = "项目 " + project + " 截取封面失败(已忽略):截取封面失败: ";
  std::optional<std::string> line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!(line = line_starting(program.stderr_text(), start)) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(line) << "no line beginning with the project's text in:\n" << program.stderr_text();
  EXPECT_GT(line->size(), start.size()) << "FFmpeg's own words follow the colon";
}

}  // namespace
}  // namespace drawlark
