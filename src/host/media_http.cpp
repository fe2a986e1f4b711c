#include "host/media_http.h"

#include <strings.h>
#include <algorithm>

namespace drawlark {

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
  res.set_content_provider(static_cast<std::size_t>(file->length()), content_type,
                           [file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             char buffer[64 * 1024];
                             std::size_t n = file->read(offset, buffer, std::min(length, sizeof buffer));
                             if (n == 0) return false;
                             return sink.write(buffer, n);
                           });
}

}  // namespace drawlark
