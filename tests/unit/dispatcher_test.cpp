// The command table and the order in which arguments and the session guard are taken.
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

#include "app/command.h"
#include "models/style.h"
#include "support/core_fixture.h"

namespace drawlark {
namespace {

using testing::CoreFixture;

const Uuid kUser = *Uuid::parse("6f1c2a4e-8d3b-4c5a-9e7f-0a1b2c3d4e5f");

const CommandSpec* find_command(std::string_view name) {
  static const CommandIndex index(command_table());
  return index.find(name);
}

// Commands made for these tests, one per shape of argument list, so that the order in which
// arguments and the guard are taken is tested apart from the commands of the program. Each
// answers "reached" or, with a record, what it read.
Result<OJson> reached(CommandContext&) { return OJson("reached"); }

Result<OJson> style_names(CommandContext& ctx) {
  const models::StyleCreate& body = ctx.body<models::StyleCreate>();
  return OJson(body.name + "/" + body.prompt);
}

Result<OJson> style_list_names(CommandContext& ctx) {
  OJson names = OJson::array();
  for (const auto& style : ctx.body_list<models::StyleCreate>("styles")) names.push_back(style.name);
  return names;
}

Result<OJson> asks_the_wrong_type(CommandContext& ctx) {
  return OJson(ctx.body<models::StyleUpdate>().name.value_or(""));
}

const std::vector<CommandSpec>& probe_table() {
  static const std::vector<CommandSpec> table = {
      {"probe_guard_first",
       {arg_guard(), arg(ArgKind::Text, "projectId"), arg(ArgKind::I64, "groupIndex"),
        arg(ArgKind::TextList, "shotIds"), arg(ArgKind::OptText, "token")},
       false,
       reached},
      {"probe_handle_then_guard",
       {arg_handle(), arg_guard(), arg(ArgKind::Text, "draftId"), arg_record_list("shots", "ShotSelection", nullptr),
        arg(ArgKind::U64, "personCount"), arg(ArgKind::Text, "operationId")},
       false,
       reached},
      {"probe_record_and_token",
       {arg_record("body", "StyleCreate", models::read_style_create), arg(ArgKind::OptText, "token"), arg_guard()},
       false,
       style_names},
      {"probe_record_list",
       {arg_guard(), arg_record_list("styles", "StyleCreate", models::read_style_create)},
       false,
       style_list_names},
      {"probe_wrong_type", {arg_record("body", "StyleCreate", models::read_style_create)}, false, asks_the_wrong_type},
      {"probe_form_only", {arg_record("draft", "ProjectDraft", nullptr)}, false, reached},
      {"probe_required_token",
       {arg_guard(), arg(ArgKind::Text, "projectId"), arg(ArgKind::Text, "requestId"), arg(ArgKind::U32, "duration"),
        arg(ArgKind::U32, "expectedPrice"), arg(ArgKind::Text, "token")},
       false,
       reached},
      {"probe_frame", {arg_guard(), arg(ArgKind::Text, "draftId"), arg(ArgKind::U32, "frame")}, false, reached},
      {"probe_index",
       {arg_guard(), arg(ArgKind::Text, "projectId"), arg(ArgKind::U64, "index"), arg(ArgKind::Text, "token")},
       false,
       reached},
      {"probe_optional_flag",
       {arg(ArgKind::Text, "projectId"), arg(ArgKind::OptBool, "allowPartial"), arg_guard()},
       false,
       reached},
      {"probe_guarded", {arg_guard()}, false, reached},
  };
  return table;
}

const CommandSpec& probe(std::string_view name) {
  static const CommandIndex index(probe_table());
  const CommandSpec* spec = index.find(name);
  if (!spec) throw std::logic_error("no probe " + std::string(name));
  return *spec;
}

// Runs a probe on the fixture's core, so that it sees the fixture's sessions.
Reply run_probe(CoreFixture& f, std::string_view name, Json args) { return run_command(f.core(), probe(name), args); }

TEST(CommandTable, HoldsEveryCommandOnceWithTheGuardOnAllButFour) {
  std::set<std::string_view> names;
  for (const auto& spec : command_table()) {
    EXPECT_TRUE(names.insert(spec.name).second) << spec.name;
    int guards = 0;
    for (const auto& a : spec.args) guards += a.kind == ArgKind::Guard;
    EXPECT_LE(guards, 1) << spec.name;
  }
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

// What a call answers: the command's answer, an invalid-arguments text containing `needle`, or an
// AppError.
enum class Outcome { InvalidArgs, Cancelled, Reached };

struct OrderCase {
  const char* why;
  const char* command;
  Json args;
  bool with_session;
  Outcome expected;
  const char* needle = "";  // part of the invalid-arguments text, or the answer when reached
};

void expect_outcome(const OrderCase& c, const Reply& reply) {
  switch (c.expected) {
    case Outcome::InvalidArgs: {
      ASSERT_FALSE(reply.has_value()) << c.why;
      const auto* invalid = std::get_if<InvalidArgs>(&reply.error());
      ASSERT_NE(invalid, nullptr) << c.why;
      EXPECT_NE(invalid->text.find(c.needle), std::string::npos) << c.why << ": " << invalid->text;
      EXPECT_NE(invalid->text.find(c.command), std::string::npos) << c.why;
      break;
    }
    case Outcome::Cancelled: {
      ASSERT_FALSE(reply.has_value()) << c.why;
      const auto* error = std::get_if<AppError>(&reply.error());
      ASSERT_NE(error, nullptr) << c.why;
      EXPECT_EQ(*error, AppError::make("本地工作区已关闭", "cancelled")) << c.why;
      break;
    }
    case Outcome::Reached:
      ASSERT_TRUE(reply.has_value()) << c.why;
      EXPECT_EQ(*reply, OJson(*c.needle ? c.needle : "reached")) << c.why;
      break;
  }
}

TEST(Dispatcher, TakesArgumentsAndGuardInTableOrder) {
  // Commands of the program that are built: their arguments stay where they are.
  const std::vector<OrderCase> cases = {
      {"argument before the guard: missing argument wins over a missing session", "get_project", Json::object(), false,
       Outcome::InvalidArgs, "`projectId` for command `get_project`"},
      {"all arguments given: the guard reports the closed session",
       "get_project",
       {{"projectId", "p"}},
       false,
       Outcome::Cancelled},
      {"a byte above 255",
       "upload_shot_image",
       {{"shotId", "s"}, {"bytes", {1, 256}}, {"filename", "a.png"}},
       true,
       Outcome::InvalidArgs,
       "expected u8"},
      {"a body that is no record",
       "generate_batch",
       {{"projectId", "p"}, {"body", "x"}},
       true,
       Outcome::InvalidArgs,
       "invalid type: string \"x\", expected struct BatchGenerateIn"},
      {"a text argument given as a number",
       "list_shots",
       {{"projectId", 7}},
       true,
       Outcome::InvalidArgs,
       "invalid type: integer `7`, expected a string"},
  };
  for (const auto& c : cases) {
    CoreFixture f;
    Json args = c.args;
    if (c.with_session) args["workspaceSession"] = f.open_session(kUser);
    auto r = f.call(c.command, args);
    ASSERT_TRUE(r.handled) << c.why;
    expect_outcome(c, r.reply);
  }
}

TEST(Dispatcher, TakesEachKindOfArgumentInOrder) {
  const std::vector<OrderCase> cases = {
      {"guard first: closed session wins over a missing argument", "probe_guard_first", Json::object(), false,
       Outcome::Cancelled},
      {"guard first, session open: the first missing argument is named", "probe_guard_first", Json::object(), true,
       Outcome::InvalidArgs, "`projectId`"},
      {"a fraction is no signed integer",
       "probe_guard_first",
       {{"projectId", "p"}, {"groupIndex", 1.5}, {"shotIds", Json::array()}},
       true,
       Outcome::InvalidArgs,
       "invalid type: floating point `1.5`, expected i64"},
      {"signed 64-bit range",
       "probe_guard_first",
       {{"projectId", "p"}, {"groupIndex", 9223372036854775808ULL}, {"shotIds", Json::array()}},
       true,
       Outcome::InvalidArgs,
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"guard between the handle and the arguments", "probe_handle_then_guard", Json::object(), false,
       Outcome::Cancelled},
      {"guard after the handle, session open", "probe_handle_then_guard", Json::object(), true, Outcome::InvalidArgs,
       "`draftId`"},
      {"an optional text given as null is none",
       "probe_record_and_token",
       {{"body", {{"name", "n"}, {"prompt", "p"}}}, {"token", nullptr}},
       true,
       Outcome::Reached,
       "n/p"},
      {"a record in its array form reaches the command typed",
       "probe_record_and_token",
       {{"body", {"a", "b"}}},
       true,
       Outcome::Reached,
       "a/b"},
      {"a record's fault comes before the guard that follows it",
       "probe_record_and_token",
       {{"body", {{"name", "n"}}}},
       false,
       Outcome::InvalidArgs,
       "invalid args `body` for command `probe_record_and_token`: missing field `prompt`"},
      {"a missing record", "probe_record_and_token", Json::object(), true, Outcome::InvalidArgs,
       "command probe_record_and_token missing required key body"},
      {"a list of records names the first faulty element's fault",
       "probe_record_list",
       {{"styles", {{"a", "p"}, {"b"}}}},
       true,
       Outcome::InvalidArgs,
       "invalid length 1, expected struct StyleCreate with 2 elements"},
      {"a list of records must be a list",
       "probe_record_list",
       {{"styles", Json::object()}},
       true,
       Outcome::InvalidArgs,
       "expected a sequence"},
      {"a record without a reader is checked for its form only",
       "probe_form_only",
       {{"draft", {{"anything", 1}}}},
       false,
       Outcome::Reached},
      {"a record without a reader must still be a record",
       "probe_form_only",
       {{"draft", "x"}},
       false,
       Outcome::InvalidArgs,
       "invalid type: string \"x\", expected struct ProjectDraft"},
      {"a required token given as null is refused",
       "probe_required_token",
       {{"projectId", "p"}, {"requestId", "r"}, {"duration", 5}, {"expectedPrice", 10}, {"token", nullptr}},
       true,
       Outcome::InvalidArgs,
       "invalid type: null, expected a string"},
      {"an unsigned 32-bit argument below zero",
       "probe_frame",
       {{"draftId", "d"}, {"frame", -1}},
       true,
       Outcome::InvalidArgs,
       "invalid value: integer `-1`, expected u32"},
      {"an unsigned 32-bit argument above its range",
       "probe_frame",
       {{"draftId", "d"}, {"frame", 4294967296ULL}},
       true,
       Outcome::InvalidArgs,
       "expected u32"},
      {"the largest unsigned 64-bit index",
       "probe_index",
       {{"projectId", "p"}, {"index", 18446744073709551615ULL}, {"token", testing::token_for(kUser.str())}},
       true,
       Outcome::Reached},
      {"an optional boolean given as a string",
       "probe_optional_flag",
       {{"projectId", "p"}, {"allowPartial", "yes"}},
       true,
       Outcome::InvalidArgs,
       "expected a boolean"},
      {"a list of records without a reader must be a list",
       "probe_handle_then_guard",
       {{"draftId", "d"}, {"shots", Json::object()}, {"personCount", 1}, {"operationId", "o"}},
       true,
       Outcome::InvalidArgs,
       "expected a sequence"},
      {"everything in order reaches the command", "probe_guarded", Json::object(), true, Outcome::Reached},
  };
  for (const auto& c : cases) {
    CoreFixture f;
    Json args = c.args;
    if (c.with_session) args["workspaceSession"] = f.open_session(kUser);
    expect_outcome(c, run_probe(f, c.command, args));
  }
}

TEST(Dispatcher, RecordListReachesTheCommandInOrder) {
  CoreFixture f;
  auto r = run_probe(
      f, "probe_record_list",
      {{"workspaceSession", f.open_session(kUser)}, {"styles", {{"a", "p"}, {{"name", "b"}, {"prompt", "q"}}}}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, OJson::parse(R"(["a","b"])"));
}

TEST(Dispatcher, AskingForARecordOfAnotherTypeIsAProgrammingError) {
  CoreFixture f;
  const Json args{{"body", {{"name", "n"}, {"prompt", "p"}}}};
  auto read = take_arguments(probe("probe_wrong_type"), args, f.core().state());
  ASSERT_TRUE(read);
  ASSERT_EQ(read->records.size(), 1u);
  CommandContext ctx{f.core(), "probe_wrong_type", args, std::nullopt, std::move(read->records)};
  EXPECT_EQ(ctx.body<models::StyleCreate>().prompt, "p");
  EXPECT_THROW((void)ctx.body<models::StyleUpdate>(), std::logic_error);
  EXPECT_THROW((void)ctx.body<models::StyleCreate>("draft"), std::logic_error) << "no record under that key";
  EXPECT_THROW((void)ctx.body_list<models::StyleCreate>("body"), std::logic_error) << "one record is no list";

  // A record without a reader keeps no value to ask for.
  const Json draft{{"draft", Json::array()}};
  auto form_only = take_arguments(probe("probe_form_only"), draft, f.core().state());
  ASSERT_TRUE(form_only);
  EXPECT_TRUE(form_only->records.empty());

  // Through the dispatcher the fault answers as an internal error rather than ending the program.
  auto r = run_probe(f, "probe_wrong_type", args);
  ASSERT_FALSE(r.has_value());
  const auto* error = std::get_if<AppError>(&r.error());
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(error->message.starts_with("操作失败: command probe_wrong_type: argument body holds ")) << error->message;
}

TEST(Dispatcher, GuardedCommandsWithoutSessionAreCancelledOnceTheirArgumentsPass) {
  // Fill every argument with a value of the right kind; only the guard is left to refuse.
  CoreFixture f;
  for (const auto& spec : command_table()) {
    bool guarded = false;
    Json args = Json::object();
    for (const auto& a : spec.args) {
      switch (a.kind) {
        case ArgKind::Guard:
          guarded = true;
          break;
        case ArgKind::Text:
          args[std::string(a.key)] = "x";
          break;
        case ArgKind::U32:
        case ArgKind::U64:
        case ArgKind::I64:
          args[std::string(a.key)] = 1;
          break;
        case ArgKind::TextList:
        case ArgKind::ByteList:
        case ArgKind::RecordList:
          args[std::string(a.key)] = Json::array();
          break;
        case ArgKind::Record:  // one body that every record of the table reads
          args[std::string(a.key)] = {{"name", "x"}, {"prompt", "x"}, {"appearance", "x"}, {"aspect_ratio", "x"}};
          break;
        default:
          break;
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

  auto after = run_probe(f, "probe_guarded", {{"workspaceSession", first}});
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(std::get<AppError>(after.error()).code, "cancelled");
  auto other = run_probe(f, "probe_guarded", {{"workspaceSession", second}});
  EXPECT_TRUE(other.has_value()) << "the other session of the account stays open";

  auto missing = f.call("close_workspace", Json::object());
  ASSERT_NE(missing.invalid_args(), nullptr);
}

TEST(Dispatcher, PageLoadOfTheMainWindowClearsEverySession) {
  CoreFixture f;
  auto id = f.open_session(kUser);
  auto gen = *f.core().state().current_generation();
  f.core().on_page_load_started("other");
  EXPECT_TRUE(run_probe(f, "probe_guarded", {{"workspaceSession", id}}).has_value());
  f.core().on_page_load_started("main");
  auto after = run_probe(f, "probe_guarded", {{"workspaceSession", id}});
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(std::get<AppError>(after.error()).code, "cancelled");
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
      // Read as a browser reads an address: control characters and spaces at both ends dropped,
      // tabs and line breaks removed anywhere, what an address cannot hold percent-encoded, and
      // the opener given the address as the parse writes it back.
      {"  https://example.com/a b?q=c d#e f \n", nullptr, "https://example.com/a%20b?q=c%20d#e%20f"},
      {"\x01\x1F https://example.com/ \x7F\x1F", nullptr, "https://example.com/%20%7F"},
      {"\thttps://exam\nple.com/pa\tth?x=\r\n1", nullptr, "https://example.com/path?x=1"},
      {"https://example.com/\"<>`{}^?'\"<>`{}^#\"<>`{}^", nullptr,
       "https://example.com/%22%3C%3E%60%7B%7D%5E?%27%22%3C%3E`{}^#%22%3C%3E%60{}^"},
      {"https://example.com/路径?q=值#片段", nullptr,
       "https://example.com/%E8%B7%AF%E5%BE%84?q=%E5%80%BC#%E7%89%87%E6%AE%B5"},
      {"https://example.com/a%20b?c=%E5%80%BC", nullptr, "https://example.com/a%20b?c=%E5%80%BC"},
      {"https:example.com/x", nullptr, "https://example.com/x"},
      {"https:\\\\example.com\\a\\b?c\\d", nullptr, "https://example.com/a/b?c\\d"},
      {"https:///example.com/x", nullptr, "https://example.com/x"},
      {"https://example.com/a/./b/../c", nullptr, "https://example.com/a/c"},
      {"https://example.com:443/x", nullptr, "https://example.com/x"},
      {"http://example.com:80", nullptr, "http://example.com/"},
      {"https://example.com:80/x", nullptr, "https://example.com:80/x"},
      {"https://user name:pa ss@example.com/", nullptr, "https://user%20name:pa%20ss@example.com/"},
      {"https://@example.com/", nullptr, "https://example.com/"},
      {"\u3000https://example.com/", "外部链接格式无效", nullptr},
      {"  mailto:some one@example.com", "仅支持 HTTP 或 HTTPS 外部链接", nullptr},
      {"", "外部链接格式无效", nullptr},
      {" \t\n", "外部链接格式无效", nullptr},
      {"https://exa\u3000mple.com/", "外部链接格式无效", nullptr},
      {"https://exa\u00A0mple.com/", "外部链接格式无效", nullptr},
      {"https://example.com:99999/", "外部链接格式无效", nullptr},
      {"https:// /", "外部链接格式无效", nullptr},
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
