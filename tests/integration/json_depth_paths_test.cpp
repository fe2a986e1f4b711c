// Every reader of JSON that comes from outside the program, at the nesting bound, one level past
// it and at 100,000 levels: cloud answers from a server of our own on loopback, a column of a real
// SQLite file, a clip folder's selection file, the login token, the update answer, the page's
// messages and the language model's answers. Past the bound each refuses with its own error, and
// a deep text never reaches a walk that recurses (a copy, a compare, a dump).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/json_errors.h"
#include "base/login_token.h"
#include "base/uuid_text.h"
#include "db/row.h"
#include "host/page_message.h"
#include "host/updater.h"
#include "providers/cloud.h"
#include "providers/cloud_llm.h"
#include "providers/cloud_video.h"
#include "services/replacement/replacement_checks.h"
#include "services/storyboard/storyboard_parse.h"
#include "services/video/video_rewrite_answer.h"
#include "support/core_fixture.h"
#include "support/hostile_server.h"
#include "support/program_process.h"
#include "support/standin_process.h"

namespace drawlark {
namespace {

using testing::HostileServer;
using testing::ProgramOptions;
using testing::ProgramProcess;
using testing::StandinProcess;
using testing::TempDir;

constexpr std::size_t kIssueDepth = 100000;  // the nesting of the answer that once took the program down
constexpr std::string_view kToken = "depth-token";
const std::string kSubject = "5f0c3a8e-2b7d-4c19-9e64-1d2a7b3c8f01";

std::string arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// An object of `members` with one more member "pad" that nests the whole object `depth` deep.
std::string padded(std::string_view members, std::size_t depth) {
  return "{" + std::string(members) + "\"pad\":" + arrays(depth - 1) + "}";
}

std::string message_of(const auto& result) { return result ? std::string("ok") : result.error().message; }

// The body of one answer from a server on loopback that answers `status` with it.
template <class Call>
std::string against_server(int status, const std::string& body, Call&& call) {
  HostileServer server(HostileServer::fixed(status, body));
  return call(server.base_url());
}

std::string base64_url(std::string_view bytes) {
  std::string text = encode_base64(bytes);
  for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

// The column `params` of a row in a real SQLite file holding `text`, read as JSON and written out
// again as a view would write it.
std::string stored_column(const std::string& text) {
  TempDir dir;
  SQLite::Database db((dir.path() / "rows.db").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  db.exec("CREATE TABLE shots (params TEXT)");
  SQLite::Statement insert(db, "INSERT INTO shots (params) VALUES (?)");
  insert.bind(1, text);
  insert.exec();
  SQLite::Statement select(db, "SELECT params FROM shots");
  if (!select.executeStep()) return "no row";
  try {
    const std::optional<Json> params = db::Row(select).opt_json("params");
    const Json copy = *params;
    return copy.dump().size() == text.size() ? "ok" : "changed";
  } catch (const db::RowError& e) {
    return e.what();
  }
}

struct Path {
  const char* name;
  std::function<std::string(std::size_t depth)> run;  // the outcome of a text nested `depth` deep
  std::string at_bound;                               // the outcome at the bound
  std::string past_bound;                             // one level past it, and far past it
};

std::vector<Path> paths() {
  const std::string too_deep = describe(JsonParseFailure::TooDeep);
  return {
      {"the language model's answer to a chat or the split",
       [](std::size_t depth) {
         return against_server(200, padded(R"("content":"分镜",)", depth), [](const std::string& base) {
           auto chat = cloud_llm_chat(kToken, {{"user", "分镜"}}, {}, ChatSettings{base, std::chrono::seconds(60)});
           return chat ? *chat : chat.error().message;
         });
       },
       "分镜", std::string(kChatOperation.network_message)},
      {"the message of a failed cloud answer",
       [](std::size_t depth) {
         return map_cloud_error(500, padded(R"("message":"积分不足",)", depth), "生图服务暂时不可用",
                                ErrorCode::ImageProviderError)
             .message;
       },
       "积分不足", "生图服务暂时不可用（500）"},
      {"the account check",
       [](std::size_t depth) {
         return against_server(200, padded(R"("id":"u1","phone":"138",)", depth), [](const std::string& base) {
           auto account = fetch_account(base, std::string(kToken), std::chrono::seconds(60));
           return account ? account->id : account.error().message;
         });
       },
       "u1", workspace_unavailable().message},
      {"a video task's start",
       [](std::size_t depth) {
         auto started = decode_started(padded(R"("id":"task-1","status":"queued",)", depth));
         return started ? started->id : std::string("refused");
       },
       "task-1", "refused"},
      {"the login token's subject",
       [&](std::size_t depth) {
         const std::string payload = padded("\"sub\":\"" + kSubject + "\",", depth);
         auto subject = token_subject("e30." + base64_url(payload) + ".c2ln");
         return subject ? subject->str() : std::string("none");
       },
       kSubject, "none"},
      {"the update answer",
       [](std::size_t depth) {
         auto offer =
             updater::parse_manifest(padded(R"("version":"9.0.0","url":"https://u","signature":"s",)", depth), "t");
         return offer ? offer->url : offer.error();
       },
       "https://u", "the update answer " + too_deep},
      {"a JSON column of the database", [](std::size_t depth) { return stored_column(padded("", depth)); }, "ok",
       "error occurred while decoding column \"params\": " + too_deep},
      {"a clip's selection file with a deep member",
       [](std::size_t depth) {
         const bool current =
             selection_text_is_current(padded(R"("numbered":false,"personCount":1,"shots":[],)", depth), {}, 1);
         return std::string(current ? "current" : "not current");
       },
       "current", "not current"},
      {"a clip's selection file that is a deep list",
       [](std::size_t depth) {
         return std::string(selection_text_is_current(arrays(depth), {}, 1) ? "current" : "not current");
       },
       "not current", "not current"},
      {"the act rewrite's answer",
       [](std::size_t depth) {
         // root, shots, the shot and its audio hold the bgm value, which the reader throws away
         const std::string answer =
             R"({"shots":[{"shot_no":1,"scene":"s","mood":"m","shot_size":"z","camera":"c","visual":"v",)"
             R"("audio":{"sfx":"","dialogue":"旁白：v","bgm":)" +
             arrays(depth - 4) + "}}]}";
         auto shots = decode_rewrite_answer(answer);
         return shots ? std::to_string(shots->size()) + " shot" : shots.error().message;
       },
       "1 shot", "the answer " + too_deep},
      {"the act rewrite's answer repeating a key at every level",
       [](std::size_t depth) {
         std::string bgm;
         for (std::size_t i = 4; i < depth; ++i) bgm += R"({"k":1,"k":)";
         bgm += "1" + std::string(depth - 4, '}');
         auto shots = decode_rewrite_answer(
             R"({"shots":[{"shot_no":1,"scene":"s","mood":"m","shot_size":"z","camera":"c","visual":"v",)"
             R"("audio":{"sfx":"","dialogue":"旁白：v","bgm":)" +
             bgm + "}}]}");
         return shots ? std::to_string(shots->size()) + " shot" : shots.error().message;
       },
       "1 shot", "the answer " + too_deep},
      {"the split's answer text", [](std::size_t depth) { return message_of(parse_video_answer(arrays(depth))); },
       "未生成有效分镜，请修改脚本或重试", "未生成有效分镜，请修改脚本或重试"},
      {"a page message's arguments",
       [](std::size_t depth) {
         const PageMessage read = read_page_message(R"({"id":7,"cmd":"ping","args":{"a":)" + arrays(depth - 1) + "}}");
         if (read.value.is_discarded()) return std::string("dropped");
         return (read.too_deep ? "too deep: " : "read: ") + read.value["id"].dump() + " " +
                read.value["cmd"].get<std::string>() + (read.value.contains("args") ? " with args" : "");
       },
       "read: 7 ping with args", "too deep: 7 ping"},
  };
}

TEST(JsonDepthPaths, EachReaderTakesTheBoundAndRefusesPastItWithItsOwnError) {
  for (const Path& path : paths()) {
    SCOPED_TRACE(path.name);
    EXPECT_EQ(path.run(kMaxJsonDepth), path.at_bound);
    EXPECT_EQ(path.run(kMaxJsonDepth + 1), path.past_bound);
  }
}

TEST(JsonDepthPaths, NoReaderFallsOverOnTheDeepestAnswer) {
  for (const Path& path : paths()) {
    SCOPED_TRACE(path.name);
    EXPECT_EQ(path.run(kIssueDepth), path.past_bound);
  }
}

// The program as users run it, its cloud the stand-in: the model's answer to a storyboard split is
// 100,000 nested arrays, as a whole body and as the model's text. The split fails with the chat's
// own error and the program goes on answering.
TEST(JsonDepthPaths, TheHostOutlivesADeepAnswerToTheSplit) {
  using nlohmann::json;
  StandinProcess cloud;
  TempDir data;
  ProgramOptions options;
  options.env["NEXT_PUBLIC_CLOUD_API_BASE"] = cloud.base_url();
  options.data_dir = data.path();
  ProgramProcess program(options);
  httplib::Client client = program.client();
  client.set_read_timeout(60, 0);
  const auto invoke = [&](const std::string& command, const json& args) {
    auto res = client.Post(("/invoke/" + command).c_str(), args.dump(), "application/json");
    if (!res) return json{{"no answer", command}};
    return res->status == 200 ? json::parse(res->body) : json{{"refused", res->body}};
  };
  const std::string token = cloud.issue_tokens(StandinProcess::kDefaultUserId).access_token;
  const json opened = invoke("open_workspace", {{"token", token}, {"expectedUserId", StandinProcess::kDefaultUserId}});
  ASSERT_TRUE(opened.contains("session_id")) << opened.dump();
  const std::string session = opened["session_id"];

  struct Case {
    const char* why;
    json fault;  // on /llm/storyboard
    std::string error;
  };
  const Case cases[] = {
      {"the whole body", {{"status", 200}, {"body", arrays(kIssueDepth)}}, std::string(kChatOperation.network_message)},
      {"the model's text",
       {{"status", 200}, {"body", json{{"content", arrays(kIssueDepth)}}.dump()}},
       "未生成有效分镜，请修改脚本或重试"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    json fault = c.fault;
    fault["path"] = "/llm/storyboard";
    fault["times"] = 1;
    cloud.add_fault(fault);
    const std::string project = Uuid::random_v4().str();
    {
      SQLite::Database db((data.path() / "accounts" / StandinProcess::kDefaultUserId / "vexa.db").string(),
                          SQLite::OPEN_READWRITE);
      db.setBusyTimeout(15000);
      db.exec("INSERT INTO projects (id, name, script, type, style_id) VALUES ('" + project +
              "', 'P', '小猫醒来。', 'video', (SELECT id FROM styles WHERE status = 'active' AND trim(prompt) <> '' "
              "ORDER BY id LIMIT 1))");
    }
    const json ticket =
        invoke("split_storyboard",
               {{"projectId", project}, {"body", json::object()}, {"token", token}, {"workspaceSession", session}});
    ASSERT_TRUE(ticket.contains("id")) << ticket.dump();
    json job;
    for (int i = 0; i < 1500; ++i) {
      job = invoke("get_job", {{"jobId", ticket["id"]}, {"workspaceSession", session}});
      if (job.value("status", "") != "pending" && job.value("status", "") != "running") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(job.value("status", ""), "failed") << job.dump();
    EXPECT_EQ(job.value("error", ""), c.error) << job.dump();
    EXPECT_EQ(invoke("ping", json::object()), json("pong"));
  }
}

}  // namespace
}  // namespace drawlark
