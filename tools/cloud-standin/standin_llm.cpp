// The language-model endpoints of the service.
//
//   POST /llm/chat        {messages, temperature, response_format}                          -> {content, model}
//   POST /llm/storyboard  {messages, temperature, response_format, request_id, project_id}  -> {content, model}
//
// Both need a signed-in account. messages is a non-empty array of {role, content} with role
// "system", "user" or "assistant"; temperature a number from 0 to 2; response_format "json_object" or
// "text"; request_id and project_id lowercase hyphenated UUIDs. Any other key, or a value of another
// type, answers 400 {message, code: "bad_request"}.
//
// The "model" behind both is deterministic: the same messages always get the same content. It reads
// the story from the last user message (without a leading "故事文本：" line), cuts it into paragraphs
// (separated by blank lines) and sentences (ended by 。！？!? or a line break), and answers in the
// shape the system messages ask for:
//   - a shot script, when they name a "visual" field:
//       {"acts": [{"title": "第1幕：<start of its first sentence>", "shots": [{"scene": "场景1｜白天",
//        "mood": ..., "shot_size": ..., "camera": ..., "visual": <the sentence>,
//        "audio": {"sfx": ..., "dialogue": "旁白：<the sentence>"}}]}]}
//     one shot per sentence, a paragraph's shots in acts of at most five;
//   - otherwise, when they name "acts": {"acts": [<each line of the story, unchanged>]}, a line of
//     more than six sentences cut into acts of four;
//   - otherwise {"shots": [...]} with one shot as above per sentence.
// A story without a sentence gives empty arrays. With response_format "text" the content is instead
// a one-line acknowledgement naming how many messages arrived and how many characters the last user
// message has. An act rewrite (a last user message beginning "请改写以下这一幕") is answered with
// {"shots": [...]}, one shot per "【第N镜】" block: its scene and mood kept (a stand-in text when
// blank), "中景 (Medium Shot)", "固定镜头 (Static Shot)", the picture text behind "（改写）" and the
// dialogue "旁白：" followed by that text.
//
// Control (loopback only, never logged or faulted):
//   POST   /__control/llm/scripts  {content, path?, delay_ms?, hold?, times?} -> {}
//            the next `times` (default 1) requests to `path` ("/llm/chat" or "/llm/storyboard"; any
//            of the two when absent) answer `content` as the model's text, whatever it is (a fenced,
//            unfenced or broken answer). Scripts apply in the order they were added. delay_ms waits
//            that long first; hold keeps the request waiting until POST /__control/llm/release (or
//            two minutes).
//   DELETE /__control/llm/scripts  drops every script
//   POST   /__control/llm/release  {} -> {released}: every held request goes on
//   GET    /__control/llm          {held, scripted}: requests held now, and answered by a script
//                                  since the last reset
// POST /__control/reset drops the scripts and releases every held request.
#include "standin_routes.h"

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drawlark::standin {

namespace {

using nlohmann::json;

constexpr const char* kModelName = "drawlark-standin";
constexpr std::string_view kStoryLead = "故事文本：";
constexpr std::size_t kTitleLength = 12;
constexpr std::size_t kShotsPerAct = 5;

constexpr std::array<const char*, 4> kShotSizes{"全景 Wide Shot", "中景 Medium Shot", "近景 Close Shot",
                                                "特写 Close-Up"};
constexpr std::array<const char*, 4> kCameras{"固定镜头 Static", "推镜头 Push In", "摇镜头 Pan",
                                              "跟镜头 Tracking Shot"};
constexpr std::array<const char*, 6> kMoods{"温暖柔和", "紧张压抑", "明快欢乐", "幽暗悬疑", "平静舒缓", "激昂热烈"};
constexpr std::array<const char*, 3> kSounds{"环境音", "脚步声", "风声"};

// The UTF-8 sequence starting at text[i] and its length (1 for a stray byte).
std::size_t sequence_length(std::string_view text, std::size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  const std::size_t n = lead < 0x80 ? 1 : lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 1;
  return std::min(n, text.size() - i);
}

bool is_blank_char(std::string_view c) {
  return c == " " || c == "\t" || c == "\r" || c == "\n" || c == "\v" || c == "\f" || c == "\u3000";
}

std::string trim(std::string_view text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end) {
    const std::size_t n = sequence_length(text, begin);
    if (!is_blank_char(text.substr(begin, n))) break;
    begin += n;
  }
  // Trailing blanks are all one byte long or U+3000 (three bytes).
  while (end > begin) {
    if (end - begin >= 3 && text.substr(end - 3, 3) == "\u3000")
      end -= 3;
    else if (is_blank_char(text.substr(end - 1, 1)))
      end -= 1;
    else
      break;
  }
  return std::string(text.substr(begin, end - begin));
}

std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t taken = 0; i < text.size() && taken < count; ++taken) i += sequence_length(text, i);
  return std::string(text.substr(0, i));
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); i += sequence_length(text, i)) ++count;
  return count;
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines(1);
  for (char c : text) {
    if (c == '\n')
      lines.emplace_back();
    else
      lines.back().push_back(c);
  }
  return lines;
}

