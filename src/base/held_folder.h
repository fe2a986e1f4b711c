// A working folder of this program run inside a folder that other programs on the same data folder
// share, held by a lock on it while the run lives. A program's start-up sweep of the shared folder
// removes only what no running program holds, so it never takes another run's working files; what a
// killed run held is let go with it and swept by the next start.
#pragma once

#include <filesystem>
#include <memory>

namespace drawlark {

class HeldFolder {
 public:
  ~HeldFolder();  // removes the folder, then lets it go
  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;

  // Makes a new folder "run-XXXXXX" (0700) in `parent` (made when missing) and holds it; null when
  // it cannot be made.
  static std::unique_ptr<HeldFolder> make(const std::filesystem::path& parent);

  const std::filesystem::path& path() const { return path_; }

 private:
  HeldFolder(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::filesystem::path path_;
  int fd_;
};

// Removes every entry of `parent` but the folders a running program holds; errors are logged.
void sweep_unheld(const std::filesystem::path& parent);

}  // namespace drawlark
