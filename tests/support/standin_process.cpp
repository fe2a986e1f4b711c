#include "support/standin_process.h"
#include "support/build_paths.h"

#include <chrono>
#include <csignal>
#include <stdexcept>

#include "providers/cloud_video.h"
#include "support/child_process.h"

namespace drawlark::testing {

namespace {

constexpr std::chrono::seconds kStartLimit{20};
constexpr std::chrono::seconds kStopLimit{10};

std::string default_binary() { return build_paths::standin(); }

}  // namespace

StandinProcess::StandinProcess(StandinOptions options) {
  ChildOptions child;
  child.argv = {options.binary.empty() ? default_binary() : options.binary, "--port", "0"};
  if (options.instant_video_tasks) child.argv.push_back("--instant-video-tasks");
  // The flag is passed only for a scale other than 1; kSmallPictures gives "--picture-scale 16".
  if (options.picture_scale != 1)
    child.argv.insert(child.argv.end(), {"--picture-scale", std::to_string(options.picture_scale)});
  child.argv.insert(child.argv.end(), options.extra_args.begin(), options.extra_args.end());
  child.stderr_mode = ChildOutput::Inherit;  // its log goes with the test's
  child.die_with_parent = true;
  StartedProgram started = start_and_read_first_line(child, kStartLimit);
  process_.emplace(std::move(started.process));
  const std::string& line = started.first_line;

  constexpr std::string_view prefix = "listening http://127.0.0.1:";
  constexpr std::string_view suffix = "/api/v1";
  if (line.starts_with(prefix) && line.ends_with(suffix)) {
    const std::string digits = line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
    try {
      port_ = std::stoi(digits);
    } catch (const std::exception&) {
      port_ = 0;
    }
  }
  // The child is stopped before throwing, since the destructor will not run for an object whose
  // constructor failed.
  if (port_ <= 0) {
    const int code = stop();
    throw std::runtime_error("cloud stand-in did not start (first line \"" + line + "\", exit status " +
                             std::to_string(code) + ")");
  }
  base_url_ = origin() + std::string(suffix);
}

StandinProcess::~StandinProcess() { stop(); }

std::string StandinProcess::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

httplib::Client StandinProcess::client() const {
  httplib::Client c(origin());
  c.set_read_timeout(kVideoPollTimeout);
  c.set_write_timeout(kVideoPollTimeout);
  return c;
}

int StandinProcess::stop() {
  if (exit_code_) return *exit_code_;
  if (!process_) return -1;
  exit_code_ = process_->stop(SIGTERM, kStopLimit).shell_code();
  return *exit_code_;
}

nlohmann::json StandinProcess::control(const std::string& method, const std::string& path, const nlohmann::json* body) {
  httplib::Client c = client();
  const std::string text = body ? body->dump() : std::string();
  // Any method other than GET or POST is sent as DELETE, and the body is sent only with POST.
  httplib::Result res = method == "GET"    ? c.Get(path)
                        : method == "POST" ? c.Post(path, text, "application/json")
                                           : c.Delete(path);
  if (!res) throw std::runtime_error(method + " " + path + ": no answer (" + httplib::to_string(res.error()) + ")");
  if (res->status < 200 || res->status > 299)
    throw std::runtime_error(method + " " + path + ": status " + std::to_string(res->status) + " " + res->body);
  // An empty answer gives JSON null; a non-empty answer that is not JSON makes parse throw.
  if (res->body.empty()) return nullptr;
  return nlohmann::json::parse(res->body);
}

nlohmann::json StandinProcess::add_user(const nlohmann::json& user) {
  return control("POST", "/__control/users", &user);
}

StandinTokens StandinProcess::issue_tokens(const std::string& user_id, std::optional<long long> expires_in_seconds) {
  nlohmann::json body = {{"user_id", user_id}};
  if (expires_in_seconds) body["expires_in_seconds"] = *expires_in_seconds;
  const nlohmann::json answer = control("POST", "/__control/tokens", &body);
  // at() throws when the answer lacks either token.
  return {answer.at("access_token").get<std::string>(), answer.at("refresh_token").get<std::string>()};
}

std::string StandinProcess::add_fault(const nlohmann::json& fault) {
  return control("POST", "/__control/faults", &fault).at("id").get<std::string>();
}

void StandinProcess::clear_faults() { control("DELETE", "/__control/faults", nullptr); }

nlohmann::json StandinProcess::requests() { return control("GET", "/__control/requests", nullptr); }

void StandinProcess::clear_requests() { control("DELETE", "/__control/requests", nullptr); }

nlohmann::json StandinProcess::in_flight_peaks() { return control("GET", "/__control/in-flight", nullptr); }

void StandinProcess::reset() {
  // The reset route is sent an empty object "{}" as its body rather than no body.
  const nlohmann::json empty = nlohmann::json::object();
  control("POST", "/__control/reset", &empty);
}

}  // namespace drawlark::testing
