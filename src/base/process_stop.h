// The program's one stop request. The core owns the source and asks for the stop when the
// program is told to end (SIGTERM, SIGINT, the window closed); what runs long observes the token
// without it being handed down each call: the child-process wrapper kills its group, the HTTP
// client ends its transfer, waits end early. Nothing is installed in a program without a core
// (a test, a tool): the token then never asks for a stop.
#pragma once

#include <chrono>
#include <stop_token>

namespace drawlark {

// The token of the installed source; a token that never stops when none is installed.
std::stop_token process_stop_token();

// Whether the program has been asked to stop.
bool process_stop_requested();

// Sleeps for `length`, or until the program is asked to stop; false when the stop came first.
bool pause_unless_stopping(std::chrono::milliseconds length);

// Makes `source` the program's stop source for as long as the returned guard lives; the core
// holds it. A second install while one is in place replaces it until the newer guard ends.
class ProcessStopInstall {
 public:
  explicit ProcessStopInstall(std::stop_source source);
  ~ProcessStopInstall();
  ProcessStopInstall(const ProcessStopInstall&) = delete;
  ProcessStopInstall& operator=(const ProcessStopInstall&) = delete;

 private:
  std::stop_source previous_;
  bool had_previous_ = false;
};

}  // namespace drawlark
