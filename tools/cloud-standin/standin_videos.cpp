// The video task endpoints of the service.
//
//   POST /videos/generate        (signed in) the submission body     -> {id, status}
//   GET  /videos/task/<id>       (signed in)                         -> {id, status, error}
//   GET  /videos/task/<id>/file  (signed in)                         -> the MP4
//                                every answer of a signed-in request carries X-Video-Task-Id: <id>
//
// A submission makes one task per account and client_request_id: sending the same id again answers
// the task it made, as it is now. Task ids are lowercase hyphenated UUIDs. A task follows its
// script, chosen when it is made: the status of the submission answer, then one status per poll,
// the last one repeated; "failed" carries the script's error text. A script that names no statuses
// answers "processing" and completes on its first poll. Without any script a task goes as the
// service's own do, only quicker: "queued" for 1 s after its submission, then "processing" for 7 s,
// longer than the 5 s between two polls of the page, and "completed" from 8 s on (with
// --instant-video-tasks it completes on its first poll). The file of a completed task is a real
// H.264/AAC MP4 as long as the submission's duration (at most 120 s) in the shape of its ratio,
// small and quick to make: 320 pixels on the longer side (a ratio other than "W:H" is taken as
// 16:9), 12 frames a second, lavfi testsrc and sine, made by /usr/bin/ffmpeg once per duration and
// size. A task made through the control route serves a one-second 320x240 clip; one made there
// with a size serves a body of exactly that many bytes instead, streamed, beginning like an MP4 file. Failures: 400
// bad_request (a body that is not the exact key set with the right types), 404 not_found (another account's task or
// none), 409 task_not_ready (the file of a task that has not completed), 500 internal (ffmpeg failed).
//
// A task is in generation from its submission until a poll answers "completed" or "failed".
//
// Control (loopback only, never logged or faulted):
//   POST   /__control/videos/scripts  {submit_status?, polls?, error?, prompt_contains?} -> {}
//            new tasks whose prompt contains the text (any prompt when absent) follow it; the script
//            added last that matches wins. polls: status words, or {"status", "error"} objects.
//   DELETE /__control/videos/scripts  back to the default script
//   POST   /__control/videos/faults   {kind, times?} -> {}: the next `times` (default every) matching
//            answers are changed: "poll_other_id" (a poll answer names another task),
//            "file_wrong_task_header" (X-Video-Task-Id names another task), "file_empty" (the file
//            comes with no bytes), "file_not_video" (an HTML page comes as the file, status 200)
//   DELETE /__control/videos/faults
//   POST   /__control/videos/tasks    {user_id, size_bytes?, status?} -> {id}: a task made without a
//            submission (status "completed" unless given), whose file has size_bytes bytes
//   GET    /__control/videos          {in_generation, peak, tasks: [{id, user_id, client_request_id,
//            status, polls, downloads}]}: peak is the most tasks in generation at once since the last
//            reset
// POST /__control/reset forgets every task, script and fault and starts the peak again from 0.
#include "standin_ffmpeg.h"
#include "standin_routes.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace drawlark::standin {

