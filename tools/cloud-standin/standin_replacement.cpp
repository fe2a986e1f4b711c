// The replacement endpoints of the service, and the image upload service on the same origin.
//
//   POST /videos/replacement?client_request_id=&duration=&expected_price=   (signed in)
//        multipart: video (file), image_url (1 to 5), role_cues (JSON list, optional) -> {id, status}
//        One task per account and client_request_id: the same id again answers the task it made.
//        A task is "queued" until the set delay has passed since its submission, then "completed"
//        (or "failed" with its error, when a failure was scripted for it); its file is the received
//        video with the people it marks replaced, as far as a stand-in can: at 24 frames a second,
//        `duration` seconds long, with a filled coloured box (a colour per person) over each
//        person the role cues place, for the frames of their window, and the whole picture tinted
//        when no cue can be read. Elsewhere the picture is the received one.
//        409 {"code":"price_changed"} when expected_price is not the price of the duration.
//   GET  /videos/replacement/request/<client_request_id>   (signed in) -> {id, status, error}; 404
//                                                          until received
//   GET  /videos/replacement/prices                        (signed in) -> {"table":[{seconds, price}],
//                                                                          "per_second": p or null}
//   GET  /videos/task/<id>, /videos/task/<id>/file  serve replacement tasks too (standin_videos.cpp)
//   POST /api/v2/upload/temp-image   (origin, no account) multipart "image" -> {"code":200,"data":
//                                    {"url":"http://<host>/tmp/uploads/<name>"}}
//   GET  /tmp/uploads/<name>         (origin) the uploaded bytes
// Statuses, dropped connections, slowness and scripted bodies of these routes come from the
// generic faults (/__control/faults, path "/videos/replacement" or "/api/v2/upload/temp-image").
// A generic fault acts before the route, so the request is never received; a stalled task query is
// such a fault: {"path": "/videos/task/*", "delay_ms": 25000, "times": 1} answers only after 25 s.
//
// Control (loopback only):
//   POST /__control/replacement {complete_after_ms?, prices?: {table, per_second}, mxapi?: kind,
//        times?} -> {}: mxapi answers of the next `times` uploads (default every one): "code_201",
//        "data_null", "other_host", "other_scheme", "outside_uploads", "dot_segments",
//        "encoded_dot_segments", "userinfo", "backslash"
//        cut_off?: n -> the next n submissions are received and recorded (the task exists and the
//        request lookup finds it; a request id received before answers its task), then the
//        connection is cut without an answer
//        fail?: {error, times?, duration?} -> the next `times` new submissions (default 1), of
//        `duration` seconds when given, end "failed" with the text `error` instead of "completed";
//        a test scripts the failure of one window of a batch this way before the batch is sent,
//        whatever order its windows arrive in
//        fail?: {error, task_id} -> the received task `task_id` ends "failed" with `error`; 404 when
//        no submission made it
//   GET  /__control/replacement -> {uploads, submissions: [{client_request_id, duration,
//        expected_price, task_id, status, error, video_bytes, video_name, video_type, images,
//        role_cues}]}
// POST /__control/reset forgets all of it.
#include "standin_ffmpeg.h"
#include "standin_routes.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace drawlark::standin {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

struct Submission {
  std::string user_id;
  std::string client_request_id;
  std::uint32_t duration = 0;
  std::uint32_t expected_price = 0;
  std::string task_id;
  std::string video;
  std::string video_name;
  std::string video_type;
  std::vector<std::string> images;
  std::optional<std::string> role_cues;
  Clock::time_point at;
  std::string result;                  // made on the first download
  std::optional<std::string> failure;  // the task ends "failed" with this error
};

struct FailScript {
  std::string error;
  int remaining = 1;
  std::optional<std::uint32_t> duration;  // only submissions of this many seconds
};

struct MxapiScript {
  std::string kind;
  std::optional<int> remaining;
};

json default_prices() {
  return {{"table", json::array({{{"seconds", 5}, {"price", 50}},
                                 {{"seconds", 10}, {"price", 100}},
                                 {{"seconds", 15}, {"price", 150}}})},
          {"per_second", 10}};
}

