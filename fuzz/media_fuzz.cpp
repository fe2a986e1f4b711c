// The media scheme's handler on a real workspace, and its range reader on its own.
// Input: the request path on the first line (placeholders of fuzz_workspace.h stand for the
// session, the stored picture's key and the imported clip's id), the Range header's value on the
// rest when there is a line feed. Checks what every answer must hold: a status of 200, 206 or 404,
// a Content-Length equal to the body, at most 2 MiB in a range, and a range's bytes equal to that
// place in the file.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_workspace.h"
#include "host/media.h"

using namespace drawlark;

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "media answer broken: %s\n", what);
    std::abort();
  }
}

std::string header(const MediaResponse& r, std::string_view name) {
  for (const auto& [key, value] : r.headers)
    if (key == name) return value;
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // The range reader alone, against a few sizes.
  for (std::uint64_t file_size : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{5000}, ~std::uint64_t{0}}) {
    if (auto r = parse_range(input, file_size))
      check(r->first <= r->second && r->second < file_size, "range outside file");
  }

  // Built on the first input, never destroyed: the core's threads may still run at exit.
  static auto& ws = *new fuzzing::FuzzWorkspace(CommandTable{});
  const std::size_t line_end = input.find('\n');
  MediaRequest request;
  request.path = ws.expand(input.substr(0, line_end));
  if (line_end != std::string_view::npos) request.range = std::string(input.substr(line_end + 1));

  const MediaResponse r = serve_media(ws.core(), request);
  check(r.status == 200 || r.status == 206 || r.status == 404, "status");
  if (r.status == 404) {
    check(!r.file && r.body == "not found", "refusal body");
    return 0;
  }
  check(r.file != nullptr, "no file");
  const std::string body = r.read_body();
  check(header(r, "Content-Length") == std::to_string(body.size()), "Content-Length");
  if (r.status == 206) {
    check(body.size() >= 1 && body.size() <= 2 * 1024 * 1024, "range length");
    const std::string content_range = header(r, "Content-Range");
    unsigned long long first = 0, last = 0, total = 0;
    check(std::sscanf(content_range.c_str(), "bytes %llu-%llu/%llu", &first, &last, &total) == 3, "Content-Range");
    check(last - first + 1 == body.size() && last < total, "Content-Range numbers");
    if (request.path.ends_with("source.mp4") && total == fuzzing::FuzzWorkspace::kClipSize)
      for (std::size_t i = 0; i < body.size(); ++i)
        check(body[i] == fuzzing::FuzzWorkspace::clip_byte(first + i), "range bytes");
  }
  return 0;
}