namespace {

using nlohmann::json;

constexpr std::size_t kMaxReferenceImages = 5;
constexpr std::uint64_t kMaxSyntheticBytes = 8ull << 30;
constexpr std::size_t kStreamPiece = 256 * 1024;

struct PollAnswer {
  std::string status;
  std::optional<std::string> error;
};

struct Script {
  std::optional<std::string> prompt_contains;
  std::string submit_status = "processing";
  std::vector<PollAnswer> polls{{"completed", std::nullopt}};
  bool timed = false;  // the default: the statuses follow the time since the submission
};

// Without a script, a task goes the way the service's own tasks go, only quicker: "queued" for its
// first second, then "processing" for longer than the page waits between two polls, then "completed".
constexpr std::chrono::milliseconds kQueuedFor{1000};
constexpr std::chrono::milliseconds kCompletedAfter{8000};

// The size and length of a task's clip.
struct ClipShape {
  std::uint64_t seconds = 1;
  int width = 320;
  int height = 240;
  int rate = 25;  // frames a second: the control route's clip keeps the 25 that tests count on
  auto operator<=>(const ClipShape&) const = default;
};

constexpr std::uint64_t kMaxClipSeconds = 120;
constexpr int kClipLongerSide = 320;

// "W:H" with whole numbers from 1 to 100, else none.
std::optional<std::pair<int, int>> read_ratio(const std::string& ratio) {
  const auto colon = ratio.find(':');
  if (colon == std::string::npos) return std::nullopt;
  int w = 0, h = 0;
  const char* end = ratio.data() + ratio.size();
  const auto [after_w, w_error] = std::from_chars(ratio.data(), ratio.data() + colon, w);
  const auto [after_h, h_error] = std::from_chars(ratio.data() + colon + 1, end, h);
  if (w_error != std::errc() || h_error != std::errc() || after_w != ratio.data() + colon || after_h != end)
    return std::nullopt;
  if (w < 1 || h < 1 || w > 100 || h > 100) return std::nullopt;
  return std::pair{w, h};
}

// The clip a submission asks for: its duration, its ratio with the longer side kClipLongerSide.
ClipShape shape_of(std::uint64_t seconds, const std::string& ratio) {
  const auto [w, h] = read_ratio(ratio).value_or(std::pair{16, 9});
  // The shorter side in whole pairs of pixels, as H.264 in 4:2:0 needs.
  const auto shorter = [](int small, int large) {
    return std::max(2, static_cast<int>(std::lround(kClipLongerSide * static_cast<double>(small) / large / 2)) * 2);
  };
  return {std::min(seconds, kMaxClipSeconds), w >= h ? kClipLongerSide : shorter(w, h),
          h >= w ? kClipLongerSide : shorter(h, w), 12};
}

std::atomic<bool> g_instant_tasks{false};

Script timed_script() {
  Script script;
  if (g_instant_tasks) return script;
  script.submit_status = "queued";
  script.polls.clear();
  script.timed = true;
  return script;
}

struct Task {
  std::string id;
  std::string user_id;
  std::string client_request_id;
  std::string status;
  std::optional<std::string> error;
  std::vector<PollAnswer> polls;
  std::size_t polled = 0;
  std::size_t downloads = 0;
  bool in_generation = false;
  ClipShape shape;                                                  // of the clip it serves
  std::optional<std::uint64_t> size_bytes;                          // a synthetic file of this size instead of the clip
  std::optional<std::chrono::steady_clock::time_point> timed_from;  // a task of the timed default
};

enum class AnswerFault { PollOtherId, FileWrongTaskHeader, FileEmpty, FileNotVideo };

struct ArmedFault {
  AnswerFault kind;
  std::optional<int> remaining;
};

bool is_terminal(const std::string& status) { return status == "completed" || status == "failed"; }

std::string new_task_id() { return boost::uuids::to_string(boost::uuids::random_generator()()); }

// Everything the endpoints remember, behind one lock.
class VideoBook {
 public:
  // The task of this account and client_request_id, made now from the matching script if new.
  Task submit(const std::string& user_id, const std::string& request_id, const std::string& prompt, ClipShape shape) {
    std::lock_guard lock(mutex_);
    const auto key = std::make_pair(user_id, request_id);
    if (auto it = by_request_.find(key); it != by_request_.end()) return tasks_.at(it->second);
    const Script script = script_for(prompt);
    Task task{new_task_id(), user_id, request_id, script.submit_status, std::nullopt, script.polls};
    task.shape = shape;
    if (task.status == "failed") task.error = script.polls.empty() ? std::nullopt : script.polls.back().error;
    if (script.timed) task.timed_from = std::chrono::steady_clock::now();
    task.in_generation = !is_terminal(task.status);
    if (task.in_generation) count_in();
    by_request_[key] = task.id;
    tasks_[task.id] = task;
    return task;
  }

  Task make(const std::string& user_id, const std::string& status, std::optional<std::uint64_t> size) {
    std::lock_guard lock(mutex_);
    Task task{new_task_id(), user_id, "", status, std::nullopt, {{status, std::nullopt}}};
    task.size_bytes = size;
    tasks_[task.id] = task;
    return task;
  }

