// The start of the program: the command line, the configuration, the core, then one host.
#include "host/program.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <curl/curl.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <CLI/CLI.hpp>

#include "app/core.h"
#include "base/config.h"
#include "base/host_settings.h"
#include "base/uuid_text.h"
#include "host/headless_host.h"
#include "host/save_folder.h"
#include "host/updater.h"

namespace drawlark {

namespace {

// The configuration is built once on its own thread with an 8 MiB stack, as the window framework
// expects; the starting thread waits for it.
bool build_configuration_on_big_stack() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  static bool built = false;
  auto body = [](void*) -> void* {
    pthread_setname_np(pthread_self(), "config");
    (void)cloud_api_base();  // fixed on first use for the whole process
    built = true;
    return nullptr;
  };
  if (pthread_create(&thread, &attr, body, nullptr) != 0) {
    pthread_attr_destroy(&attr);
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    std::exit(1);
  }
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  return built;
}

}  // namespace

int run_program(int argc, char** argv, CommandTable commands, WindowStart window) {
  CLI::App cli{"Drawlark"};
  bool serve = false;
  std::uint16_t port = 0;
  std::string data_dir;
  std::string save_dir;
  cli.add_flag("--serve", serve, "run the headless host on 127.0.0.1");
  cli.add_option("--port", port, "port of the headless host (0: any free port)");
  cli.add_option("--data-dir", data_dir, "application data folder");
  cli.add_option("--save-dir", save_dir, "where save-as dialogs save (headless host; default: the download folder)");
  cli.allow_extras();  // GTK may add options of its own
  CLI11_PARSE(cli, argc, argv);

  // The window runs in another program: nothing of this one is started for it.
  if (!serve && !window.run) return window.hand_over ? window.hand_over(argv) : 1;

  spdlog::set_default_logger(spdlog::stderr_color_mt("drawlark"));
  curl_global_init(CURL_GLOBAL_DEFAULT);

  if (!build_configuration_on_big_stack()) {
    std::fputs("generated configuration failed during creation\n", stderr);
    return 101;
  }

  std::filesystem::path data = data_dir.empty() ? default_data_dir() : std::filesystem::path(data_dir);
  if (data.empty()) {
    std::fputs("error while running the application: the data folder cannot be resolved\n", stderr);
    return 1;
  }

  int status = 0;
  {
    Core core(data, commands);
    if (serve) {
      HeadlessOptions options;
      options.port = port;
      if (!save_dir.empty()) {
        options.save_dir = std::filesystem::path(save_dir);
      } else if (std::filesystem::path downloads = default_save_dir(HostSettings::of_process()); !downloads.empty()) {
        // Without a folder named, exports go where the desktop puts downloads, made when missing.
        std::error_code ec;
        std::filesystem::create_directories(downloads, ec);
        if (ec)
          spdlog::warn("the save folder {} cannot be made ({}); save dialogs are cancelled", downloads.string(),
                       ec.message());
        else
          options.save_dir = std::move(downloads);
      }
      options.staging_dir = data / "host-uploads";
      options.key = core.settings().host_key.value_or(random_hex_text(24));
      status = run_headless_host(core, options);
    } else {
      status = window.run(core, argc, argv);
    }
    core.shutdown();
  }
  curl_global_cleanup();
  return status;
}

int exec_window_program(char** argv) {
  const auto program = updater::running_program_path();
  if (!program) {
    std::fprintf(stderr, "error while running the application: the window program cannot be found: %s\n",
                 program.error().c_str());
    return 1;
  }
  const std::filesystem::path window = program->parent_path() / "drawlark-window";
  ::execv(window.c_str(), argv);
  std::fprintf(stderr, "error while running the application: the window program %s cannot be started: %s\n",
               window.c_str(), std::strerror(errno));
  return 1;
}

}  // namespace drawlark
