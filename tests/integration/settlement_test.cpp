// Settlement of storyboard runs against a real database and the cloud stand-in: the request with its
// one repetition, the settlement of one marker, the recovery's passes, and runs interrupted at
// every step by killing the program, each of which must end finished or voided, never both.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <nlohmann/json.hpp>

#include "base/uuid_text.h"
#include "db/pool.h"
#include "services/runtime/jobs.h"
#include "services/storyboard/settlements.h"
#include "support/migrated_db.h"
#include "support/program_process.h"
#include "support/standin_process.h"

namespace drawlark::testing {
namespace {

using nlohmann::json;

// The stand-in's view of the runs: {<request id>: {charged, outcome, *_requests}}.
json settlement_runs(StandinProcess& cloud) {
  auto res = cloud.client().Get("/__control/settlements");
  // Throws when there is no answer or the status is not 200, so a broken cloud fails the test
  // loudly rather than looking like "no runs".
  if (!res || res->status != 200) throw std::runtime_error("no settlement runs from the stand-in");
  return json::parse(res->body);
}

// The settlement requests the stand-in received for one run, as action words, oldest first.
std::vector<std::string> actions_sent(StandinProcess& cloud, const std::string& id) {
  std::vector<std::string> actions;
  // The run's id is part of the prefix. Other runs' requests, and the bare "/llm/storyboard" model
  // request, are skipped; for example ".../<id>/charge" gives "charge".
  const std::string prefix = "/llm/storyboard/" + id + "/";
  for (const json& r : cloud.requests()) {
    const std::string path = r["path"];
    if (path.starts_with(prefix)) actions.push_back(path.substr(prefix.size()));
  }
  return actions;
}

// Each test gets its own cloud process, a freshly migrated database, an empty job registry and its
// own recovery wake.
class SettlementTest : public ::testing::Test {
 protected:
  SettlementTest() {
    // The body runs after all members are built, so cloud_ is already listening.
    token_ = cloud_.issue_tokens(StandinProcess::kDefaultUserId).access_token;
    settings_.base = cloud_.base_url();
  }

  // Opens a separate connection on the pool's file each time it is called. Markers are written and
  // read outside the code under test.
  SQLite::Database db() { return SQLite::Database(db_.pool().path().string(), SQLite::OPEN_READWRITE); }

  // A marker written `age_seconds` ago.
  void put_marker(const std::string& id_text, int committed, int age_seconds = 0) {
    auto d = db();
    SQLite::Statement insert(d,
                             "INSERT INTO storyboard_settlements (request_id, committed, created_at) "
                             "VALUES (?, ?, datetime('now', ?))");
    insert.bind(1, id_text);
    insert.bind(2, committed);
    // For example, age 120 binds "-120 seconds", which makes a marker two minutes old. The
    // committed values used are 0 (open), 1 (saved) and -1 (voided).
    insert.bind(3, "-" + std::to_string(age_seconds) + " seconds");
    insert.exec();
  }

  std::optional<int> marker(const std::string& id_text) {
    auto d = db();
    SQLite::Statement q(d, "SELECT committed FROM storyboard_settlements WHERE request_id = ?");
    q.bind(1, id_text);
    // No row gives nullopt, which is what "removed" means in the expectations.
    if (!q.executeStep()) return std::nullopt;
    return q.getColumn(0).getInt();
  }

  // A run the service already charged, as a split's storage transaction leaves it.
  void charge(const Uuid& id) {
    // A failed ASSERT here returns only from this helper. The failure is still recorded on the
    // test.
    ASSERT_TRUE(post_storyboard_settlement(id, token_, SettlementAction::Charge, settings_));
  }