  // The task after one more poll, when the account owns it.
  std::optional<Task> poll(const std::string& user_id, const std::string& id) {
    std::lock_guard lock(mutex_);
    auto it = tasks_.find(id);
    if (it == tasks_.end() || it->second.user_id != user_id) return std::nullopt;
    Task& task = it->second;
    if (task.timed_from) {
      const auto elapsed = std::chrono::steady_clock::now() - *task.timed_from;
      task.status = elapsed < kQueuedFor ? "queued" : elapsed < kCompletedAfter ? "processing" : "completed";
    } else if (!task.polls.empty()) {
      const PollAnswer& next = task.polls[std::min(task.polled, task.polls.size() - 1)];
      task.status = next.status;
      task.error = next.error;
    }
    ++task.polled;
    if (task.in_generation && is_terminal(task.status)) {
      task.in_generation = false;
      --in_generation_;
    }
    return task;
  }

  std::optional<Task> download(const std::string& user_id, const std::string& id) {
    std::lock_guard lock(mutex_);
    auto it = tasks_.find(id);
    if (it == tasks_.end() || it->second.user_id != user_id) return std::nullopt;
    if (it->second.status == "completed") ++it->second.downloads;
    return it->second;
  }

  void add_script(Script script) {
    std::lock_guard lock(mutex_);
    scripts_.push_back(std::move(script));
  }
  void clear_scripts() {
    std::lock_guard lock(mutex_);
    scripts_.clear();
  }

  void arm(ArmedFault fault) {
    std::lock_guard lock(mutex_);
    faults_.push_back(fault);
  }
  void clear_faults() {
    std::lock_guard lock(mutex_);
    faults_.clear();
  }
  // Whether a fault of one of these kinds applies to this answer; counts one use of it.
  std::optional<AnswerFault> take_fault(std::initializer_list<AnswerFault> kinds) {
    std::lock_guard lock(mutex_);
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
      if (std::ranges::find(kinds, it->kind) == kinds.end()) continue;
      const AnswerFault kind = it->kind;
      if (it->remaining && --*it->remaining <= 0) faults_.erase(it);
      return kind;
    }
    return std::nullopt;
  }

  json snapshot() const {
    std::lock_guard lock(mutex_);
    json tasks = json::array();
    for (const auto& [id, t] : tasks_)
      tasks.push_back({{"id", t.id},
                       {"user_id", t.user_id},
                       {"client_request_id", t.client_request_id},
                       {"status", t.status},
                       {"polls", t.polled},
                       {"downloads", t.downloads}});
    return {{"in_generation", in_generation_}, {"peak", peak_}, {"tasks", std::move(tasks)}};
  }

  void reset() {
    std::lock_guard lock(mutex_);
    tasks_.clear();
    by_request_.clear();
    scripts_.clear();
    faults_.clear();
    in_generation_ = 0;
    peak_ = 0;
  }

 private:
  Script script_for(const std::string& prompt) const {
    for (auto it = scripts_.rbegin(); it != scripts_.rend(); ++it)
      if (!it->prompt_contains || prompt.find(*it->prompt_contains) != std::string::npos) return *it;
    return timed_script();
  }
  void count_in() { peak_ = std::max(peak_, ++in_generation_); }

  mutable std::mutex mutex_;
  std::map<std::string, Task> tasks_;
  std::map<std::pair<std::string, std::string>, std::string> by_request_;
  std::vector<Script> scripts_;
  std::vector<ArmedFault> faults_;
  int in_generation_ = 0;
  int peak_ = 0;
};

VideoBook book;

// ---- the clip ------------------------------------------------------------------------------------

// The clip of this shape, made on its first use and kept; empty when it could not be made.
std::string clip(const ClipShape& shape) {
  static std::mutex mutex;
  static std::map<ClipShape, std::string> made;
  std::lock_guard lock(mutex);
  if (auto it = made.find(shape); it != made.end()) return it->second;
  std::string bytes = make_with_ffmpeg({}, [&shape](const std::string&, const std::string& out) {
    return std::vector<std::string>{
        "-f",
        "lavfi",
        "-i",
        fmt::format("testsrc=size={}x{}:rate={}:duration={}", shape.width, shape.height, shape.rate, shape.seconds),
        "-f",
        "lavfi",
        "-i",
        fmt::format("sine=frequency=440:sample_rate=44100:duration={}", shape.seconds),
        "-c:v",
        "libx264",
        "-preset",
        "ultrafast",
        "-pix_fmt",
        "yuv420p",
        "-c:a",
        "aac",
        "-shortest",
        "-movflags",
        "+faststart",
        out};
  });
  if (!bytes.empty()) made.emplace(shape, bytes);
  return bytes;
}