class ReplacementBook {
 public:
  std::mutex mutex;
  std::vector<Submission> submissions;
  std::map<std::string, std::string> uploads;  // name -> bytes
  std::vector<MxapiScript> mxapi;
  std::vector<FailScript> failures;  // for the next new submissions, in order
  int cut_off = 0;                   // new submissions still to be cut off after they are recorded
  std::chrono::milliseconds complete_after{1000};
  json prices = default_prices();

  Submission* by_request(const std::string& user, const std::string& id) {
    for (auto& s : submissions)
      if (s.user_id == user && s.client_request_id == id) return &s;
    return nullptr;
  }
  Submission* by_task(const std::string& user, const std::string& id) {
    for (auto& s : submissions)
      if (s.user_id == user && s.task_id == id) return &s;
    return nullptr;
  }
  std::string status_of(const Submission& s) const {
    if (Clock::now() - s.at < complete_after) return "queued";
    return s.failure ? "failed" : "completed";
  }
  // The error a task answers: its failure once it has failed, else none.
  json error_of(const Submission& s) const { return status_of(s) == "failed" ? json(*s.failure) : json(nullptr); }
  // Cuts the connection of a received submission when a cut-off is still due.
  bool take_cut_off(const httplib::Request& req) {
    if (cut_off <= 0) return false;
    --cut_off;
    if (!drop_connection(req)) spdlog::warn("could not find the connection of a submission to cut off");
    return true;
  }
  // The error of the first failure script a new submission of `seconds` matches, counting one use.
  std::optional<std::string> take_failure(std::uint32_t seconds) {
    const auto script = std::ranges::find_if(
        failures, [seconds](const FailScript& f) { return !f.duration || *f.duration == seconds; });
    if (script == failures.end()) return std::nullopt;
    const std::string error = script->error;
    if (--script->remaining <= 0) failures.erase(script);
    return error;
  }
  std::optional<std::string> take_mxapi() {
    if (mxapi.empty()) return std::nullopt;
    MxapiScript& next = mxapi.front();
    const std::string kind = next.kind;
    if (next.remaining && --*next.remaining <= 0) mxapi.erase(mxapi.begin());
    return kind;
  }
  void reset() {
    submissions.clear();
    uploads.clear();
    mxapi.clear();
    failures.clear();
    cut_off = 0;
    complete_after = std::chrono::milliseconds(1000);
    prices = default_prices();
  }
};

ReplacementBook book;

std::string new_id() { return boost::uuids::to_string(boost::uuids::random_generator()()); }

std::optional<std::uint32_t> whole(const std::string& text) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return static_cast<std::uint32_t>(std::stoul(text));
}

// The price of `seconds` by the table, else per_second × seconds.
std::optional<std::uint64_t> price_of(const json& prices, std::uint32_t seconds) {
  for (const json& row : prices["table"])
    if (row["seconds"] == seconds) return row["price"].get<std::uint64_t>();
  // A whole number above 0, however it was written (a literal in this file is a signed integer).
  if (const json& each = prices["per_second"]; each.is_number_integer() && each.get<std::int64_t>() > 0)
    return static_cast<std::uint64_t>(each.get<std::int64_t>()) * seconds;
  return std::nullopt;
}

// The frames a role cue's window covers (counted from the received clip's first frame, 24 a
// second) and where its people stand, in percent of the picture.
struct CueBox {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t person = 1;
  std::uint64_t x = 50;
  std::uint64_t y = 50;
};