  // Declaration order matters: cloud_ must exist before token_ and settings_ are filled in.
  StandinProcess cloud_;
  MigratedDb db_;
  std::string token_;
  SettlementSettings settings_;
  JobRegistry jobs_;
  RecoveryWake wake_;
};

// ---- the request ---------------------------------------------------------------------------

struct RequestCase {
  const char* why;
  std::optional<json> fault;  // applied to the run's path
  bool expired_token;
  int requests;                        // how many reached the service
  std::optional<std::string> message;  // none: success
  std::string code;
};

// At most two requests are ever sent. The second is sent only when no answer came or the status
// was 5xx. In the 502 case the fault has no "times", so both attempts are refused and the body's
// message is kept.
TEST_F(SettlementTest, RequestRepeatsOnceOnlyWhenNoAnswerOrAServerErrorCame) {
  const RequestCase cases[] = {
      {"accepted at once", std::nullopt, false, 1, std::nullopt, ""},
      {"503 then 200", json{{"status", 503}, {"body", ""}, {"times", 1}}, false, 2, std::nullopt, ""},
      {"503 twice maps the status", json{{"status", 503}, {"body", ""}, {"times", 2}}, false, 2,
       "分镜积分结算暂时不可用（503）", "llm_provider_error"},
      {"a 5xx message is kept", json{{"status", 502}, {"body", R"({"message":"网关忙"})"}}, false, 2, "网关忙",
       "llm_provider_error"},
      {"401 invalid_token is not repeated", json{{"status", 401}, {"body", R"({"code":"invalid_token"})"}}, false, 1,
       "登录已过期，请重新登录", "invalid_token"},
      {"409 is not repeated", json{{"status", 409}, {"body", R"({"message":"冲突","code":"conflict"})"}}, false, 1,
       "冲突", "llm_provider_error"},
      {"dropped once, then accepted", json{{"drop", true}, {"times", 1}}, false, 2, std::nullopt, ""},
      {"dropped twice", json{{"drop", true}, {"times", 2}}, false, 2, "分镜积分结算网络异常，请稍后重试",
       "llm_provider_error"},
      {"the service's own 401 for an expired login", std::nullopt, true, 1, "登录已失效，请重新登录", "invalid_token"},
  };
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(c.why);
    // A fresh id per case keeps earlier cases' requests out of the count.
    const Uuid id = Uuid::random_v4();
    const std::string path = "/llm/storyboard/" + id.str() + "/void";
    cloud_.clear_faults();
    if (c.fault) {
      json fault = *c.fault;
      fault["path"] = path;
      cloud_.add_fault(fault);
    }
    const std::string token =
        c.expired_token ? cloud_.issue_tokens(StandinProcess::kDefaultUserId, -60).access_token : token_;
    auto sent = post_storyboard_settlement(id, token, SettlementAction::Void, settings_);
    EXPECT_EQ(actions_sent(cloud_, id.str()).size(), static_cast<std::size_t>(c.requests));
    if (!c.message) {
      EXPECT_TRUE(sent) << sent.error().message;
      continue;
    }
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message, *c.message);
    EXPECT_EQ(sent.error().code, c.code);
  }
}

TEST_F(SettlementTest, RequestGoesToTheRunsAddressWithTheTokenAndNoBody) {
  const Uuid id = Uuid::random_v4();
  for (SettlementAction action : {SettlementAction::Charge, SettlementAction::Finish})
    ASSERT_TRUE(post_storyboard_settlement(id, token_, action, settings_));
  json recorded = json::array();
  for (const json& r : cloud_.requests())
    if (r["path"].get<std::string>().starts_with("/llm/storyboard/")) recorded.push_back(r);
  // Only the two settlement requests are counted, in order, so the token issue is not among them.
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0]["path"], "/llm/storyboard/" + id.str() + "/charge");
  EXPECT_EQ(recorded[1]["path"], "/llm/storyboard/" + id.str() + "/finish");
  for (const json& r : recorded) {
    EXPECT_EQ(r["method"], "POST");
    EXPECT_EQ(r["headers"]["authorization"], "Bearer " + token_);
    EXPECT_EQ(r["body"], "");
  }
  EXPECT_EQ(settlement_runs(cloud_)[id.str()]["outcome"], "finished");
}

TEST_F(SettlementTest, NoServerListeningGivesTheNetworkError) {
  SettlementSettings gone = settings_;
  {
    StandinProcess stopped;
    // The address of a process that is stopped and destroyed before the call, so nothing listens
    // there.
    gone.base = stopped.base_url();
    stopped.stop();
  }
  auto sent = post_storyboard_settlement(Uuid::random_v4(), token_, SettlementAction::Void, gone);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message, "分镜积分结算网络异常，请稍后重试");
  EXPECT_EQ(sent.error().code, "llm_provider_error");
}