// The first bytes of a synthetic file: an "ftyp" box, as an MP4 file begins.
const std::string& synthetic_head() {
  static const std::string head(
      "\x00\x00\x00\x18"
      "ftypisom\x00\x00\x02\x00"
      "isomiso2",
      24);
  return head;
}

// Serves `size` bytes: the head above, then a repeating filler, piece by piece.
void serve_synthetic(httplib::Response& res, std::uint64_t size) {
  static const std::string filler = [] {
    std::string f(kStreamPiece, '\0');
    for (std::size_t i = 0; i < f.size(); ++i) f[i] = static_cast<char>((i * 131 + 7) & 0xff);
    return f;
  }();
  res.set_content_provider(
      static_cast<std::size_t>(size), "video/mp4",
      [size](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        std::uint64_t at = offset;
        const std::uint64_t end = std::min<std::uint64_t>(size, offset + length);
        while (at < end) {
          const std::string& source = at < synthetic_head().size() ? synthetic_head() : filler;
          const std::size_t from = at < synthetic_head().size() ? at : static_cast<std::size_t>(at % kStreamPiece);
          const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(end - at, source.size() - from));
          if (!sink.write(source.data() + from, n)) return false;
          at += n;
        }
        return true;
      });
}

// ---- the submission --------------------------------------------------------------------------------

bool is_data_url(const json& v) {
  if (!v.is_string()) return false;
  const auto& text = v.get_ref<const std::string&>();
  return text.starts_with("data:") && text.find(";base64,") != std::string::npos;
}

bool is_positive_integer(const json& v) {
  return v.is_number_integer() && (v.is_number_unsigned() ? v.get<std::uint64_t>() > 0 : v.get<std::int64_t>() > 0);
}

std::optional<std::string> voice_problem(const json& ref) {
  if (!ref.is_object()) return "voice_refs 的元素必须是对象";
  for (const auto& [key, value] : ref.items())
    if (key != "speaker" && key != "voice_id" && key != "shot" && key != "image_index")
      return "voice_refs 不支持的字段 " + key;
  if (!ref.contains("speaker") || !ref["speaker"].is_string()) return "voice_refs.speaker 必须是文本";
  if (!ref.contains("voice_id") || !ref["voice_id"].is_string()) return "voice_refs.voice_id 必须是文本";
  if (!ref.contains("shot") || !is_positive_integer(ref["shot"])) return "voice_refs.shot 必须是正整数";
  if (ref.contains("image_index") && !is_positive_integer(ref["image_index"]))
    return "voice_refs.image_index 必须是正整数";
  return std::nullopt;
}

std::optional<std::string> submission_problem(const json& body) {
  static const std::set<std::string> kKeys{
      "client_request_id", "prompt", "reference_images", "voice_refs",     "model",
      "resolution",        "ratio",  "duration",         "generate_audio", "project_id"};
  for (const auto& [key, value] : body.items())
    if (!kKeys.contains(key)) return "不支持的字段 " + key;
  for (const auto& key : kKeys)
    if (!body.contains(key)) return "缺少字段 " + key;
  if (!body["client_request_id"].is_string() || !is_canonical_uuid(body["client_request_id"].get<std::string>()))
    return std::string("client_request_id 必须是小写带连字符的 UUID");
  if (!body["prompt"].is_string() || body["prompt"].get_ref<const std::string&>().empty())
    return std::string("prompt 必须是非空文本");
  const json& images = body["reference_images"];
  if (!images.is_array() || images.size() > kMaxReferenceImages) return std::string("reference_images 最多 5 张");
  if (!std::ranges::all_of(images, is_data_url)) return std::string("reference_images 只接受 base64 data URL");
  if (!body["voice_refs"].is_array()) return std::string("voice_refs 必须是数组");
  for (const json& ref : body["voice_refs"])
    if (auto problem = voice_problem(ref)) return problem;
  if (!body["model"].is_string() || (body["model"] != "mini" && body["model"] != "standard"))
    return std::string("model 只能是 mini 或 standard");
  if (!body["resolution"].is_string() || !body["ratio"].is_string())
    return std::string("resolution 与 ratio 必须是文本");
  if (!is_positive_integer(body["duration"])) return std::string("duration 必须是正整数");
  if (!body["generate_audio"].is_boolean()) return std::string("generate_audio 必须是布尔值");
  const json& project = body["project_id"];
  if (!project.is_null() && !(project.is_string() && is_canonical_uuid(project.get<std::string>())))
    return std::string("project_id 必须是小写带连字符的 UUID 或 null");
  return std::nullopt;
}