// The boxes of the role cues' JSON list; entries that cannot be read are left out.
std::vector<CueBox> cue_boxes(const std::optional<std::string>& role_cues) {
  std::vector<CueBox> boxes;
  if (!role_cues) return boxes;
  const json cues = json::parse(*role_cues, nullptr, false);
  if (!cues.is_array()) return boxes;
  const auto whole_at = [](const json& object, const char* key) -> std::optional<std::uint64_t> {
    if (!object.contains(key) || !object[key].is_number_unsigned()) return std::nullopt;
    return object[key].get<std::uint64_t>();
  };
  for (const json& window : cues) {
    if (!window.is_object() || !window.contains("targets") || !window["targets"].is_array()) continue;
    const auto start = whole_at(window, "start"), end = whole_at(window, "end");
    if (!start || !end || *start >= *end) continue;
    for (const json& target : window["targets"]) {
      if (!target.is_object()) continue;
      const auto x = whole_at(target, "x"), y = whole_at(target, "y");
      if (!x || !y || *x > 100 || *y > 100) continue;
      boxes.push_back({*start, *end, whole_at(target, "image").value_or(1), *x, *y});
    }
  }
  return boxes;
}

// The filter that makes the result of `s`: see the head of this file.
std::string replacement_filter(const Submission& s) {
  static constexpr const char* kColours[] = {"0xF97316", "0x22C55E", "0x3B82F6", "0xEC4899", "0xEAB308"};
  std::string filter = "fps=24";
  const std::vector<CueBox> boxes = cue_boxes(s.role_cues);
  for (const CueBox& box : boxes)
    filter += fmt::format(
        ",drawbox=x=iw*{}/100-iw*0.15:y=ih*{}/100-ih*0.3:w=iw*0.3:h=ih*0.6:color={}@0.7:t=fill"
        ":enable='between(n,{},{})'",
        box.x, box.y, kColours[(box.person + std::size(kColours) - 1) % std::size(kColours)], box.start, box.end - 1);
  if (boxes.empty()) filter += fmt::format(",drawbox=x=0:y=0:w=iw:h=ih:color={}@0.4:t=fill", kColours[0]);
  const std::uint64_t frames = std::uint64_t{s.duration} * 24;
  filter += fmt::format(",tpad=stop_mode=clone:stop={0},trim=end_frame={0}", frames);
  return filter;
}

// The result of `s` through /usr/bin/ffmpeg; empty when that fails.
std::string replaced(const Submission& s) {
  return make_with_ffmpeg(s.video, [&s](const std::string& in, const std::string& out) {
    return std::vector<std::string>{
        "-i",        in,         "-vf",     replacement_filter(s), "-an",        "-c:v", "libx264", "-preset",
        "ultrafast", "-pix_fmt", "yuv420p", "-movflags",           "+faststart", out};
  });
}

// The address the upload answer names for `name`, spoilt as the scripted kind asks.
std::string upload_address(const std::string& host, const std::string& name, const std::string& kind) {
  if (kind == "other_host") return "http://other.invalid/tmp/uploads/" + name;
  if (kind == "other_scheme") return "https://" + host + "/tmp/uploads/" + name;
  if (kind == "outside_uploads") return "http://" + host + "/uploads/" + name;
  if (kind == "dot_segments") return "http://" + host + "/tmp/uploads/../uploads/" + name;
  if (kind == "encoded_dot_segments") return "http://" + host + "/tmp/uploads/%2e%2e/uploads/" + name;
  if (kind == "userinfo") return "http://user@" + host + "/tmp/uploads/" + name;
  if (kind == "backslash") return "http://" + host + "/tmp/uploads\\" + name;
  return "http://" + host + "/tmp/uploads/" + name;
}

