// The media scheme's answer written to an HTTP response (headless host, loopback video server):
// status and headers as they are, the body streamed from the file.
#pragma once

#include <httplib.h>

#include "host/media.h"

namespace drawlark {

void write_media_response(httplib::Response& res, MediaResponse&& answer);

}  // namespace drawlark