json poll_json(const Task& task) {
  return {{"id", task.id}, {"status", task.status}, {"error", task.error ? json(*task.error) : json(nullptr)}};
}

void not_found(httplib::Response& res) { send_error(res, 404, "任务不存在", "not_found"); }

// ---- control ------------------------------------------------------------------------------------

std::optional<PollAnswer> poll_answer(const json& v) {
  if (v.is_string()) return PollAnswer{v.get<std::string>(), std::nullopt};
  if (!v.is_object() || !v.contains("status") || !v["status"].is_string()) return std::nullopt;
  PollAnswer answer{v["status"].get<std::string>(), std::nullopt};
  if (v.contains("error") && !v["error"].is_null()) {
    if (!v["error"].is_string()) return std::nullopt;
    answer.error = v["error"].get<std::string>();
  }
  return answer;
}

void add_script(const httplib::Request& req, httplib::Response& res) {
  const auto body = read_json_object(req, res);
  if (!body) return;
  Script script;
  if (body->contains("prompt_contains")) {
    if (!(*body)["prompt_contains"].is_string()) return bad_request(res, "prompt_contains must be a text");
    script.prompt_contains = (*body)["prompt_contains"].get<std::string>();
  }
  if (body->contains("submit_status")) {
    if (!(*body)["submit_status"].is_string()) return bad_request(res, "submit_status must be a text");
    script.submit_status = (*body)["submit_status"].get<std::string>();
  }
  if (body->contains("polls")) {
    const json& polls = (*body)["polls"];
    if (!polls.is_array() || polls.empty()) return bad_request(res, "polls must be a non-empty array");
    script.polls.clear();
    for (const json& p : polls) {
      auto answer = poll_answer(p);
      if (!answer) return bad_request(res, "a poll is a status text or {status, error}");
      script.polls.push_back(std::move(*answer));
    }
  }
  book.add_script(std::move(script));
  send_json(res, 200, json::object());
}

void arm_fault(const httplib::Request& req, httplib::Response& res) {
  const auto body = read_json_object(req, res);
  if (!body) return;
  static const std::map<std::string, AnswerFault> kKinds{{"poll_other_id", AnswerFault::PollOtherId},
                                                         {"file_wrong_task_header", AnswerFault::FileWrongTaskHeader},
                                                         {"file_empty", AnswerFault::FileEmpty},
                                                         {"file_not_video", AnswerFault::FileNotVideo}};
  const auto kind = json_text(*body, "kind");
  if (!kind || !kKinds.contains(*kind))
    return bad_request(res, "kind must be poll_other_id, file_wrong_task_header, file_empty or file_not_video");
  ArmedFault fault{kKinds.at(*kind), std::nullopt};
  if (body->contains("times")) {
    const json& t = (*body)["times"];
    if (!t.is_number_integer() || t.get<std::int64_t>() < 1 || t.get<std::int64_t>() > std::numeric_limits<int>::max())
      return bad_request(res, "times must be a positive integer");
    fault.remaining = t.get<int>();
  }
  book.arm(fault);
  send_json(res, 200, json::object());
}