// Paragraphs separated by lines holding only blanks, each trimmed; empty ones dropped.
std::vector<std::string> paragraphs_of(std::string_view text) {
  std::vector<std::string> paragraphs;
  std::string current;
  const auto close = [&] {
    if (std::string t = trim(current); !t.empty()) paragraphs.push_back(std::move(t));
    current.clear();
  };
  for (const std::string& line : split_lines(text)) {
    if (trim(line).empty()) {
      close();
      continue;
    }
    if (!current.empty()) current.push_back('\n');
    current += line;
  }
  close();
  return paragraphs;
}

// Sentences end with 。！？!? (kept) or a line break (dropped); each is trimmed, empty ones dropped.
std::vector<std::string> sentences_of(std::string_view text) {
  std::vector<std::string> sentences;
  std::string current;
  const auto close = [&] {
    if (std::string t = trim(current); !t.empty()) sentences.push_back(std::move(t));
    current.clear();
  };
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = sequence_length(text, i);
    const std::string_view c = text.substr(i, n);
    i += n;
    if (c == "\n") {
      close();
      continue;
    }
    current += c;
    if (c == "。" || c == "！" || c == "？" || c == "!" || c == "?") close();
  }
  close();
  return sentences;
}

// The shot of one sentence; scene_number and position (within its paragraph) vary the framing.
json shot_json(const std::string& sentence, std::size_t scene_number, std::size_t position) {
  return {{"scene", "场景" + std::to_string(scene_number) + "｜白天"},
          {"mood", kMoods[fingerprint(sentence) % kMoods.size()]},
          {"shot_size", kShotSizes[position % kShotSizes.size()]},
          {"camera", kCameras[position % kCameras.size()]},
          {"visual", sentence},
          {"audio", {{"sfx", kSounds[position % kSounds.size()]}, {"dialogue", "旁白：" + sentence}}}};
}

std::string story_of(std::string_view message) {
  if (!message.starts_with(kStoryLead)) return std::string(message);
  message.remove_prefix(kStoryLead.size());
  if (message.starts_with("\n")) message.remove_prefix(1);
  return std::string(message);
}

json shot_script_of(std::string_view story) {
  json acts = json::array();
  const auto paragraphs = paragraphs_of(story);
  for (std::size_t p = 0; p < paragraphs.size(); ++p) {
    const auto sentences = sentences_of(paragraphs[p]);
    for (std::size_t first = 0; first < sentences.size(); first += kShotsPerAct) {
      json shots = json::array();
      for (std::size_t i = first; i < std::min(sentences.size(), first + kShotsPerAct); ++i)
        shots.push_back(shot_json(sentences[i], p + 1, i));
      const std::string number = std::to_string(acts.size() + 1);
      acts.push_back({{"title", "第" + number + "幕：" + first_chars(sentences[first], kTitleLength)},
                      {"shots", std::move(shots)}});
    }
  }
  return {{"acts", std::move(acts)}};
}