// ---- one marker ------------------------------------------------------------------------------

struct SettleCase {
  const char* why;
  std::optional<int> committed;  // none: no row
  int age_seconds;
  bool force;
  bool charged;               // the service charged the run before
  std::optional<json> fault;  // on the run's finish and void paths
  bool answer;
  std::vector<std::string> sent;
  std::optional<int> left;  // the row afterwards
};

TEST_F(SettlementTest, SettleVoidsWhatIsDueSendsTheActionAndRemovesTheRowOnlyWhenAccepted) {
  const json refuse_all = {{"status", 503}, {"body", ""}};
  // An open marker (0) is due once it is about a minute old: 30 s is not, 120 s is. Force voids an
  // open marker, but a saved one (1) is always finished. Refused cases send two attempts, return
  // false and keep the row. A refused forced void leaves the row at -1, so later retries void
  // rather than finish.
  const SettleCase cases[] = {
      {"young open marker is not due", 0, 30, false, false, std::nullopt, true, {}, 0},
      {"open marker a minute old is voided", 0, 120, false, false, std::nullopt, true, {"void"}, std::nullopt},
      {"force voids a new open marker", 0, 0, true, true, std::nullopt, true, {"void"}, std::nullopt},
      {"saved marker is finished", 1, 0, false, true, std::nullopt, true, {"finish"}, std::nullopt},
      {"force does not void a saved marker", 1, 0, true, true, std::nullopt, true, {"finish"}, std::nullopt},
      {"voided marker is voided again", -1, 0, false, true, std::nullopt, true, {"void"}, std::nullopt},
      {"an unknown value sends nothing", 7, 300, true, false, std::nullopt, true, {}, 7},
      {"no row sends nothing", std::nullopt, 0, true, false, std::nullopt, true, {}, std::nullopt},
      {"refused finish keeps the saved row", 1, 0, false, true, refuse_all, false, {"finish", "finish"}, 1},
      {"refused void keeps the voided row", 0, 0, true, true, refuse_all, false, {"void", "void"}, -1},
  };
  for (const SettleCase& c : cases) {
    SCOPED_TRACE(c.why);
    cloud_.clear_faults();
    const Uuid id = Uuid::random_v4();
    if (c.committed) put_marker(id.str(), *c.committed, c.age_seconds);
    // Charging first puts "charge" at the head of the recorded actions, which is why it is erased
    // before comparing.
    if (c.charged) charge(id);
    // No "times" is set, so both attempts on either path are refused.
    if (c.fault)
      for (const char* action : {"finish", "void"}) {
        json fault = *c.fault;
        fault["path"] = "/llm/storyboard/" + id.str() + "/" + action;
        cloud_.add_fault(fault);
      }
    // True is also returned when nothing needed sending, as the unknown-value and no-row cases
    // show.
    EXPECT_EQ(settle_storyboard(id, token_, db_.pool(), c.force, settings_), c.answer);
    std::vector<std::string> sent = actions_sent(cloud_, id.str());
    if (c.charged) sent.erase(sent.begin());
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(marker(id.str()), c.left);
  }
}

TEST_F(SettlementTest, AMarkerStoredInCapitalsIsNeverFound) {
  const Uuid id = Uuid::random_v4();
  std::string upper = id.str();
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  put_marker(upper, 1);
  // Uuid::parse accepts the capitals, but the id's own text does not match the stored row. Nothing
  // is sent and the row stays.
  EXPECT_TRUE(settle_storyboard(*Uuid::parse(upper), token_, db_.pool(), true, settings_));
  EXPECT_TRUE(actions_sent(cloud_, id.str()).empty());
  EXPECT_EQ(marker(upper), 1);
}