void make_task(const httplib::Request& req, httplib::Response& res) {
  const auto body = read_json_object(req, res);
  if (!body) return;
  const auto user_id = json_text(*body, "user_id");
  if (!user_id || !is_canonical_uuid(*user_id)) return bad_request(res, "user_id must be a lowercase UUID text");
  std::optional<std::uint64_t> size;
  if (body->contains("size_bytes")) {
    const json& s = (*body)["size_bytes"];
    if (!s.is_number_unsigned() || s.get<std::uint64_t>() < synthetic_head().size() ||
        s.get<std::uint64_t>() > kMaxSyntheticBytes)
      return bad_request(res, "size_bytes must be an integer from 24 to 8 GiB");
    size = s.get<std::uint64_t>();
  }
  const std::string status = json_text(*body, "status").value_or("completed");
  send_json(res, 200, {{"id", book.make(*user_id, status, size).id}});
}

}  // namespace

void set_instant_video_tasks(bool instant) { g_instant_tasks = instant; }

void register_video_routes(httplib::Server& server, Router& router, State& state) {
  router.post("/videos/generate", [&state](const httplib::Request& req, httplib::Response& res) {
    const auto user = require_user(state, req, res);
    if (!user) return;
    const auto body = read_json_object(req, res);
    if (!body) return;
    if (const auto problem = submission_problem(*body)) {
      send_error(res, 400, "请求格式错误：" + *problem, "bad_request");
      return;
    }
    const Task task =
        book.submit(user->id, (*body)["client_request_id"].get<std::string>(), (*body)["prompt"].get<std::string>(),
                    shape_of((*body)["duration"].get<std::uint64_t>(), (*body)["ratio"].get<std::string>()));
    spdlog::info("videos/generate: task {} ({})", task.id, task.status);
    send_json(res, 200, {{"id", task.id}, {"status", task.status}});
  });

  router.get("/videos/task/([^/]+)", [&state](const httplib::Request& req, httplib::Response& res) {
    const auto user = require_user(state, req, res);
    if (!user) return;
    const auto task = book.poll(user->id, req.matches[1].str());
    if (!task && answer_replacement_poll(user->id, req.matches[1].str(), res)) return;
    if (!task) return not_found(res);
    json answer = poll_json(*task);
    if (book.take_fault({AnswerFault::PollOtherId})) answer["id"] = new_task_id();
    send_json(res, 200, answer);
  });

  router.get("/videos/task/([^/]+)/file", [&state](const httplib::Request& req, httplib::Response& res) {
    const auto user = require_user(state, req, res);
    if (!user) return;
    const std::string id = req.matches[1].str();
    const auto task = book.download(user->id, id);
    // Every answer of the route names the task asked for, failures included.
    const bool wrong_header = book.take_fault({AnswerFault::FileWrongTaskHeader}).has_value();
    res.set_header("X-Video-Task-Id", wrong_header ? new_task_id() : id);
    if (!task && answer_replacement_file(user->id, id, res)) return;
    if (!task) return not_found(res);
    if (task->status != "completed") return send_error(res, 409, "视频尚未生成完成", "task_not_ready");
    const auto fault = book.take_fault({AnswerFault::FileEmpty, AnswerFault::FileNotVideo});
    if (fault == AnswerFault::FileEmpty) {
      res.status = 200;
      res.set_content("", "video/mp4");
      return;
    }
    if (fault == AnswerFault::FileNotVideo) {
      res.status = 200;
      res.set_content("<!DOCTYPE html><html><body><h1>502 Bad Gateway</h1></body></html>", "text/html");
      return;
    }
    if (task->size_bytes) return serve_synthetic(res, *task->size_bytes);
    const std::string made = clip(task->shape);
    if (made.empty()) return send_error(res, 500, "视频文件生成失败", "internal");
    res.status = 200;
    res.set_content(made, "video/mp4");
  });

  server.Post("/__control/videos/scripts", loopback_only(add_script));
  server.Delete("/__control/videos/scripts", loopback_only([](const httplib::Request&, httplib::Response& res) {
                  book.clear_scripts();
                  res.status = 204;
                }));
  server.Post("/__control/videos/faults", loopback_only(arm_fault));
  server.Delete("/__control/videos/faults", loopback_only([](const httplib::Request&, httplib::Response& res) {
                  book.clear_faults();
                  res.status = 204;
                }));
  server.Post("/__control/videos/tasks", loopback_only(make_task));
  server.Get("/__control/videos", loopback_only([](const httplib::Request&, httplib::Response& res) {
               send_json(res, 200, book.snapshot());
             }));
  state.on_reset([] { book.reset(); });
}

}  // namespace drawlark::standin