// A comic act: one line of the story, as written; a line of more sentences than a page of panels
// holds is cut after every kSentencesPerComicAct of them.
constexpr std::size_t kSentencesPerComicAct = 4;
constexpr std::size_t kLongestComicLine = 6;

json comic_acts_of(std::string_view story) {
  json acts = json::array();
  for (const std::string& paragraph : paragraphs_of(story)) {
    for (const std::string& line : split_lines(paragraph)) {
      std::string text = trim(line);
      if (text.empty()) continue;
      const auto sentences = sentences_of(text);
      if (sentences.size() <= kLongestComicLine) {
        acts.push_back(std::move(text));
        continue;
      }
      for (std::size_t first = 0; first < sentences.size(); first += kSentencesPerComicAct) {
        std::string act;
        for (std::size_t i = first; i < std::min(sentences.size(), first + kSentencesPerComicAct); ++i)
          act += sentences[i];
        acts.push_back(std::move(act));
      }
    }
  }
  return {{"acts", std::move(acts)}};
}

json shot_list_of(std::string_view text) {
  json shots = json::array();
  std::size_t position = 0;
  for (const std::string& sentence : sentences_of(text)) shots.push_back(shot_json(sentence, 1, position++));
  return {{"shots", std::move(shots)}};
}

constexpr std::string_view kRewriteLead = "请改写以下这一幕";
constexpr std::string_view kRewriteBlock = "\n【第";

// The value of the first "<label>：" line of a block, or "".
std::string labelled_line(std::string_view block, std::string_view label) {
  for (const std::string& line : split_lines(block))
    if (line.starts_with(label)) return line.substr(label.size());
  return {};
}

// The rewrite of every "【第N镜】" block of the act, as the rewrite instruction asks for it.
json rewrite_of(std::string_view message) {
  json shots = json::array();
  std::size_t at = message.find(kRewriteBlock);
  while (at != std::string_view::npos) {
    const std::size_t next = message.find(kRewriteBlock, at + kRewriteBlock.size());
    const std::string_view block = message.substr(at + 1, next == std::string_view::npos ? next : next - at - 1);
    const std::size_t n = shots.size() + 1;
    std::string scene = trim(labelled_line(block, "场景："));
    std::string mood = trim(labelled_line(block, "氛围："));
    std::string picture = trim(labelled_line(block, "画面："));
    if (scene.empty()) scene = "场景" + std::to_string(n);
    if (mood.empty()) mood = kMoods[4];
    if (picture.empty()) picture = "画面" + std::to_string(n);
    const std::string visual = "（改写）" + picture;
    shots.push_back({{"shot_no", n},
                     {"scene", scene},
                     {"mood", mood},
                     {"shot_size", "中景 (Medium Shot)"},
                     {"camera", "固定镜头 (Static Shot)"},
                     {"visual", visual},
                     {"audio", {{"sfx", ""}, {"dialogue", "旁白：" + visual}}}});
    at = next;
  }
  return {{"shots", std::move(shots)}};
}

// The content of the model's answer to checked messages.
std::string model_answer(const json& messages, const std::string& response_format) {
  std::string system, last_user;
  for (const json& message : messages) {
    const std::string& content = message["content"].get_ref<const std::string&>();
    if (message["role"] == "system") system += content;
    if (message["role"] == "user") last_user = content;
  }
  if (response_format == "text")
    return "已收到 " + std::to_string(messages.size()) + " 条消息，最后一条用户消息共 " +
           std::to_string(char_count(last_user)) + " 字。";
  if (last_user.starts_with(kRewriteLead)) return rewrite_of(last_user).dump();
  const std::string story = story_of(last_user);
  if (system.find("\"visual\"") != std::string::npos) return shot_script_of(story).dump();
  if (system.find("\"acts\"") != std::string::npos) return comic_acts_of(story).dump();
  return shot_list_of(story).dump();
}

