// The media scheme over plain HTTP on 127.0.0.1, for the window host's video player: WebKitGTK's
// media player will not load a custom scheme. Requests are GET /<key>/vexa-asset/<path>; the answer
// is the media scheme's, byte for byte (status, headers, body; the Range header is passed through).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "host/media.h"

namespace drawlark {

// The content type both media paths give a body that the media answer leaves untyped.
inline constexpr std::string_view kUntypedBody = "text/plain";

class LoopbackMediaServer {
 public:
  using Handler = std::function<MediaResponse(const MediaRequest&)>;

  // key: the per-run secret that every request path starts with.
  LoopbackMediaServer(Handler handler, std::string key);
  ~LoopbackMediaServer();  // stops serving and joins the thread
  LoopbackMediaServer(const LoopbackMediaServer&) = delete;
  LoopbackMediaServer& operator=(const LoopbackMediaServer&) = delete;

  // Binds 127.0.0.1 on a free port and serves on a thread of its own. False when nothing could be bound.
  bool start();
  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT/<key>/vexa-asset/": the media name is appended.
  std::string base_url() const;

  // A fresh random key (hex text), for one run.
  static std::string random_key();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

}  // namespace drawlark
