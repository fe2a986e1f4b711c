// The page's side of the conversation: messages {id, cmd, args} and {id, builtin, args} arrive through
// the script message handler "drawlark"; answers go back as window.__drawlarkSettle(id, ok, payload),
// native events as window.__drawlarkEmit(name, payload). Scripts are built only from JSON text.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <thread>

#include "base/base64.h"
#include "base/config.h"
#include "base/json_errors.h"
#include "host/page_message.h"
#include "host/permissions.h"
#include "host/updater.h"
#include "host/window_host_impl.h"

namespace drawlark::window_host {

namespace {

// JSON text that is also a safe script expression: ASCII only (so U+2028 and U+2029 are escaped),
// invalid UTF-8 replaced rather than thrown.
template <class J>
std::string script_json(const J& value) {
  return value.dump(-1, ' ', true, J::error_handler_t::replace);
}

std::string text_json(std::string_view text) { return script_json(OJson(std::string(text))); }

// A raw answer (a picture, say) reaches the page as a Uint8Array, decoded from base64 text.
std::string binary_script(const OJson::binary_t& bytes) {
  const std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return "Uint8Array.from(atob(\"" + encode_base64(raw) + "\"), (c) => c.charCodeAt(0))";
}

// JSON text written by a command (valid UTF-8, other than ASCII only inside its strings) as a safe
// script expression: every character past ASCII escaped, as script_json() writes it.
std::string ascii_json_text(const OJson::binary_t& text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  const auto escape = [&](std::uint32_t unit) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
  };
  for (std::size_t i = 0; i < text.size();) {
    const std::uint8_t lead = text[i];
    if (lead < 0x80) {
      out += static_cast<char>(lead);
      ++i;
      continue;
    }
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    std::uint32_t point = length == 4 ? lead & 0x07 : length == 3 ? lead & 0x0F : lead & 0x1F;
    bool valid = length > 1 && i + length <= text.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      if ((text[i + k] & 0xC0) != 0x80) valid = false;
      point = (point << 6) | (text[i + k] & 0x3F);
    }
    if (!valid) {
      escape(0xFFFD);
      ++i;
      continue;
    }
    if (point >= 0x10000) {
      point -= 0x10000;
      escape(0xD800 + (point >> 10));
      escape(0xDC00 + (point & 0x3FF));
    } else {
      escape(point);
    }
    i += length;
  }
  return out;
}

// A command's answer as a script expression. Out of line: inlined into the reply callback, GCC
// takes the answer's type tag for uninitialised.
[[gnu::noinline]] std::string answer_script(const OJson& value) {
  if (const OJson::binary_t* text = json_text_of(value)) return ascii_json_text(*text);
  return value.is_binary() ? binary_script(value.get_binary()) : script_json(value);
}

}  // namespace

void WindowHost::register_bridge(WebKitUserContentManager* content) {
  const std::string signal = "script-message-received::" + std::string(kMessageHandler);
  g_signal_connect(content, signal.c_str(), G_CALLBACK(&WindowHost::on_script_message), this);
  webkit_user_content_manager_register_script_message_handler(content, std::string(kMessageHandler).c_str());
}

void WindowHost::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
  auto* host = static_cast<WindowHost*>(self);
  // Only the app origin is ever shown (the navigation policy refuses every other origin in every
  // frame); the main frame's address is checked once more here.
  const char* uri = host->view_ ? webkit_web_view_get_uri(host->view_) : nullptr;
  if (!uri || !is_app_url(uri)) {
    spdlog::warn("a message from {} was dropped", uri ? uri : "no page");
    return;
  }
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) {
    spdlog::warn("a message that is no text was dropped");
    return;
  }
  char* text = jsc_value_to_string(value);
  host->handle_message(text ? text : "");
  g_free(text);
}