TEST_F(SettlementTest, AFinishThatWasAcceptedButNotRemovedIsSentAgainAndAnsweredTheSame) {
  // The service may see an action twice (two settlements of one row at once, or a removal that
  // failed): the repeat changes nothing there.
  const Uuid id = Uuid::random_v4();
  charge(id);
  put_marker(id.str(), 1);
  // The finish is sent once outside settle, so settle's finish is the service's second finish for
  // the run.
  ASSERT_TRUE(post_storyboard_settlement(id, token_, SettlementAction::Finish, settings_));
  EXPECT_TRUE(settle_storyboard(id, token_, db_.pool(), false, settings_));
  EXPECT_EQ(marker(id.str()), std::nullopt);
  const json run = settlement_runs(cloud_)[id.str()];
  EXPECT_EQ(run["outcome"], "finished");
  EXPECT_EQ(run["finish_requests"], 2);
  // A void after the finish is refused: a run is never both.
  auto late_void = post_storyboard_settlement(id, token_, SettlementAction::Void, settings_);
  ASSERT_FALSE(late_void);
  EXPECT_EQ(late_void.error().code, "llm_provider_error");
  EXPECT_EQ(settlement_runs(cloud_)[id.str()]["outcome"], "finished");
}

// ---- the recovery ----------------------------------------------------------------------------

TEST_F(SettlementTest, RecoveryOfAnEmptyTableSendsNothingAndDoesNotWaitForAnotherPass) {
  RecoverySettings settings{settings_, std::chrono::hours(1)};
  // Runs on another thread so a pause can be interrupted. An empty table must return at once.
  auto done = std::async(std::launch::async,
                         [&] { recover_storyboard_settlements(token_, db_.pool(), jobs_, wake_, settings); });
  // Waiting out even one pause would take an hour; a recovery that did is woken so the test ends.
  if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    wake_.interrupt();
    done.wait();
    FAIL() << "the recovery paused although the table was empty";
  }
  EXPECT_TRUE(settlement_runs(cloud_).empty());
}

TEST_F(SettlementTest, RecoverySettlesWhatIsDueAndSkipsForeignIdsAndRunningSplits) {
  const Uuid old_open = Uuid::random_v4(), saved = Uuid::random_v4(), young = Uuid::random_v4();
  const Uuid retried = Uuid::random_v4(), hopeless = Uuid::random_v4();
  // A split registered as running keeps its marker untouched. One registered as failed leaves its
  // marker to the recovery, which voids it because it is open and 600 s old.
  JobEntry running = new_job("split", Uuid::random_v4().str(), 0);
  running.status = "running";
  jobs_.register_job(running);
  JobEntry ended = new_job("split", Uuid::random_v4().str(), 0);
  ended.status = "failed";
  jobs_.register_job(ended);

  put_marker("abc", 1, 600);
  put_marker(old_open.str(), 0, 120);
  put_marker(saved.str(), 1);
  put_marker(young.str(), 0, 20);
  put_marker(running.id, 0, 600);
  put_marker(ended.id, 0, 600);
  put_marker(retried.str(), 1);
  put_marker(hopeless.str(), 1);
  for (const Uuid& id : {saved, retried, hopeless}) charge(id);
  // Refused in pass 1 (both attempts), accepted in pass 2; refused in every pass.
  cloud_.add_fault(
      {{"path", "/llm/storyboard/" + retried.str() + "/finish"}, {"status", 503}, {"body", ""}, {"times", 2}});
  // No "times" is set, so every finish for this run is refused in every pass.
  cloud_.add_fault({{"path", "/llm/storyboard/" + hopeless.str() + "/finish"}, {"status", 503}, {"body", ""}});

  recover_storyboard_settlements(token_, db_.pool(), jobs_, wake_,
                                 RecoverySettings{settings_, std::chrono::milliseconds(20)});

  EXPECT_EQ(marker("abc"), 1) << "an id that is no UUID is left for ever";
  EXPECT_EQ(marker(old_open.str()), std::nullopt);
  EXPECT_EQ(actions_sent(cloud_, old_open.str()), std::vector<std::string>{"void"});
  EXPECT_EQ(marker(saved.str()), std::nullopt);
  EXPECT_EQ(marker(young.str()), 0) << "not a minute old in any pass, and never forced";
  EXPECT_TRUE(actions_sent(cloud_, young.str()).empty());
  EXPECT_EQ(marker(running.id), 0) << "its split settles it itself";
  EXPECT_TRUE(actions_sent(cloud_, running.id).empty());
  EXPECT_EQ(marker(ended.id), std::nullopt) << "a finished job's marker is the recovery's";
  EXPECT_EQ(marker(retried.str()), std::nullopt);
  // Two faults use up both attempts of pass 1, and pass 2's first attempt is accepted, giving 1
  // charge + 3 finishes.
  EXPECT_EQ(actions_sent(cloud_, retried.str()).size(), 1u + 3u) << "charge, two refused finishes, one accepted";
  EXPECT_EQ(marker(hopeless.str()), 1) << "left for the next opening";
  // Six refused finishes at two per pass show the recovery stops after three passes.
  EXPECT_EQ(actions_sent(cloud_, hopeless.str()).size(), 1u + 6u) << "three passes of two attempts";

  const json runs = settlement_runs(cloud_);
  EXPECT_EQ(runs[old_open.str()]["outcome"], "voided");
  EXPECT_EQ(runs[saved.str()]["outcome"], "finished");
  EXPECT_EQ(runs[retried.str()]["outcome"], "finished");
  EXPECT_TRUE(runs[hopeless.str()]["outcome"].is_null());
}

