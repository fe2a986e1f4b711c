// drawlark-cloud-standin [--port N] [--host 127.0.0.1] [--verbose] [--instant-video-tasks] [--picture-scale N]
//
// Plays the maker's cloud service on a loopback port. When ready it prints exactly one line,
// "listening http://127.0.0.1:PORT/api/v1", on standard output; it runs until SIGINT or SIGTERM
// and then exits 0. Service paths live under /api/v1; the control API under /__control/.
#include "standin_router.h"
#include "standin_routes.h"
#include "standin_state.h"

#include <fmt/format.h>
#include <httplib.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <CLI/CLI.hpp>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

namespace {

bool is_loopback_ipv4(const std::string& host) {
  in_addr addr{};
  return inet_pton(AF_INET, host.c_str(), &addr) == 1 && (ntohl(addr.s_addr) >> 24) == 127;
}

// A server whose queue of connections waiting to be accepted is long, as a real service's is: the
// library's queue of 5 drops part of a burst of new connections, which then retry a second later.
class Server : public httplib::Server {
 public:
  bool lengthen_accept_queue() { return ::listen(svr_sock_, SOMAXCONN) == 0; }
};

}  // namespace

int main(int argc, char** argv) {
  using namespace drawlark::standin;

  CLI::App app{"Stand-in for the cloud generation service, on a loopback port"};
  int port = 0;
  std::string host = "127.0.0.1";
  bool verbose = false;
  app.add_option("--port", port, "TCP port; 0 picks a free one")->check(CLI::Range(0, 65535));
  app.add_option("--host", host, "loopback IPv4 address to bind");
  app.add_flag("--verbose", verbose, "log every request on standard error");
  bool instant_video_tasks = false;
  app.add_flag("--instant-video-tasks", instant_video_tasks,
               "video tasks without a script complete on their first poll (default: in a few seconds)");
  int picture_scale = 1;
  app.add_option("--picture-scale", picture_scale,
                 "pictures at 1/N of the service's size on each side (default 1: the service's size)")
      ->check(CLI::Range(1, 4096));
  CLI11_PARSE(app, argc, argv);

  spdlog::set_default_logger(spdlog::stderr_color_mt("cloud-standin"));
  spdlog::set_level(verbose ? spdlog::level::info : spdlog::level::warn);
  if (!is_loopback_ipv4(host)) {
    spdlog::error("refusing to bind {}: the stand-in listens on loopback addresses only", host);
    return 2;
  }

  // SIGINT and SIGTERM are taken by sigwait below; every thread started from here on inherits
  // the blocked mask. Writes to a peer that has gone must not kill the process.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  set_instant_video_tasks(instant_video_tasks);
  set_picture_scale(picture_scale);
  State state;
  Server server;
  // Delay faults park a worker each; keep enough workers that parked ones never starve the rest.
  server.new_task_queue = [] { return new httplib::ThreadPool(64); };
  server.set_keep_alive_timeout(2);
  server.set_tcp_nodelay(true);  // small answers go out at once, not after a delayed acknowledgement
  server.set_payload_max_length(512u * 1024 * 1024);
  server.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
    std::string what = "unknown";
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    spdlog::error("{} {} failed: {}", req.method, req.path, what);
    send_error(res, 500, "服务内部错误", "internal");
  });
  if (verbose)
    server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
      spdlog::info("{} {} -> {}", req.method, req.target, res.status);
    });

  install_cross_origin(server);
  install_error_bodies(server);
  register_control_routes(server, state);
  Router router(server, state);
  register_auth_routes(router, state);
  register_account_routes(server, router, state);
  register_update_routes(server, router, state);
  register_image_routes(router, state);
  register_llm_routes(server, router, state);
  register_video_routes(server, router, state);
  register_replacement_routes(server, router, state);
  register_settlement_routes(server, router, state);
  router.finish();

  const bool bound = port == 0 ? (port = server.bind_to_any_port(host)) > 0 : server.bind_to_port(host, port);
  if (!bound || !server.lengthen_accept_queue()) {
    spdlog::error("cannot listen on {}:{}", host, port);
    return 1;
  }
  std::fputs(fmt::format("listening http://{}:{}{}\n", host, port, kBasePath).c_str(), stdout);
  std::fflush(stdout);

  std::promise<void> done;
  auto finished = done.get_future();
  std::thread listener([&] {
    server.listen_after_bind();
    done.set_value();
  });

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  spdlog::info("signal {}: stopping", signal_number);
  state.begin_shutdown();  // wakes delayed requests
  server.stop();
  // httplib waits for idle keep-alive connections to time out; do not hold the caller for that.
  if (finished.wait_for(std::chrono::milliseconds(300)) != std::future_status::ready) {
    std::fflush(nullptr);
    std::_Exit(0);
  }
  listener.join();
  return 0;
}