void submit(State& state, const httplib::Request& req, httplib::Response& res) {
  const auto user = require_user(state, req, res);
  if (!user) return;
  const std::string request_id = req.get_param_value("client_request_id");
  const auto duration = whole(req.get_param_value("duration"));
  const auto price = whole(req.get_param_value("expected_price"));
  if (!is_canonical_uuid(request_id) || !duration || !price)
    return bad_request(res, "client_request_id, duration and expected_price are required");
  const auto images = req.files.equal_range("image_url");
  const std::size_t image_count = static_cast<std::size_t>(std::distance(images.first, images.second));
  if (!req.has_file("video") || image_count < 1 || image_count > 5)
    return bad_request(res, "a video part and 1 to 5 image_url parts are required");

  std::lock_guard lock(book.mutex);
  if (Submission* known = book.by_request(user->id, request_id)) {
    if (book.take_cut_off(req)) return;
    return send_json(res, 200, {{"id", known->task_id}, {"status", book.status_of(*known)}});
  }
  const auto expected = price_of(book.prices, *duration);
  if (!expected || *expected != *price) return send_error(res, 409, "价格已变化，请重新确认", "price_changed");

  Submission s;
  s.user_id = user->id;
  s.client_request_id = request_id;
  s.duration = *duration;
  s.expected_price = *price;
  s.task_id = new_id();
  const auto video = req.get_file_value("video");
  s.video = video.content;
  s.video_name = video.filename;
  s.video_type = video.content_type;
  for (auto it = images.first; it != images.second; ++it) s.images.push_back(it->second.content);
  if (req.has_file("role_cues")) {
    s.role_cues = req.get_file_value("role_cues").content;
    if (!json::accept(*s.role_cues) || !json::parse(*s.role_cues).is_array())
      return bad_request(res, "role_cues must be a JSON list");
  }
  s.at = Clock::now();
  s.failure = book.take_failure(s.duration);
  book.submissions.push_back(s);
  if (book.take_cut_off(req)) return;
  send_json(res, 201, {{"id", s.task_id}, {"status", "queued"}});
}

void configure(const httplib::Request& req, httplib::Response& res) {
  const auto body = read_json_object(req, res);
  if (!body) return;
  std::lock_guard lock(book.mutex);
  if (body->contains("complete_after_ms")) {
    if (!(*body)["complete_after_ms"].is_number_unsigned()) return bad_request(res, "complete_after_ms");
    book.complete_after = std::chrono::milliseconds((*body)["complete_after_ms"].get<std::uint64_t>());
  }
  if (body->contains("prices")) book.prices = (*body)["prices"];
  if (body->contains("mxapi")) {
    if (!(*body)["mxapi"].is_string()) return bad_request(res, "mxapi must be a text");
    MxapiScript script{(*body)["mxapi"].get<std::string>(), std::nullopt};
    if (body->contains("times")) script.remaining = (*body)["times"].get<int>();
    book.mxapi.push_back(script);
  }
  if (body->contains("cut_off")) {
    const json& n = (*body)["cut_off"];
    if (!n.is_number_unsigned() || n.get<std::uint64_t>() > 1000) return bad_request(res, "cut_off must be 0 to 1000");
    book.cut_off = n.get<int>();
  }
  if (body->contains("fail")) {
    const json& fail = (*body)["fail"];
    if (!fail.is_object() || !fail.contains("error") || !fail["error"].is_string())
      return bad_request(res, "fail must be an object with an error text");
    const std::string error = fail["error"].get<std::string>();
    if (fail.contains("task_id")) {
      if (!fail["task_id"].is_string()) return bad_request(res, "fail.task_id must be a text");
      const std::string task = fail["task_id"].get<std::string>();
      const auto known = std::ranges::find(book.submissions, task, &Submission::task_id);
      if (known == book.submissions.end()) return send_error(res, 404, "no such replacement task", "not_found");
      known->failure = error;
    } else {
      int times = 1;
      if (fail.contains("times")) {
        if (!fail["times"].is_number_unsigned() || fail["times"].get<std::uint64_t>() < 1 ||
            fail["times"].get<std::uint64_t>() > 1000)
          return bad_request(res, "fail.times must be 1 to 1000");
        times = fail["times"].get<int>();
      }
      std::optional<std::uint32_t> seconds;
      if (fail.contains("duration")) {
        if (!fail["duration"].is_number_unsigned() || fail["duration"].get<std::uint64_t>() < 1 ||
            fail["duration"].get<std::uint64_t>() > 3600)
          return bad_request(res, "fail.duration must be 1 to 3600 seconds");
        seconds = fail["duration"].get<std::uint32_t>();
      }
      book.failures.push_back({error, times, seconds});
    }
  }
  send_json(res, 200, json::object());
}