void WindowHost::handle_message(std::string_view text) {
  PageMessage read = read_page_message(text);
  Json& message = read.value;
  if (message.is_discarded() || !message.is_object() || !message.contains("id") ||
      !(message["id"].is_number() || message["id"].is_string())) {
    spdlog::warn("a malformed message was dropped");
    return;
  }
  std::string id = script_json(message["id"]);
  const std::uint64_t page = page_;
  std::weak_ptr<WindowHost> weak = weak_from_this();
  auto answer = [weak, page, id](bool ok, std::string payload_json) {
    post_to_main([weak, page, id, ok, payload = std::move(payload_json)] {
      if (auto host = weak.lock()) host->settle(page, id, ok, payload);
    });
  };

  // Moved out of the message, not copied: a large body stands once.
  Json args = message.contains("args") ? std::move(message["args"]) : Json::object();
  if (args.is_null()) args = Json::object();

  if (auto cmd = message.find("cmd"); cmd != message.end()) {
    if (!cmd->is_string()) return answer(false, text_json("invalid command name"));
    const std::string name = cmd->get<std::string>();
    if (read.too_deep)
      return answer(false, text_json(fmt::format("invalid args for command {}: the body {}", name,
                                                 describe(JsonParseFailure::TooDeep))));
    bool found = false;
    try {
      found = core_.invoke(name, std::move(args), [answer](Reply reply) {
        if (reply) return answer(true, answer_script(*reply));
        std::visit(
            [&](const auto& failure) {
              using F = std::decay_t<decltype(failure)>;
              if constexpr (std::is_same_v<F, InvalidArgs>) {
                answer(false, text_json(failure.text));
              } else {
                answer(false, script_json(error_json(failure)));
              }
            },
            reply.error());
      });
    } catch (const std::exception& e) {
      spdlog::error("command {} failed: {}", name, e.what());
      return answer(false, text_json(e.what()));
    }
    if (!found) answer(false, text_json("command " + name + " not found"));
    return;
  }

  if (auto builtin = message.find("builtin"); builtin != message.end()) {
    if (!builtin->is_string()) return answer(false, text_json("invalid command name"));
    const std::string name = builtin->get<std::string>();
    if (!builtin_allowed(name)) return answer(false, text_json(not_allowed_text(name)));
    if (read.too_deep)
      return answer(false, text_json("the arguments of " + name + " " + describe(JsonParseFailure::TooDeep)));
    // Listening lives in the page; the page only tells.
    if (name == "plugin:event|listen" || name == "plugin:event|unlisten") return answer(true, "null");
    if (name == "plugin:updater|check" || name == "plugin:updater|download_and_install") {
      // Both talk to the network for a while: off the main thread, answered through post_to_main.
      std::thread([answer, name] {
        auto& session = updater::program_session();
        if (name == "plugin:updater|check") {
          const auto offer = session.check();
          if (!offer) {
            spdlog::warn("update check failed: {}", offer.error());
            return answer(false, text_json(offer.error()));
          }
          if (!*offer) return answer(true, "null");
          const auto& o = **offer;
          return answer(true, script_json(OJson{{"version", o.version},
                                                {"currentVersion", std::string(kVersion)},
                                                {"notes", o.notes ? OJson(*o.notes) : OJson(nullptr)},
                                                {"date", o.pub_date ? OJson(*o.pub_date) : OJson(nullptr)}}));
        }
        const auto installed = session.download_and_install();
        if (!installed) {
          spdlog::warn("update install failed: {}", installed.error());
          return answer(false, text_json(installed.error()));
        }
        answer(true, "null");
      }).detach();
      return;
    }
    // plugin:process|restart: execs the program at its path again; returns only when that failed.
    return answer(false, text_json(updater::restart()));
  }

  spdlog::warn("a message without cmd or builtin was dropped");
}

void WindowHost::settle(std::uint64_t page, std::string id_json, bool ok, std::string payload_json) {
  if (page != page_) return;  // asked by a page that is gone; its ids mean nothing to the new one
  run_script("window.__drawlarkSettle && window.__drawlarkSettle(" + id_json + ", " + (ok ? "true" : "false") + ", " +
             payload_json + ");");
}

void WindowHost::run_script(const std::string& script) {
  if (!view_) return;
  webkit_web_view_evaluate_javascript(view_, script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

void WindowHost::emit(std::string_view event, const OJson& payload) {
  std::string script =
      "window.__drawlarkEmit && window.__drawlarkEmit(" + text_json(event) + ", " + script_json(payload) + ");";
  post_to_main([weak = weak_from_this(), script = std::move(script)] {
    if (auto host = weak.lock()) host->run_script(script);
  });
}

}  // namespace drawlark::window_host
