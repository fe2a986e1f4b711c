// The two custom schemes of the web view: the pages on the app origin, and the stored media.
#include <gio/gunixinputstream.h>
#include <libsoup/soup.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include "base/config.h"
#include "host/assets.h"
#include "host/media.h"
#include "host/window_host_impl.h"

namespace drawlark::window_host {

namespace {

GInputStream* memory_stream(std::string body) {
  auto* owned = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  return stream;
}

// Answers `request` with `status`, `headers` (Content-Type among them) and the body read from
// `stream` (`size` bytes); takes the stream.
void finish_stream(WebKitURISchemeRequest* request, int status,
                   const std::vector<std::pair<std::string, std::string>>& headers, GInputStream* stream, gint64 size) {
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, guint(status), nullptr);
  // The header list is what scripts see; the content type must be in it too.
  SoupMessageHeaders* list = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : headers) {
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
      webkit_uri_scheme_response_set_content_type(response, value.c_str());
    }
    soup_message_headers_append(list, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, list);  // takes the list
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// Answers `request` with `status`, `headers` (Content-Type among them) and `body`.
void finish(WebKitURISchemeRequest* request, int status,
            const std::vector<std::pair<std::string, std::string>>& headers, std::string body) {
  const gint64 size = gint64(body.size());
  finish_stream(request, status, headers, memory_stream(std::move(body)), size);
}

// The body of a media answer: a whole file is streamed from disk, a range slice (at most 2 MiB)
// is read into memory.
GInputStream* media_stream(MediaResponse& response) {
  if (!response.file) return memory_stream(std::move(response.body));
  if (response.file->offset() == 0) {
    int fd = response.file->duplicate();
    if (fd >= 0 && ::lseek(fd, 0, SEEK_SET) == 0) return g_unix_input_stream_new(fd, TRUE);
    if (fd >= 0) ::close(fd);
  }
  return memory_stream(response.read_body());
}

bool has_header(const std::vector<std::pair<std::string, std::string>>& headers, const char* name) {
  for (const auto& header : headers) {
    if (g_ascii_strcasecmp(header.first.c_str(), name) == 0) return true;
  }
  return false;
}

}  // namespace

void WindowHost::register_schemes(WebKitWebContext* context) {
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  const std::string app_scheme(kAppScheme);
  const std::string media_scheme(kMediaScheme);
  for (const std::string& scheme : {app_scheme, media_scheme}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  }
  webkit_web_context_register_uri_scheme(context, app_scheme.c_str(), &WindowHost::on_app_request, this, nullptr);
  webkit_web_context_register_uri_scheme(context, media_scheme.c_str(), &WindowHost::on_media_request, this, nullptr);
}

void WindowHost::on_app_request(WebKitURISchemeRequest* request, gpointer self) {
  static_cast<WindowHost*>(self)->answer_app_request(request);
}

void WindowHost::on_media_request(WebKitURISchemeRequest* request, gpointer self) {
  static_cast<WindowHost*>(self)->answer_media_request(request);
}

void WindowHost::answer_app_request(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!is_app_url(uri ? uri : "")) {
    finish(request, 404, {{"Content-Type", "text/plain; charset=utf-8"}}, "not found");
    return;
  }
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  std::string_view path = raw_path ? raw_path : "";

  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  if (path == "/host-config.js") {
    headers.emplace_back("Content-Type", "text/javascript; charset=utf-8");
    body = host_config_script(config_);
  } else {
    assets::Page page = assets::resolve_page(path);
    headers.emplace_back("Content-Type", page.content_type);
    body = std::move(page.body);
  }
  headers.emplace_back("Content-Security-Policy", page_csp_);
  headers.emplace_back("Access-Control-Allow-Origin", std::string(kAppOrigin));
  headers.emplace_back("Cache-Control", "no-cache");
  finish(request, 200, headers, std::move(body));
}

void WindowHost::answer_media_request(WebKitURISchemeRequest* request) {
  MediaRequest media;
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  // The same name the loopback server sees: percent-decoded, without the query.
  char* decoded = g_uri_unescape_string(raw_path ? raw_path : "", nullptr);
  media.path = decoded ? decoded : (raw_path ? raw_path : "");
  g_free(decoded);
  if (SoupMessageHeaders* sent = webkit_uri_scheme_request_get_http_headers(request)) {
    if (const char* range = soup_message_headers_get_one(sent, "Range")) media.range = range;
  }

  // Reading media may take a while: answer from the task pool, finish on the main thread.
  g_object_ref(request);
  core_.tasks().post([request, media = std::move(media), &core = core_] {
    MediaResponse response = serve_media(core, media);
    post_to_main([request, response = std::move(response)]() mutable {
      auto headers = std::move(response.headers);
      if (!has_header(headers, "Content-Type") && !response.file && !response.body.empty()) {
        headers.emplace_back("Content-Type", std::string(kUntypedBody));  // as the loopback server says
      }
      if (!has_header(headers, "Access-Control-Allow-Origin")) {
        headers.emplace_back("Access-Control-Allow-Origin", std::string(kAppOrigin));
      }
      if (!has_header(headers, "Access-Control-Expose-Headers")) {
        headers.emplace_back("Access-Control-Expose-Headers",
                             "Content-Range, Content-Length, Accept-Ranges, Content-Type");
      }
      const gint64 size = response.file ? gint64(response.file->length()) : gint64(response.body.size());
      finish_stream(request, response.status, headers, media_stream(response), size);
      g_object_unref(request);
    });
  });
}

}  // namespace drawlark::window_host