json snapshot() {
  std::lock_guard lock(book.mutex);
  json list = json::array();
  for (const Submission& s : book.submissions)
    list.push_back({{"client_request_id", s.client_request_id},
                    {"duration", s.duration},
                    {"expected_price", s.expected_price},
                    {"task_id", s.task_id},
                    {"status", book.status_of(s)},
                    {"error", book.error_of(s)},
                    {"video_bytes", s.video.size()},
                    {"video_name", s.video_name},
                    {"video_type", s.video_type},
                    {"images", s.images},
                    {"role_cues", s.role_cues ? json(*s.role_cues) : json(nullptr)}});
  return {{"uploads", book.uploads.size()}, {"submissions", list}};
}

}  // namespace

bool answer_replacement_poll(const std::string& user_id, const std::string& id, httplib::Response& res) {
  std::lock_guard lock(book.mutex);
  const Submission* s = book.by_task(user_id, id);
  if (!s) return false;
  send_json(res, 200, {{"id", s->task_id}, {"status", book.status_of(*s)}, {"error", book.error_of(*s)}});
  return true;
}

bool answer_replacement_file(const std::string& user_id, const std::string& id, httplib::Response& res) {
  std::unique_lock lock(book.mutex);
  Submission* s = book.by_task(user_id, id);
  if (!s) return false;
  if (book.status_of(*s) == "failed") {
    send_error(res, 409, "视频生成失败", "task_failed");
    return true;
  }
  if (book.status_of(*s) != "completed") {
    send_error(res, 409, "视频尚未生成完成", "task_not_ready");
    return true;
  }
  if (s->result.empty()) s->result = replaced(*s);
  if (s->result.empty()) {
    send_error(res, 500, "视频文件生成失败", "internal");
    return true;
  }
  res.status = 200;
  res.set_content(s->result, "video/mp4");
  return true;
}

void register_replacement_routes(httplib::Server& server, Router& router, State& state) {
  router.post("/videos/replacement",
              [&state](const httplib::Request& req, httplib::Response& res) { submit(state, req, res); });
  router.get("/videos/replacement/prices", [&state](const httplib::Request& req, httplib::Response& res) {
    if (!require_user(state, req, res)) return;
    std::lock_guard lock(book.mutex);
    send_json(res, 200, book.prices);
  });
  router.get("/videos/replacement/request/([^/]+)", [&state](const httplib::Request& req, httplib::Response& res) {
    const auto user = require_user(state, req, res);
    if (!user) return;
    std::lock_guard lock(book.mutex);
    const Submission* s = book.by_request(user->id, req.matches[1].str());
    if (!s) return send_error(res, 404, "请求不存在", "not_found");
    send_json(res, 200, {{"id", s->task_id}, {"status", book.status_of(*s)}, {"error", book.error_of(*s)}});
  });
  router.post_at_origin("/api/v2/upload/temp-image", [](const httplib::Request& req, httplib::Response& res) {
    if (!req.has_file("image") || req.files.size() != 1) {
      send_json(res, 400, {{"code", 400}, {"msg", "one image part is required"}});
      return;
    }
    const std::string name = new_id() + ".jpeg";
    std::lock_guard lock(book.mutex);
    book.uploads[name] = req.get_file_value("image").content;
    const std::string kind = book.take_mxapi().value_or("");
    const json data =
        kind == "data_null" ? json(nullptr) : json{{"url", upload_address(req.get_header_value("Host"), name, kind)}};
    send_json(res, 200, {{"code", kind == "code_201" ? 201 : 200}, {"data", data}});
  });
  router.get_at_origin("/tmp/uploads/([^/]+)", [](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(book.mutex);
    const auto it = book.uploads.find(req.matches[1].str());
    if (it == book.uploads.end()) return send_error(res, 404, "not found", "not_found");
    res.status = 200;
    res.set_content(it->second, "image/jpeg");
  });
  server.Post("/__control/replacement", loopback_only(configure));
  server.Get("/__control/replacement",
             loopback_only([](const httplib::Request&, httplib::Response& res) { send_json(res, 200, snapshot()); }));
  state.on_reset([] {
    std::lock_guard lock(book.mutex);
    book.reset();
  });
}

}  // namespace drawlark::standin
