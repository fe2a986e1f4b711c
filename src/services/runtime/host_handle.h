// What commands may ask of the host that shows the pages (the window, or the headless server).
// No GTK or HTTP header here: the core and its tests build without either.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.h"

namespace drawlark {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without dots
};

struct OpenFileDialog {
  std::string title;
  std::vector<FileFilter> filters;
  bool multiple = false;
};

struct SaveFileDialog {
  std::string title;
  std::string suggested_name;
  std::vector<FileFilter> filters;
};

struct MessageDialog {
  std::string title;
  std::string message;
  std::vector<std::string> buttons;  // labels, first is the default
};

struct FolderDialog {
  std::string title;
};

// What a folder picker answers: the folder the user chose (a local path, or a file URL when the
// desktop hands one over), a cancel, or nothing at all when the dialog could not be shown or its
// answer was lost (the window closed under it, say).
struct FolderAnswer {
  enum class Kind { Picked, Cancelled, Undelivered };
  Kind kind = Kind::Cancelled;
  std::string location;  // Picked only

  static FolderAnswer picked(std::string location) { return {Kind::Picked, std::move(location)}; }
  static FolderAnswer cancelled() { return {Kind::Cancelled, {}}; }
  static FolderAnswer undelivered() { return {Kind::Undelivered, {}}; }
};

class HostHandle {
 public:
  virtual ~HostHandle() = default;

  // Sends a native event to the page. Any thread.
  virtual void emit(std::string_view event, const OJson& payload) = 0;
  // Opens an http(s) URL with the desktop's default handler. The URL is already validated.
  virtual Result<void> open_url(const std::string& url) = 0;
  // Dialogs are called from command tasks and may block until the user answers.
  // nullopt: cancelled.
  virtual std::optional<std::vector<std::filesystem::path>> pick_files(const OpenFileDialog& dialog) = 0;
  virtual std::optional<std::filesystem::path> save_file(const SaveFileDialog& dialog) = 0;
  // The label of the button pressed, or nullopt when the dialog was dismissed.
  virtual std::optional<std::string> ask(const MessageDialog& dialog) = 0;
  // Asks for a folder. A host without a folder picker cancels.
  virtual FolderAnswer pick_folder(const FolderDialog&) { return FolderAnswer::cancelled(); }
};

// Stands in where no host is attached (unit tests): events vanish, dialogs are cancelled.
class NullHost final : public HostHandle {
 public:
  void emit(std::string_view, const OJson&) override {}
  Result<void> open_url(const std::string&) override { return fail(AppError::internal("no host")); }
  std::optional<std::vector<std::filesystem::path>> pick_files(const OpenFileDialog&) override { return std::nullopt; }
  std::optional<std::filesystem::path> save_file(const SaveFileDialog&) override { return std::nullopt; }
  std::optional<std::string> ask(const MessageDialog&) override { return std::nullopt; }
  FolderAnswer pick_folder(const FolderDialog&) override { return FolderAnswer::cancelled(); }
};

}  // namespace drawlark
