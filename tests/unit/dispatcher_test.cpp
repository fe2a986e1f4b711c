// The command table and the order in which arguments and the session guard are taken.
#include <gtest/gtest.h>

#include <set>

#include "app/command.h"
#include "support/core_fixture.h"

namespace drawlark {
namespace {

using testing::CoreFixture;

const Uuid kUser = *Uuid::parse("6f1c2a4e-8d3b-4c5a-9e7f-0a1b2c3d4e5f");

const CommandSpec* find_command(std::string_view name) {
  static const CommandIndex index(command_table());
  return index.find(name);
}

TEST(CommandTable, HoldsEveryCommandOnceWithTheGuardOnAllButFour) {
  auto table = command_table();
  ASSERT_EQ(table.size(), 71u);
  std::set<std::string_view> names;
  int guarded = 0, at_once = 0;
  for (const auto& spec : table) {
    EXPECT_TRUE(names.insert(spec.name).second) << spec.name;
    EXPECT_GE(spec.name.size(), 4u);
    EXPECT_LE(spec.name.size(), 29u);
    int guards = 0;
    for (const auto& a : spec.args) guards += a.kind == ArgKind::Guard;
    EXPECT_LE(guards, 1) << spec.name;
    guarded += guards;
    at_once += spec.at_once;
  }
  EXPECT_EQ(guarded, 67);
  EXPECT_EQ(at_once, 3);
  for (auto name : {"ping", "open_external", "close_workspace"}) EXPECT_TRUE(find_command(name)->at_once);
  for (auto name : {"ping", "open_external", "close_workspace", "open_workspace"}) {
    for (const auto& a : find_command(name)->args) EXPECT_NE(a.kind, ArgKind::Guard) << name;
  }
}

TEST(CommandTable, MatchesNamesExactly) {
  CoreFixture f;
  for (const char* name : {"Ping", "PING", "ping ", " ping", "list_projects\n", "list-projects", "", "pin"}) {
    auto r = f.call(name, Json::object());
    EXPECT_FALSE(r.handled) << "'" << name << "'";
  }
  EXPECT_TRUE(f.call("list_projects", Json::object()).handled);
}

TEST(Dispatcher, PingAnswersPongAtOnceWithoutSession) {
  CoreFixture f;
  auto r = f.call("ping", Json::object());
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.replied_at_once);
  EXPECT_EQ(*r.reply, "pong");
}

// What a call answers: ok, an invalid-arguments text containing `needle`, or an AppError.
enum class Outcome { InvalidArgs, Cancelled, Unfinished };

struct OrderCase {
  const char* why;
  const char* command;
  Json args;
  bool with_session;
  Outcome expected;
  const char* needle = "";  // part of the invalid-arguments text
};

TEST(Dispatcher, TakesArgumentsAndGuardInTableOrder) {
  const std::vector<OrderCase> cases = {
      {"argument before the guard: missing argument wins over a missing session", "get_project", Json::object(),
       false, Outcome::InvalidArgs, "`projectId` for command `get_project`"},
      {"all arguments given: the guard reports the closed session", "get_project", {{"projectId", "p"}}, false,
       Outcome::Cancelled},
      {"guard first: closed session wins over a missing argument", "rewrite_video_act", Json::object(), false,
       Outcome::Cancelled},
      {"guard first, session open: the first missing argument is named", "rewrite_video_act", Json::object(), true,
       Outcome::InvalidArgs, "`projectId`"},
      {"a fraction is no signed integer", "rewrite_video_act",
       {{"projectId", "p"}, {"groupIndex", 1.5}, {"shotIds", Json::array()}}, true, Outcome::InvalidArgs,
       "invalid type: floating point `1.5`, expected i64"},
      {"signed 64-bit range", "regenerate_video_segment",
       {{"projectId", "p"}, {"groupIndex", 9223372036854775808ULL}, {"shotIds", Json::array()}}, true,
       Outcome::InvalidArgs, "invalid value: integer `9223372036854775808`, expected i64"},
      {"guard between the handle and the arguments", "prepare_replacement_video", Json::object(), false,
       Outcome::Cancelled},
      {"guard after the handle, session open", "prepare_replacement_video", Json::object(), true,
       Outcome::InvalidArgs, "`draftId`"},
      {"an optional text given as null is none", "create_style",
       {{"body", {{"name", "n"}, {"prompt", "p"}}}, {"token", nullptr}}, true, Outcome::Unfinished},
      {"a required token given as null is refused", "submit_replacement_video",
       {{"projectId", "p"}, {"requestId", "r"}, {"duration", 5}, {"expectedPrice", 10}, {"token", nullptr}}, true,
       Outcome::InvalidArgs, "invalid type: null, expected a string"},
      {"a byte above 255", "upload_shot_image", {{"shotId", "s"}, {"bytes", {1, 256}}, {"filename", "a.png"}}, true,
       Outcome::InvalidArgs, "expected u8"},
      {"an unsigned 32-bit argument below zero", "replacement_frame", {{"draftId", "d"}, {"frame", -1}}, true,
       Outcome::InvalidArgs, "invalid value: integer `-1`, expected u32"},
      {"an unsigned 32-bit argument above its range", "replacement_frame",
       {{"draftId", "d"}, {"frame", 4294967296ULL}}, true, Outcome::InvalidArgs, "expected u32"},
      {"the largest unsigned 64-bit index", "cache_replacement_segment",
       {{"projectId", "p"}, {"batchId", "b"}, {"index", 18446744073709551615ULL}, {"token", testing::token_for(kUser.str())}},
       true, Outcome::Unfinished},
      {"a list of UUID texts with a bad element", "assemble_replacement_video",
       {{"projectId", "p"}, {"batchId", "b"}, {"resultId", "r"}, {"tasks", {"nope"}}}, true, Outcome::InvalidArgs,
       "`tasks`"},
      {"a body that is no record", "generate_batch", {{"projectId", "p"}, {"body", "x"}}, true, Outcome::InvalidArgs,
       "invalid type: string \"x\", expected struct BatchGenerateIn"},
      {"a text argument given as a number", "list_shots", {{"projectId", 7}}, true, Outcome::InvalidArgs,
       "invalid type: integer `7`, expected a string"},
      {"an optional boolean given as a string", "export_video", {{"projectId", "p"}, {"allowPartial", "yes"}}, true,
       Outcome::InvalidArgs, "expected a boolean"},
      {"a list of records must be a list", "prepare_replacement_video",
       {{"draftId", "d"}, {"shots", Json::object()}, {"personCount", 1}, {"operationId", "o"}}, true,
       Outcome::InvalidArgs, "expected a sequence"},
      {"everything in order reaches the command", "list_styles", Json::object(), true, Outcome::Unfinished},
  };
  for (const auto& c : cases) {
    CoreFixture f;
    Json args = c.args;
    if (c.with_session) args["workspaceSession"] = f.open_session(kUser);
    auto r = f.call(c.command, args);
    ASSERT_TRUE(r.handled) << c.why;
    switch (c.expected) {
      case Outcome::InvalidArgs:
        ASSERT_NE(r.invalid_args(), nullptr) << c.why;
        EXPECT_NE(r.invalid_args()->text.find(c.needle), std::string::npos) << c.why << ": " << r.invalid_args()->text;
        EXPECT_NE(r.invalid_args()->text.find(c.command), std::string::npos) << c.why;
        break;
      case Outcome::Cancelled:
        ASSERT_NE(r.app_error(), nullptr) << c.why;
        EXPECT_EQ(*r.app_error(), AppError::make("本地工作区已关闭", "cancelled")) << c.why;
        break;
      case Outcome::Unfinished:
        ASSERT_NE(r.app_error(), nullptr) << c.why;
        EXPECT_EQ(*r.app_error(), AppError::make("该功能尚未提供", "error")) << c.why;
        break;
    }
  }
}

TEST(Dispatcher, GuardedCommandsWithoutSessionAreCancelledOnceTheirArgumentsPass) {
  // Fill every argument with a value of the right kind; only the guard is left to refuse.
  CoreFixture f;
  for (const auto& spec : command_table()) {
    bool guarded = false;
    Json args = Json::object();
    for (const auto& a : spec.args) {
      switch (a.kind) {
        case ArgKind::Guard: guarded = true; break;
        case ArgKind::Text: args[std::string(a.key)] = "x"; break;
        case ArgKind::U32: case ArgKind::U64: case ArgKind::I64: args[std::string(a.key)] = 1; break;
        case ArgKind::TextList: case ArgKind::ByteList: case ArgKind::UuidList: case ArgKind::RecordList:
          args[std::string(a.key)] = Json::array(); break;
        case ArgKind::Record:  // one body that every record of the table reads
          args[std::string(a.key)] = {{"name", "x"}, {"prompt", "x"}, {"appearance", "x"}, {"aspect_ratio", "x"}};
          break;
        default: break;
      }
    }
    if (!guarded) continue;
    auto r = f.call(std::string(spec.name), args);
    ASSERT_NE(r.app_error(), nullptr) << spec.name;
    EXPECT_EQ(r.app_error()->code, "cancelled") << spec.name;
  }
}

TEST(Dispatcher, CloseWorkspace) {
  CoreFixture f;
  auto first = f.open_session(kUser);
  auto second = f.open_session(kUser);

  auto bad = f.call("close_workspace", {{"sessionId", "abc"}});
  ASSERT_NE(bad.app_error(), nullptr);
  EXPECT_EQ(*bad.app_error(), AppError::make("本地工作区暂时无法打开，请重试", "error"));

  auto unknown = f.call("close_workspace", {{"sessionId", Uuid::random_v4().str()}});
  ASSERT_TRUE(unknown.ok());
  EXPECT_TRUE(unknown.reply->is_null());

  auto closed = f.call("close_workspace", {{"sessionId", first}});
  ASSERT_TRUE(closed.ok());
  EXPECT_TRUE(closed.replied_at_once);

  auto after = f.call("list_styles", {{"workspaceSession", first}});
  EXPECT_EQ(after.app_error()->code, "cancelled");
  auto other = f.call("list_styles", {{"workspaceSession", second}});
  EXPECT_EQ(other.app_error()->message, "该功能尚未提供") << "the other session of the account stays open";

  auto missing = f.call("close_workspace", Json::object());
  ASSERT_NE(missing.invalid_args(), nullptr);
}

TEST(Dispatcher, PageLoadOfTheMainWindowClearsEverySession) {
  CoreFixture f;
  auto id = f.open_session(kUser);
  auto gen = *f.core().state().current_generation();
  f.core().on_page_load_started("other");
  EXPECT_EQ(f.call("list_styles", {{"workspaceSession", id}}).app_error()->message, "该功能尚未提供");
  f.core().on_page_load_started("main");
  EXPECT_EQ(f.call("list_styles", {{"workspaceSession", id}}).app_error()->code, "cancelled");
  EXPECT_EQ(*f.core().state().current_generation(), gen + 1);
  // An open that read the generation before the reload cannot hand its session to the new page.
  auto stale = f.core().state().create_session(gen, WorkspaceSession{});
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().code, "cancelled");
}

