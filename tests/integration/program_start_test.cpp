// The program's start: `drawlark --serve` runs the headless host without the window toolkit, and
// `drawlark` without --serve becomes the window program beside it with the same arguments.
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "providers/child_process.h"
#include "support/build_paths.h"
#include "support/program_process.h"

namespace drawlark {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(ProgramStart, TheHeadlessHostLoadsNoWindowToolkit) {
  testing::ProgramProcess program;
  const std::string maps = read_text("/proc/" + std::to_string(program.pid()) + "/maps");
  ASSERT_THAT(maps, HasSubstr("libcurl"));  // the maps were read: a library the host does use
  for (const char* library : {"libgtk-3", "libgdk-3", "libwebkit2gtk", "libjavascriptcoregtk", "libgstreamer"})
    EXPECT_THAT(maps, ::testing::Not(HasSubstr(library))) << "the headless host loaded " << library;
  EXPECT_EQ(program.stop(), 0);
}

// libvips comes with the image module, which is loaded on the first picture decoded: a host that
// has decoded none has neither mapped, although the module is there beside it to be loaded.
TEST(ProgramStart, TheHeadlessHostLoadsNoImageLibraryBeforeItDecodesAPicture) {
  ASSERT_TRUE(fs::is_regular_file(fs::path(build_paths::program()).parent_path() / "libdrawlark-images.so"));
  testing::ProgramProcess program;
  auto client = program.client();
  const auto ping = client.Post("/invoke/ping", "{}", "application/json");
  ASSERT_TRUE(ping) << httplib::to_string(ping.error());
  EXPECT_EQ(ping->status, 200) << ping->body;
  const std::string maps = read_text("/proc/" + std::to_string(program.pid()) + "/maps");
  ASSERT_THAT(maps, HasSubstr("libcurl"));  // the maps were read: a library the host does use
  for (const char* library : {"libdrawlark-images", "libvips"})
    EXPECT_THAT(maps, ::testing::Not(HasSubstr(library))) << "the headless host loaded " << library;
  EXPECT_EQ(program.stop(), 0);
}

#ifdef DRAWLARK_TEST_WINDOW_HOST

// A folder beside the build's drawlark holding a link to it (the same file system, so a hard link,
// else a copy): /proc/self/exe then names this folder, and a window program placed here is the one
// the copy starts.
class ProgramCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::path(build_paths::program()).parent_path() / "program-start-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
    dir_ = pattern;
    program_ = dir_ / "drawlark";
    std::error_code ec;
    fs::create_hard_link(build_paths::program(), program_, ec);
    if (ec) fs::copy_file(build_paths::program(), program_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A window program that writes its arguments, one a line, to "args" and exits with `status`.
  void place_window_program(int status) {
    const fs::path window = dir_ / "drawlark-window";
    std::ofstream(window) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '"
                          << (dir_ / "args").string() << "'\nexit " << status << "\n";
    fs::permissions(window, fs::perms::owner_all);
  }
  std::vector<std::string> window_arguments() const {
    std::vector<std::string> lines;
    std::istringstream in(read_text(dir_ / "args"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Runs the copy with `args` to its end (a bound only so that a fault cannot hang the test).
  ChildResult run(const std::vector<std::string>& args) const {
    ChildOptions options;
    options.argv = {program_.string()};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.timeout = std::chrono::seconds(60);
    auto result = run_child(options);
    if (!result) {
      ADD_FAILURE() << result.error().message;
      return {};
    }
    return *result;
  }

  fs::path dir_;
  fs::path program_;
};

TEST_F(ProgramCopy, WithoutServeBecomesTheWindowProgramWithTheSameArgumentsAndStatus) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--data-dir", dir_.string() + "/data folder", "--save-dir", "/tmp"},
      {"--display=:7", "--gtk-debug", "all", "--port", "0"},  // options left to the window toolkit pass through
  };
  int status = 3;
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    place_window_program(status);
    const ChildResult run = this->run(args);
    EXPECT_EQ(run.status.code, status) << run.stderr_tail;
    EXPECT_EQ(window_arguments(), args);
    fs::remove(dir_ / "args");
    ++status;
  }
  // Nothing of the program was started before it handed over: no data folder was made.
  EXPECT_FALSE(fs::exists(dir_ / "data folder"));
}

TEST_F(ProgramCopy, WithoutTheWindowProgramSaysSoAndExitsWithOne) {
  const ChildResult run = this->run({});
  EXPECT_EQ(run.status.code, 1);
  EXPECT_THAT(run.stderr_tail, HasSubstr((dir_ / "drawlark-window").string()));
  EXPECT_THAT(run.stderr_tail, HasSubstr("cannot be started"));
}

TEST_F(ProgramCopy, WithServeRunsTheHeadlessHostItself) {
  place_window_program(9);
  testing::ProgramOptions options;
  options.binary = program_.string();
  testing::ProgramProcess program(options);
  EXPECT_THAT(program.serving_line(), ::testing::StartsWith("serving http://127.0.0.1:"));
  EXPECT_EQ(program.stop(), 0);
  EXPECT_FALSE(fs::exists(dir_ / "args"));
}

#endif  // DRAWLARK_TEST_WINDOW_HOST

}  // namespace
}  // namespace drawlark
