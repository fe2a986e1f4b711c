// The settlement of charged storyboard runs: after a split's answer the program reports each run
// with "charge" (its storyboard is about to be stored), then "finish" (stored) or "void" (given up).
//
//   POST /llm/storyboard/<request id>/charge|finish|void   (signed in; no body is read)
//        200 {"request_id", "status": "charged" | "finished" | "voided"}
//        400 the request id is not a lowercase hyphenated UUID
//        404 the run belongs to another account
//        409 the action contradicts the run: charge after it was settled, finish of a run never
//            charged or already voided, void of a finished run
//
// A run is charged at most once and settled at most once: repeating an action that already took
// effect is answered exactly as the first time and changes nothing, so a client may resend freely.
//
// Control (loopback only, never logged or faulted):
//   GET    /__control/settlements   {<request id>: {user_id, charged, outcome, charge_requests,
//                                    finish_requests, void_requests}}; outcome null, "finished" or
//                                    "voided"; the counts include refused requests
//   DELETE /__control/settlements   forgets every run
#include "standin_routes.h"

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <string>

namespace drawlark::standin {

namespace {

using nlohmann::json;

enum class Outcome { None, Finished, Voided };

struct Run {
  std::string user_id;
  bool charged = false;
  Outcome outcome = Outcome::None;
  int charge_requests = 0;
  int finish_requests = 0;
  int void_requests = 0;
};

// Every run seen since start-up (or the last DELETE), by request id.
class SettlementBook {
 public:
  // The answer to one action of one account on one run: status and body.
  std::pair<int, json> apply(const std::string& request_id, const std::string& user_id, const std::string& action) {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = runs_.try_emplace(request_id);
    Run& run = it->second;
    if (inserted) run.user_id = user_id;
    if (run.user_id != user_id) return refusal(404, "分镜任务不存在", "not_found");
    if (action == "charge") {
      ++run.charge_requests;
      if (run.outcome != Outcome::None) return refusal(409, "本次分镜已结算，不能再扣费", "conflict");
      run.charged = true;
      return accepted(request_id, "charged");
    }
    if (action == "finish") {
      ++run.finish_requests;
      if (run.outcome == Outcome::Voided) return refusal(409, "本次分镜已作废", "conflict");
      if (!run.charged) return refusal(409, "本次分镜尚未扣费", "conflict");
      run.outcome = Outcome::Finished;
      return accepted(request_id, "finished");
    }
    ++run.void_requests;
    if (run.outcome == Outcome::Finished) return refusal(409, "本次分镜已完成结算", "conflict");
    run.outcome = Outcome::Voided;
    return accepted(request_id, "voided");
  }

  json snapshot() const {
    std::lock_guard lock(mutex_);
    json all = json::object();
    for (const auto& [id, run] : runs_) {
      json outcome = run.outcome == Outcome::Finished ? json("finished")
                     : run.outcome == Outcome::Voided ? json("voided")
                                                      : json(nullptr);
      all[id] = {{"user_id", run.user_id},
                 {"charged", run.charged},
                 {"outcome", outcome},
                 {"charge_requests", run.charge_requests},
                 {"finish_requests", run.finish_requests},
                 {"void_requests", run.void_requests}};
    }
    return all;
  }

  void clear() {
    std::lock_guard lock(mutex_);
    runs_.clear();
  }

 private:
  static std::pair<int, json> accepted(const std::string& request_id, const char* status) {
    return {200, json{{"request_id", request_id}, {"status", status}}};
  }
  static std::pair<int, json> refusal(int status, const char* message, const char* code) {
    return {status, json{{"message", message}, {"code", code}}};
  }

  mutable std::mutex mutex_;
  std::map<std::string, Run> runs_;
};

}  // namespace

void register_settlement_routes(httplib::Server& server, Router& router, State& state) {
  static SettlementBook book;  // one per process, like the server it serves
  state.on_reset([] { book.clear(); });

  router.post("/llm/storyboard/([^/]+)/(charge|finish|void)",
              [&state](const httplib::Request& req, httplib::Response& res) {
                const auto user = require_user(state, req, res);
                if (!user) return;
                const std::string request_id = req.matches[1].str();
                if (!is_canonical_uuid(request_id)) return send_error(res, 400, "分镜任务编号无效", "bad_request");
                const auto [status, body] = book.apply(request_id, user->id, req.matches[2].str());
                send_json(res, status, body);
              });

  server.Get("/__control/settlements", loopback_only([](const httplib::Request&, httplib::Response& res) {
               send_json(res, 200, book.snapshot());
             }));
  server.Delete("/__control/settlements", loopback_only([](const httplib::Request&, httplib::Response& res) {
                  book.clear();
                  res.status = 204;
                }));
}

}  // namespace drawlark::standin
