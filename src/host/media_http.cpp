#include "host/media_http.h"

#include <strings.h>

#include <algorithm>
#include <memory>

namespace drawlark {

namespace {

// The most of a file body read and handed to the socket at once: a whole 2 MiB range answer.
constexpr std::size_t kMediaWriteChunk = 2 * 1024 * 1024;

}  // namespace

void write_media_response(httplib::Response& res, MediaResponse&& answer) {
  res.status = answer.status;
  std::string content_type = "application/octet-stream";
  for (const auto& [name, value] : answer.headers) {
    // The server writes the length of the body it sends itself.
    if (strcasecmp(name.c_str(), "Content-Length") == 0) continue;
    if (strcasecmp(name.c_str(), "Content-Type") == 0) {
      content_type = value;
      if (answer.file) continue;  // the content provider writes it, once
    }
    res.set_header(name, value);
  }
  if (!answer.file) {
    res.body = std::move(answer.body);
    return;
  }
  auto file = std::move(answer.file);
  // One buffer per answer, as large as a range answer (or a piece of a longer body), so that a
  // range costs one read and the socket gets it in few large writes.
  const auto size = static_cast<std::size_t>(file->length());
  const std::size_t capacity = std::clamp<std::size_t>(size, 1, kMediaWriteChunk);
  std::shared_ptr<char[]> buffer(new char[capacity]);  // filled by each read before it is sent
  res.set_content_provider(size, content_type,
                           [file, buffer, capacity](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             std::size_t n = file->read(offset, buffer.get(), std::min(length, capacity));
                             if (n == 0) return false;
                             return sink.write(buffer.get(), n);
                           });
}

}  // namespace drawlark
