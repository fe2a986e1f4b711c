// What commands ask of the headless host: events go to the event streams, save-as dialogs save
// into the save folder (the folder picker answers that folder), other dialogs take their answers
// from a queue that POST /host/dialog fills, or else are shown in a page that asked for them (or
// are cancelled when none did), and URLs open with xdg-open.
#pragma once

#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "host/headless_events.h"
#include "host/page_dialogs.h"
#include "providers/child_process.h"
#include "services/runtime/file_dialogs.h"
#include "services/runtime/host_handle.h"

namespace drawlark {

class HeadlessHandle final : public HostHandle, public FileDialogHost {
 public:
  HeadlessHandle(EventBroadcaster& events, std::optional<std::filesystem::path> save_dir,
                 PageDialogs* page_dialogs = nullptr)
      : events_(events), save_dir_(std::move(save_dir)), page_dialogs_(page_dialogs) {}
  // Openers still running end here (the browsers they started stay).
  ~HeadlessHandle() override;

  // One answer for the next dialog that opens: a list of paths or null for an open-file dialog,
  // a button label or null for a message dialog.
  void queue_dialog_answer(Json answer);

  void emit(std::string_view event, const OJson& payload) override;
  Result<void> open_url(const std::string& url) override;
  std::optional<std::vector<std::filesystem::path>> pick_files(const OpenFileDialog& dialog) override;
  FilesAnswer open_files(const OpenFileDialog& dialog) override;
  std::optional<std::filesystem::path> save_file(const SaveFileDialog& dialog) override;
  std::optional<std::string> ask(const MessageDialog& dialog) override;
  // The save folder named on the command line; without one the picker is cancelled.
  FolderAnswer pick_folder(const FolderDialog& dialog) override;

 private:
  std::optional<Json> next_answer();
  // Forgets the openers that have ended, noting those that failed.
  void forget_ended_openers();

  EventBroadcaster& events_;
  const std::optional<std::filesystem::path> save_dir_;
  PageDialogs* const page_dialogs_;
  std::mutex mutex_;
  std::deque<Json> answers_;
  // The openers started, kept until they end: no thread of their own outlives the handle, so
  // nothing touches what the program's end takes away.
  std::mutex openers_mutex_;
  std::vector<ChildProcess> openers_;
};

}  // namespace drawlark