// What is wrong with the body, or nothing. settled: the storyboard endpoint's two extra ids.
std::optional<std::string> body_problem(const json& body, bool settled) {
  for (const auto& [key, value] : body.items())
    if (key != "messages" && key != "temperature" && key != "response_format" &&
        !(settled && (key == "request_id" || key == "project_id")))
      return "不支持的字段 " + key;
  if (!body.contains("messages") || !body["messages"].is_array() || body["messages"].empty())
    return std::string("messages 必须是非空数组");
  for (const json& message : body["messages"]) {
    if (!message.is_object() || message.size() != 2 || !message.contains("role") || !message.contains("content"))
      return std::string("每条消息必须只有 role 和 content");
    if (!message["content"].is_string()) return std::string("消息的 content 必须是文本");
    if (message["role"] != "system" && message["role"] != "user" && message["role"] != "assistant")
      return std::string("消息的 role 必须是 system、user 或 assistant");
  }
  if (!body.contains("temperature") || !body["temperature"].is_number() || body["temperature"].get<double>() < 0 ||
      body["temperature"].get<double>() > 2)
    return std::string("temperature 必须是 0 到 2 之间的数");
  if (!body.contains("response_format") ||
      (body["response_format"] != "json_object" && body["response_format"] != "text"))
    return std::string("response_format 必须是 json_object 或 text");
  if (settled)
    for (const char* key : {"request_id", "project_id"})
      if (!body.contains(key) || !body[key].is_string() || !is_canonical_uuid(body[key].get<std::string>()))
        return std::string(key) + " 必须是小写带连字符的 UUID";
  return std::nullopt;
}

std::optional<json> checked_body(const State& state, bool settled, const httplib::Request& req,
                                 httplib::Response& res) {
  if (!require_user(state, req, res)) return std::nullopt;
  auto body = read_json_object(req, res);
  if (!body) return std::nullopt;
  if (const auto problem = body_problem(*body, settled)) {
    send_error(res, 400, "请求格式错误：" + *problem, "bad_request");
    return std::nullopt;
  }
  return body;
}

// One scripted answer of the control API.
struct Script {
  std::string content;
  std::optional<std::string> path;  // none: both endpoints
  int delay_ms = 0;
  bool hold = false;
  int remaining = 1;
};

constexpr std::chrono::minutes kLongestHold{2};