TEST_F(SettlementTest, AnInterruptedRecoveryEndsInsteadOfStartingItsNextPass) {
  const Uuid hopeless = Uuid::random_v4();
  put_marker(hopeless.str(), 1);
  charge(hopeless);
  cloud_.add_fault({{"path", "/llm/storyboard/" + hopeless.str() + "/finish"}, {"status", 503}, {"body", ""}});
  RecoverySettings settings{settings_, std::chrono::hours(1)};
  auto done = std::async(std::launch::async,
                         [&] { recover_storyboard_settlements(token_, db_.pool(), jobs_, wake_, settings); });
  // The first pass sends its two attempts, then the recovery pauses for an hour.
  for (int i = 0; i < 600 && actions_sent(cloud_, hopeless.str()).size() < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(actions_sent(cloud_, hopeless.str()).size(), 3u);
  wake_.interrupt();
  // Interrupting the hour-long pause makes the recovery return. The unchanged count shows no
  // second pass started.
  ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(actions_sent(cloud_, hopeless.str()).size(), 3u);
  EXPECT_EQ(marker(hopeless.str()), 1);
}

// ---- runs interrupted by killing the program -------------------------------------------------

// Polls until the condition holds, for at most `seconds`.
template <class F>
bool eventually(F&& condition, int seconds = 30) {
  // seconds × 50 checks, 20 ms apart: for example 30 s gives 1500 checks, plus one final check.
  for (int i = 0; i < seconds * 50; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

json invoke(ProgramProcess& program, const std::string& command, const json& args) {
  auto client = program.client();
  // Commands such as split_storyboard may take a while to answer, so the read timeout is 60 s.
  client.set_read_timeout(60, 0);
  auto res = client.Post(("/invoke/" + command).c_str(), args.dump(), "application/json");
  if (!res) throw std::runtime_error(command + ": no answer");
  // The body is included in the message, so a failing command shows its own reason.
  if (res->status != 200) throw std::runtime_error(command + ": " + res->body);
  return json::parse(res->body);
}

struct KillCase {
  const char* why;
  std::vector<json> faults;  // "{job}" in a path becomes the job's id
  std::string killed_at;     // the request (path under the base, "{job}" replaced) during which the program dies
  bool age_marker;           // the clock moves on past a minute before the program starts again
  std::optional<std::string> outcome;  // none: the run was never charged or settled
};

class KilledSplit : public ::testing::Test {
 protected:
  ProgramOptions options() {
    // The program talks to this test's cloud. It also gets a 50 ms pause between recovery passes,
    // so several passes fit in the waits below.
    ProgramOptions o;
    o.env["NEXT_PUBLIC_CLOUD_API_BASE"] = cloud_.base_url();
    o.env["DRAWLARK_SETTLEMENT_PASS_PAUSE_MS"] = "50";
    o.data_dir = data_.path();
    return o;
  }
  json open(ProgramProcess& program) {
    return invoke(program, "open_workspace", {{"token", token_}, {"expectedUserId", StandinProcess::kDefaultUserId}});
  }
  // A connection of the test's own that waits for the program's writers, as the program's do.
  SQLite::Database db() {
    // The account database sits under the program's data directory, per user. The 15 s busy
    // timeout waits out the program's writes.
    SQLite::Database d((data_.path() / "accounts" / StandinProcess::kDefaultUserId / "vexa.db").string(),
                       SQLite::OPEN_READWRITE);
    d.setBusyTimeout(15000);
    return d;
  }
  int count(const std::string& sql) { return db().execAndGet(sql).getInt(); }

  StandinProcess cloud_;
  TempDir data_;
  // Initialised after cloud_ by declaration order, so the cloud is already running.
  std::string token_ = cloud_.issue_tokens(StandinProcess::kDefaultUserId).access_token;
};

TEST_F(KilledSplit, EveryRunEndsFinishedOrVoidedWhereverTheProgramDied) {
  // Holds one request for 4 s, so the kill lands while that request is still open.
  const json slow = {{"delay_ms", 4000}, {"times", 1}};
  auto at = [](json fault, const std::string& path) {
    fault["path"] = path;
    return fault;
  };
  // Only the case killed inside the charge's transaction ages its marker. An open marker is voided
  // only once it is a minute old, so without aging it the reopened program would not settle it
  // within the wait.
  const KillCase cases[] = {
      {"while the model answers, before any marker", {}, "/llm/storyboard", false, std::nullopt},
      {"while the charge is on its way, inside the transaction",
       {at(slow, "/llm/storyboard/{job}/charge")},
       "/llm/storyboard/{job}/charge",
       true,
       "voided"},
      {"after the commit, while the finish is on its way",
       {at(slow, "/llm/storyboard/{job}/finish")},
       "/llm/storyboard/{job}/finish",
       false,
       "finished"},
      {"after the commit, with every finish refused",
       {at({{"status", 503}, {"body", ""}}, "/llm/storyboard/{job}/finish")},
       "/llm/storyboard/{job}/finish",
       false,
       "finished"},
      {"while the void of a refused charge is on its way",
       {at({{"status", 402}, {"body", R"({"message":"积分不足"})"}}, "/llm/storyboard/{job}/charge"),
        at(slow, "/llm/storyboard/{job}/void")},
       "/llm/storyboard/{job}/void",
       false,
       "voided"},
  };
  const auto any_run = [](std::string path) {
    // Replaces the five characters of "{job}" with "*", so the fault matches whichever run the
    // split makes.
    if (auto i = path.find("{job}"); i != std::string::npos) path.replace(i, 5, "*");
    return path;
  };
  for (const KillCase& c : cases) {
    SCOPED_TRACE(c.why);
    cloud_.clear_faults();
    cloud_.clear_requests();
    ProgramOptions killed_options = options();
    // A killed program cannot exit cleanly, so a non-zero exit is expected.
    killed_options.expect_clean_exit = false;
    auto program = std::make_unique<ProgramProcess>(killed_options);
    const std::string session = open(*program)["session_id"];

    const std::string project = Uuid::random_v4().str();
    {
      auto d = db();
      // The style chosen is the first active one with a non-empty prompt. The shot with content
      // 'old' shows later whether the split's storyboard replaced the project's shots.
      d.exec("INSERT INTO projects (id, name, script, type, style_id) VALUES ('" + project +
             "', 'P', '小猫醒来。它走出家门。', 'video', (SELECT id FROM styles WHERE status = 'active' AND "
             "trim(prompt) <> '' ORDER BY id LIMIT 1))");
      d.exec("INSERT INTO shots (id, project_id, \"index\", content) VALUES ('" + Uuid::random_v4().str() + "', '" +
             project + "', 0, 'old')");
    }
    // The run's own faults are in place before the split starts: they name any run ("*"), since its
    // id is known only from the ticket, and this program makes no other run.
    for (json fault : c.faults) {
      fault["path"] = any_run(fault["path"]);
      cloud_.add_fault(fault);
    }
    // Without faults, the program dies while the model answers.
    if (c.faults.empty()) cloud_.add_fault({{"path", "/llm/storyboard"}, {"delay_ms", 4000}, {"times", 1}});
    const json ticket =
        invoke(*program, "split_storyboard",
               {{"projectId", project}, {"body", json::object()}, {"token", token_}, {"workspaceSession", session}});
    const std::string job = ticket["id"];
    EXPECT_EQ(ticket["type"], "split");
    EXPECT_EQ(ticket["status"], "pending");
    EXPECT_EQ(ticket["total"], 0);
    EXPECT_EQ(ticket["project_id"], project);
    auto with_job = [&](std::string path) {
      if (auto i = path.find("{job}"); i != std::string::npos) path.replace(i, 5, job);
      return path;
    };
    const std::string kill_path = with_job(c.killed_at);
    // Waits until the cloud has recorded the request the kill is meant to interrupt.
    ASSERT_TRUE(eventually([&] {
      for (const json& r : cloud_.requests())
        if (r["path"] == kill_path) return true;
      return false;
    })) << "the run never reached "
        << kill_path;
    // Only the "finished" cases here reach this check, and both have faults, so c.faults[0]
    // exists.
    if (c.outcome == "finished" && c.faults[0].contains("status")) {
      // Refused finishes: the job's own two, then at least one pass of the recovery it started
      // (whose first pass may still find the job running and skip it); then the program dies.
      ASSERT_TRUE(eventually([&] {
        int refused = 0;
        for (const json& r : cloud_.requests()) refused += r["path"] == kill_path ? 1 : 0;
        // Four refusals: the job's own two attempts, plus at least one recovery pass of two.
        return refused >= 4;
      }));
    }
    // SIGKILL gives the program no chance to settle or clean up.
    program->stop(SIGKILL);
    program.reset();
    cloud_.clear_faults();  // the service answers again after the restart
    // A request the service was still holding runs to its end; wait until the service has counted
    // it, so the order is real.
    for (const json& fault : c.faults) {
      if (!fault.contains("delay_ms")) continue;
      const std::string path = fault.at("path");
      // Takes the counter name from the path's last segment; for example ".../charge" gives
      // "charge_requests".
      const std::string counter = path.substr(path.rfind('/') + 1) + "_requests";
      ASSERT_TRUE(eventually([&] {
        const json runs = settlement_runs(cloud_);
        return runs.contains(job) && runs.at(job).at(counter).get<int>() >= 1;
      })) << "the held "
          << path << " never ended";
    }
    // Moves every marker two minutes into the past, past the one-minute age at which an open
    // marker is voided.
    if (c.age_marker) db().exec("UPDATE storyboard_settlements SET created_at = datetime('now', '-2 minutes')");

    ProgramProcess reopened(options());
    open(reopened);
    // Opening the workspace starts the recovery, and an empty table means every marker was
    // settled.
    ASSERT_TRUE(eventually([&] { return count("SELECT count(*) FROM storyboard_settlements") == 0; }))
        << "the recovery after the opening settles every marker";
    const json runs = settlement_runs(cloud_);
    const int old_shots = count("SELECT count(*) FROM shots WHERE content = 'old' AND project_id = '" + project + "'");
    // A run killed before any marker was never charged. The cloud has no record of it, and the old
    // shot is still there.
    if (!c.outcome) {
      EXPECT_FALSE(runs.contains(job));
      EXPECT_EQ(old_shots, 1);
      continue;
    }
    ASSERT_TRUE(runs.contains(job));
    const json run = runs[job];
    EXPECT_EQ(run["outcome"], *c.outcome);
    // Never both: a finished run got no void, a voided one no finish.
    EXPECT_EQ(run[*c.outcome == "finished" ? "void_requests" : "finish_requests"], 0);
    // A finished run's storyboard replaced the old shot, while a voided run left it in place.
    EXPECT_EQ(old_shots, *c.outcome == "finished" ? 0 : 1) << "the storyboard matches the settlement";
    // The reopened program, unlike the killed one, must exit with status 0.
    EXPECT_EQ(reopened.stop(), 0);
  }
}

}  // namespace
}  // namespace drawlark::testing
