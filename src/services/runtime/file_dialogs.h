// Open-file dialogs that tell a cancel from a dialog that ended without any answer (the page or
// window that showed it went away). Hosts whose dialogs can end so implement FileDialogHost beside
// HostHandle; for any other host a dialog always answers, and no answer reads as a cancel.
#pragma once

#include <filesystem>
#include <vector>

#include "services/runtime/host_handle.h"

namespace drawlark {

struct FilesAnswer {
  enum class Kind { Picked, Cancelled, Undelivered };
  Kind kind = Kind::Cancelled;
  std::vector<std::filesystem::path> paths;  // Picked only

  static FilesAnswer picked(std::vector<std::filesystem::path> paths) { return {Kind::Picked, std::move(paths)}; }
  static FilesAnswer cancelled() { return {Kind::Cancelled, {}}; }
  static FilesAnswer undelivered() { return {Kind::Undelivered, {}}; }
};

class FileDialogHost {
 public:
  virtual ~FileDialogHost() = default;
  virtual FilesAnswer open_files(const OpenFileDialog& dialog) = 0;
};

// Asks the host for files to open. Dialogs are called from command tasks and may block.
inline FilesAnswer open_files(HostHandle& host, const OpenFileDialog& dialog) {
  if (auto* files = dynamic_cast<FileDialogHost*>(&host)) return files->open_files(dialog);
  auto picked = host.pick_files(dialog);
  return picked ? FilesAnswer::picked(std::move(*picked)) : FilesAnswer::cancelled();
}

}  // namespace drawlark
