// The update endpoint and the package it offers.
//
//   GET /app/latest                     204 while no release is set; else 200 with the release:
//                                       {version, notes, pub_date, platforms: {<target>: {url, signature}}}
//                                       or, with layout "flat", {version, notes, pub_date, url, signature}
//   GET /app/packages/<version>         the release's package bytes (application/zip)
//
// Control (loopback only, never logged or faulted):
//   POST   /__control/update   {version, package_base64, signature, notes?, pub_date?, target?,
//                               layout?: "platforms" | "flat", url?, chunked?}
//                               sets the release; url replaces the package address of the answer;
//                               chunked sends the package without a Content-Length
//   DELETE /__control/update   no release any more (the endpoint answers 204)
// The stand-in signs nothing: the tests sign their packages with their own key.
#include "standin_routes.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>

namespace drawlark::standin {

namespace {

using nlohmann::json;

struct Release {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string target = "linux-x86_64";
  bool flat = false;
  std::optional<std::string> url;
  bool chunked = false;
  std::string signature;
  std::shared_ptr<const std::string> package;
};

class ReleaseShelf {
 public:
  void set(Release release) {
    std::lock_guard lock(mutex_);
    release_ = std::move(release);
  }
  void clear() {
    std::lock_guard lock(mutex_);
    release_.reset();
  }
  std::optional<Release> get() const {
    std::lock_guard lock(mutex_);
    return release_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<Release> release_;
};

std::optional<std::string> base64_decode(const std::string& text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

void set_release(ReleaseShelf& shelf, const httplib::Request& req, httplib::Response& res) {
  const auto body = read_json_object(req, res);
  if (!body) return;
  Release r;
  const auto version = json_text(*body, "version");
  const auto package = json_text(*body, "package_base64");
  const auto signature = json_text(*body, "signature");
  if (!version || version->empty()) return bad_request(res, "version must be a text");
  if (!package) return bad_request(res, "package_base64 must be a text");
  if (!signature) return bad_request(res, "signature must be a text");
  auto bytes = base64_decode(*package);
  if (!bytes) return bad_request(res, "package_base64 is not Base64");
  r.version = *version;
  r.signature = *signature;
  r.package = std::make_shared<const std::string>(std::move(*bytes));
  r.notes = json_text(*body, "notes");
  r.pub_date = json_text(*body, "pub_date");
  r.url = json_text(*body, "url");
  if (const auto target = json_text(*body, "target")) r.target = *target;
  const std::string layout = json_text(*body, "layout").value_or("platforms");
  if (layout != "platforms" && layout != "flat") return bad_request(res, "layout must be \"platforms\" or \"flat\"");
  r.flat = layout == "flat";
  r.chunked = body->value("chunked", false);
  shelf.set(std::move(r));
  res.status = 204;
}

}  // namespace

void register_update_routes(httplib::Server& server, Router& router, State&) {
  static ReleaseShelf shelf;  // one per process, like the server it serves

  router.get("/app/latest", [](const httplib::Request& req, httplib::Response& res) {
    const auto release = shelf.get();
    if (!release) {
      res.status = 204;
      return;
    }
    const std::string url = release->url.value_or(
        fmt::format("http://{}{}/app/packages/{}", req.get_header_value("Host"), kBasePath, release->version));
    json answer = {{"version", release->version}};
    if (release->notes) answer["notes"] = *release->notes;
    if (release->pub_date) answer["pub_date"] = *release->pub_date;
    const json package = {{"url", url}, {"signature", release->signature}};
    if (release->flat)
      answer.update(package);
    else
      answer["platforms"] = {{release->target, package}};
    send_json(res, 200, answer);
  });

  router.get("/app/packages/([^/]+)", [](const httplib::Request& req, httplib::Response& res) {
    const auto release = shelf.get();
    if (!release || release->version != req.matches[1].str())
      return send_error(res, 404, "没有这个版本的安装包", "not_found");
    if (!release->chunked) return res.set_content(*release->package, "application/zip");
    auto package = release->package;
    res.set_chunked_content_provider("application/zip", [package](std::size_t offset, httplib::DataSink& sink) {
      constexpr std::size_t kChunk = 16 * 1024;
      if (offset < package->size()) {
        sink.write(package->data() + offset, std::min(kChunk, package->size() - offset));
      } else {
        sink.done();
      }
      return true;
    });
  });

  server.Post("/__control/update",
              loopback_only([](const httplib::Request& req, httplib::Response& res) { set_release(shelf, req, res); }));
  server.Delete("/__control/update", loopback_only([](const httplib::Request&, httplib::Response& res) {
                  shelf.clear();
                  res.status = 204;
                }));
}

}  // namespace drawlark::standin