class RecordingHost final : public HostHandle {
 public:
  std::vector<std::string> opened;
  bool fail_open = false;
  void emit(std::string_view, const OJson&) override {}
  Result<void> open_url(const std::string& url) override {
    if (fail_open) return fail(AppError::internal("no handler"));
    opened.push_back(url);
    return {};
  }
  std::optional<std::vector<std::filesystem::path>> pick_files(const OpenFileDialog&) override { return {}; }
  std::optional<std::filesystem::path> save_file(const SaveFileDialog&) override { return {}; }
  std::optional<std::string> ask(const MessageDialog&) override { return {}; }
};

TEST(Dispatcher, OpenExternal) {
  struct Case {
    const char* url;
    const char* error;   // nullptr: opened
    const char* opened;  // what the opener receives
  };
  const Case cases[] = {
      {"https://example.com/help?a=1#top", nullptr, "https://example.com/help?a=1#top"},
      {"HTTP://Example.COM/Path", nullptr, "http://example.com/Path"},
      {"mailto:someone@example.com", "仅支持 HTTP 或 HTTPS 外部链接", nullptr},
      {"file:///etc/passwd", "仅支持 HTTP 或 HTTPS 外部链接", nullptr},
      {"javascript:alert(1)", "仅支持 HTTP 或 HTTPS 外部链接", nullptr},
      {"plain words", "外部链接格式无效", nullptr},
      {"/relative/path", "外部链接格式无效", nullptr},
      {"https://exa mple.com/", "外部链接格式无效", nullptr},
      {"https://", "外部链接格式无效", nullptr},
  };
  for (const auto& c : cases) {
    CoreFixture f;
    RecordingHost host;
    f.core().attach_host(&host);
    auto r = f.call("open_external", {{"url", c.url}});
    if (c.error) {
      ASSERT_NE(r.app_error(), nullptr) << c.url;
      EXPECT_EQ(*r.app_error(), AppError::make(c.error, "error")) << c.url;
      EXPECT_TRUE(host.opened.empty()) << c.url;
    } else {
      ASSERT_TRUE(r.ok()) << c.url;
      EXPECT_TRUE(r.reply->is_null());
      ASSERT_EQ(host.opened.size(), 1u) << c.url;
      EXPECT_EQ(host.opened[0], c.opened);
    }
  }
  CoreFixture f;
  RecordingHost host;
  host.fail_open = true;
  f.core().attach_host(&host);
  auto r = f.call("open_external", {{"url", "https://example.com"}});
  ASSERT_NE(r.app_error(), nullptr);
  EXPECT_EQ(r.app_error()->message, "打开链接失败: no handler");
}

}  // namespace
}  // namespace drawlark
