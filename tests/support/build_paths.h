// Where the build put its programs and where the checkout lies, read at run time from the file
// "build-paths.txt" that CMake writes beside the tests and benchmark programs. No path is compiled
// in, so the compiler cache hits in a clone at any other path.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>

namespace drawlark::build_paths {

inline const std::map<std::string, std::string>& all() {
  static const std::map<std::string, std::string> paths = [] {
    const auto file = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "build-paths.txt";
    std::ifstream in(file);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    std::map<std::string, std::string> read;
    for (std::string line; std::getline(in, line);)
      if (const auto eq = line.find('='); eq != std::string::npos) read[line.substr(0, eq)] = line.substr(eq + 1);
    return read;
  }();
  return paths;
}

inline const std::string& get(const std::string& key) {
  const auto found = all().find(key);
  if (found == all().end()) throw std::runtime_error("build-paths.txt names no " + key);
  return found->second;
}

// The program, the cloud stand-in and the checkout's root folder.
inline const std::string& program() { return get("program"); }
inline const std::string& standin() { return get("standin"); }
inline std::filesystem::path source_dir() { return get("source"); }

}  // namespace drawlark::build_paths
