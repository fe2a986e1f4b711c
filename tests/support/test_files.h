// Whole-file reads and writes and FFmpeg runs for the tests that work on media folders.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "providers/child_process.h"

namespace drawlark::testing {

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs FFmpeg quietly with `args`; a failure throws, which fails the test that called it.
inline ChildResult run_ffmpeg(const std::vector<std::string>& args) {
  ChildOptions options;
  options.argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  auto run = run_child(options);
  if (!run) throw std::runtime_error(run.error().message);
  if (!run->succeeded()) throw std::runtime_error("ffmpeg failed: " + run->stderr_tail);
  return std::move(*run);
}

}  // namespace drawlark::testing
