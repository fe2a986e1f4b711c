/*
 * Writes the input into a fresh private temporary folder, then starts ffmpeg with fixed quiet
 * options followed by the caller's arguments and waits for it. It reads back the output file only
 * when ffmpeg exits with status 0. Once the folder exists, it is removed on every path before
 * returning, so nothing is left between calls.
 */
#include "standin_ffmpeg.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>

extern char** environ;

namespace drawlark::standin {

namespace {

constexpr const char* kFfmpeg = "/usr/bin/ffmpeg";

}  // namespace

std::string make_with_ffmpeg(
    std::string_view input,
    const std::function<std::vector<std::string>(const std::string& in, const std::string& out)>& arguments) {
  std::error_code ec;
  std::string folder = (std::filesystem::temp_directory_path(ec) / "drawlark-standin-video-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) return {};
  const std::string in = folder + "/in.mp4", out = folder + "/out.mp4";
  if (!input.empty())
    std::ofstream(in, std::ios::binary).write(input.data(), static_cast<std::streamsize>(input.size()));

  std::vector<std::string> args = {kFfmpeg, "-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
  for (std::string& arg : arguments(in, out)) args.push_back(std::move(arg));
  std::vector<char*> argv;
  // argv points into the strings in args, so args must outlive the spawn; the trailing null ends
  // the list.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int status = -1;
  // waitpid is retried when a signal interrupts it. If the spawn fails, status stays -1, which
  // does not read as a clean exit, so the call counts as failed.
  if (posix_spawn(&pid, kFfmpeg, &actions, nullptr, argv.data(), environ) == 0)
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  posix_spawn_file_actions_destroy(&actions);
  std::string bytes;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    std::ifstream file(out, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(file), {});
  } else {
    spdlog::error("ffmpeg could not make a stand-in video (status {})", status);
  }
  std::filesystem::remove_all(folder, ec);
  return bytes;
}

}  // namespace drawlark::standin
