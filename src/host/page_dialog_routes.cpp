/*
 * Registers the two POST routes by which a page finishes a dialog the headless host showed, both
 * keyed by the dialog id taken from the path. A file request streams its body into
 * PageDialogs::receive_file, and the result chosen there picks the status. An answer request
 * parses its JSON body with a nesting bound and hands it to PageDialogs::answer. A page sends
 * every chosen file before the answer, because answer accepts a file count only when it equals the
 * number of files already stored.
 */
#include "host/page_dialog_routes.h"

#include <charconv>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/json_errors.h"

namespace drawlark {

namespace {

void answer_text(httplib::Response& res, int status, std::string text) {
  res.status = status;
  res.set_content(std::move(text), "text/plain; charset=utf-8");
}

// Reads the id from the route's first capture. The patterns allow 1 to 19 digits, and even
// nineteen nines is below the uint64 maximum. The check still refuses any capture that is not
// wholly a number, answering 404 rather than using a partial value.
std::optional<std::uint64_t> dialog_id(const httplib::Request& req) {
  const std::string text = req.matches[1].str();
  std::uint64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return id;
}

}  // namespace

void add_page_dialog_routes(httplib::Server& server, PageDialogs& dialogs) {
  server.Post(R"(/host/dialog/([0-9]{1,19})/file)",
              [&dialogs](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
                const auto id = dialog_id(req);
                if (!id) return answer_text(res, 404, "no such dialog");
                const std::string name = req.has_param("name") ? req.get_param_value("name") : std::string();
                // Bridges receive_file's sink to the request reader: each piece goes straight to
                // the sink, and a false from the sink (too large, or a failed write) stops the
                // read.
                const auto received = dialogs.receive_file(*id, name, [&](const auto& sink) {
                  return reader([&](const char* data, std::size_t length) { return sink(data, length); });
                });
                // Success is 204 with no body. Every failure answers plain text, and a too-large
                // file quotes the byte limit.
                switch (received) {
                  case PageDialogs::Received::Stored:
                    res.status = 204;
                    return;
                  case PageDialogs::Received::UnknownDialog:
                    return answer_text(res, 404, "no such dialog is open");
                  case PageDialogs::Received::TooLarge:
                    return answer_text(res, 413, fmt::format("the file is larger than {} bytes", kMaxDialogFileBytes));
                  case PageDialogs::Received::Failed:
                    return answer_text(res, 500, "the file could not be received");
                }
              });
  server.Post(R"(/host/dialog/([0-9]{1,19}))", [&dialogs](const httplib::Request& req, httplib::Response& res) {
    const auto id = dialog_id(req);
    if (!id) return answer_text(res, 404, "no such dialog");
    // Both invalid JSON and JSON nested past the bound end here with 400, and describe() names
    // which of the two it was.
    auto answer = parse_json_bounded(req.body);
    if (!answer) return answer_text(res, 400, "the dialog answer " + describe(answer.error()));
    // A false from answer() covers three cases: an unknown or already settled id, a file count
    // that differs from the files received, and an answer of the wrong type. All three answer 409.
    if (!dialogs.answer(*id, std::move(*answer)))
      return answer_text(res, 409, "no such dialog is open, or the answer does not fit it");
    res.status = 204;
  });
}

}  // namespace drawlark
