// The HTTP side of the headless host on 127.0.0.1: pages, commands, media, events and dialog
// answers, each request checked for its Host header and the per-run key.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "host/headless_host.h"

namespace drawlark {

class Core;

class HeadlessServer {
 public:
  // Binds 127.0.0.1 and attaches itself to the core as its host; serves once start() is called.
  // Throws std::runtime_error when the port cannot be bound.
  HeadlessServer(Core& core, const HeadlessOptions& options);
  // Stops serving (if still serving) and detaches from the core.
  ~HeadlessServer();
  HeadlessServer(const HeadlessServer&) = delete;
  HeadlessServer& operator=(const HeadlessServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:PORT/?key=KEY"
  std::string page_url() const;

  // Accepts connections on a thread of its own.
  void start();
  // Ends the event streams, refuses new connections, and waits for the open ones to finish.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace drawlark