// The scripts, and the requests held until a release.
class ScriptBook {
 public:
  void add(Script script) {
    std::lock_guard lock(mutex_);
    scripts_.push_back(std::move(script));
  }
  void clear() {
    std::lock_guard lock(mutex_);
    scripts_.clear();
  }
  // The first script for this path, counting one use of it.
  std::optional<Script> take(std::string_view path) {
    std::lock_guard lock(mutex_);
    for (auto it = scripts_.begin(); it != scripts_.end(); ++it) {
      if (it->path && *it->path != path) continue;
      Script taken = *it;
      if (--it->remaining <= 0) scripts_.erase(it);
      ++scripted_;
      return taken;
    }
    return std::nullopt;
  }
  // Waits for the next release (or the longest hold).
  void hold() {
    std::unique_lock lock(mutex_);
    const std::uint64_t arrived = releases_;
    ++held_;
    released_.wait_for(lock, kLongestHold, [&] { return releases_ != arrived; });
    --held_;
  }
  int release() {
    std::lock_guard lock(mutex_);
    ++releases_;
    released_.notify_all();
    return held_;
  }
  json snapshot() const {
    std::lock_guard lock(mutex_);
    return {{"held", held_}, {"scripted", scripted_}};
  }
  void reset() {
    std::lock_guard lock(mutex_);
    scripts_.clear();
    scripted_ = 0;
    ++releases_;
    released_.notify_all();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable released_;
  std::deque<Script> scripts_;
  std::uint64_t releases_ = 0;
  int held_ = 0;
  int scripted_ = 0;
};

ScriptBook scripts;

void answer(State& state, std::string_view path, httplib::Response& res, const json& body) {
  if (auto script = scripts.take(path)) {
    if (script->delay_ms > 0 && !state.pause(std::chrono::milliseconds(script->delay_ms))) return;
    if (script->hold) scripts.hold();
    send_json(res, 200, {{"content", script->content}, {"model", kModelName}});
    return;
  }
  send_json(
      res, 200,
      {{"content", model_answer(body["messages"], body["response_format"].get<std::string>())}, {"model", kModelName}});
}

void add_script(const httplib::Request& req, httplib::Response& res) {
  const auto body = read_json_object(req, res);
  if (!body) return;
  Script script;
  for (const auto& [key, value] : body->items())
    if (key != "content" && key != "path" && key != "delay_ms" && key != "hold" && key != "times")
      return bad_request(res, "unknown key " + key);
  if (!body->contains("content") || !(*body)["content"].is_string()) return bad_request(res, "content must be a text");
  script.content = (*body)["content"].get<std::string>();
  if (body->contains("path")) {
    const json& path = (*body)["path"];
    if (path != "/llm/chat" && path != "/llm/storyboard")
      return bad_request(res, "path must be /llm/chat or /llm/storyboard");
    script.path = path.get<std::string>();
  }
  if (body->contains("delay_ms")) {
    const json& delay = (*body)["delay_ms"];
    if (!delay.is_number_integer() || delay.get<std::int64_t>() < 0 || delay.get<std::int64_t>() > 600000)
      return bad_request(res, "delay_ms must be a whole number from 0 to 600000");
    script.delay_ms = delay.get<int>();
  }
  if (body->contains("hold")) {
    if (!(*body)["hold"].is_boolean()) return bad_request(res, "hold must be true or false");
    script.hold = (*body)["hold"].get<bool>();
  }
  if (body->contains("times")) {
    const json& times = (*body)["times"];
    if (!times.is_number_integer() || times.get<std::int64_t>() < 1 || times.get<std::int64_t>() > 1000000)
      return bad_request(res, "times must be a whole number from 1");
    script.remaining = times.get<int>();
  }
  scripts.add(std::move(script));
  send_json(res, 200, json::object());
}

}  // namespace

void register_llm_routes(httplib::Server& server, Router& router, State& state) {
  router.post("/llm/chat", [&state](const httplib::Request& req, httplib::Response& res) {
    if (const auto body = checked_body(state, false, req, res)) answer(state, "/llm/chat", res, *body);
  });
  router.post("/llm/storyboard", [&state](const httplib::Request& req, httplib::Response& res) {
    const auto body = checked_body(state, true, req, res);
    if (!body) return;
    spdlog::info("llm/storyboard for run {}", (*body)["request_id"].get<std::string>());
    answer(state, "/llm/storyboard", res, *body);
  });

  server.Post("/__control/llm/scripts", loopback_only(add_script));
  server.Delete("/__control/llm/scripts", loopback_only([](const httplib::Request&, httplib::Response& res) {
                  scripts.clear();
                  send_json(res, 200, json::object());
                }));
  server.Post("/__control/llm/release", loopback_only([](const httplib::Request&, httplib::Response& res) {
                const int released = scripts.release();
                send_json(res, 200, {{"released", released}});
              }));
  server.Get("/__control/llm", loopback_only([](const httplib::Request&, httplib::Response& res) {
               send_json(res, 200, scripts.snapshot());
             }));
  state.on_reset([] { scripts.reset(); });
}

}  // namespace drawlark::standin
