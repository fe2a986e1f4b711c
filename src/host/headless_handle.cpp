#include "host/headless_handle.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

extern char** environ;

namespace drawlark {

void HeadlessHandle::queue_dialog_answer(Json answer) {
  std::lock_guard lock(mutex_);
  answers_.push_back(std::move(answer));
}

std::optional<Json> HeadlessHandle::next_answer() {
  std::lock_guard lock(mutex_);
  if (answers_.empty()) return std::nullopt;
  Json answer = std::move(answers_.front());
  answers_.pop_front();
  return answer;
}

void HeadlessHandle::emit(std::string_view event, const OJson& payload) {
  // An event cannot fail: text that is not UTF-8 is replaced rather than dropped.
  events_.publish(event, payload.dump(-1, ' ', false, OJson::error_handler_t::replace));
}

Result<void> HeadlessHandle::open_url(const std::string& url) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard output carries the serving line; the opener's chatter must not mix into it.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);  // the listening socket stays ours
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::string program = "xdg-open";
  std::string argument = url;
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(AppError::internal(fmt::format("无法启动 xdg-open: {}", std::strerror(rc))));
  // The opener may outlive the command; reap it whenever it ends.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      spdlog::warn("xdg-open ended with status {}", status);
  }).detach();
  return {};
}

std::optional<std::vector<std::filesystem::path>> HeadlessHandle::pick_files(const OpenFileDialog& dialog) {
  auto answer = next_answer();
  if (!answer || answer->is_null()) return std::nullopt;
  bool all_text = answer->is_array();
  if (all_text)
    for (const auto& item : *answer) all_text = all_text && item.is_string();
  if (!all_text) {
    spdlog::warn("open-file dialog \"{}\": the queued answer {} is no list of paths; cancelled", dialog.title,
                 answer->dump());
    return std::nullopt;
  }
  std::vector<std::filesystem::path> paths;
  for (const auto& item : *answer) paths.emplace_back(item.get<std::string>());
  return paths;
}

std::optional<std::filesystem::path> HeadlessHandle::save_file(const SaveFileDialog& dialog) {
  if (!save_dir_) return std::nullopt;
  // Only the name is taken: a suggested "../x" must not leave the folder.
  std::filesystem::path name = std::filesystem::path(dialog.suggested_name).filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return *save_dir_ / name;
}

std::optional<std::string> HeadlessHandle::ask(const MessageDialog& dialog) {
  auto answer = next_answer();
  if (!answer || answer->is_null()) return std::nullopt;
  if (!answer->is_string()) {
    spdlog::warn("message dialog \"{}\": the queued answer {} is no button label; dismissed", dialog.title,
                 answer->dump());
    return std::nullopt;
  }
  return answer->get<std::string>();
}

}  // namespace drawlark
