// Dialogs of the headless host shown in the page itself, for a person at a browser: the page asks
// for them when it opens its event stream, a dialog goes to it as the event "host-dialog", and the
// page answers over HTTP. A file the page's own file chooser picked is sent first and received
// into a private staging folder, and the dialog answers its path there.
//
//   event "host-dialog": {"id": N, "kind": "open", "title", "filters": [{name, extensions}], "multiple"}
//                        {"id": N, "kind": "message", "title", "message", "buttons": [labels]}
//   POST /host/dialog/N/file?name=NAME   the bytes of one chosen file (application/octet-stream)
//   POST /host/dialog/N                  the answer: null (closed), a button label, {"files": count},
//                                        or {"ended": true} when the page could not finish it
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.h"
#include "base/held_folder.h"
#include "host/headless_events.h"

namespace drawlark {

// One chosen file may be at most this large: above the largest file any command takes.
inline constexpr std::uint64_t kMaxDialogFileBytes = 256ull * 1024 * 1024;

class PageDialogs {
 public:
  // Files are received into a folder of this run inside the staging folder, removed when this goes.
  // What runs that ended left in the staging folder goes now; the folders of other programs that
  // share the data folder stay. An empty folder: no page gets dialogs.
  PageDialogs(EventBroadcaster& events, std::filesystem::path staging_dir);
  ~PageDialogs();
  PageDialogs(const PageDialogs&) = delete;
  PageDialogs& operator=(const PageDialogs&) = delete;

  // A page that handles dialogs opened, or lost, its event stream.
  void page_attached();
  void page_detached();
  // The main page starts to load again: a dialog shown in the page that is going ends unanswered.
  void end_open_dialogs();
  // The host stops: open dialogs end unanswered and later ones are cancelled.
  void close();

  struct Outcome {
    enum class Kind { NoPage, Answered, Ended };
    Kind kind = Kind::NoPage;
    Json answer;                               // Answered: null, a label, or {"files": n}
    std::vector<std::filesystem::path> files;  // Answered with files: where they were received
  };
  // Shows the dialog (the event's fields besides its id) in the pages and waits for its end. Any
  // thread but a request's own.
  Outcome show(OJson request);

  enum class Received { Stored, UnknownDialog, TooLarge, Failed };
  // One file of dialog `id` named `name`, its bytes handed over piece by piece through `read`
  // (which calls its sink with each piece and stops when the sink answers false).
  Received receive_file(std::uint64_t id, std::string_view name,
                        const std::function<bool(const std::function<bool(const char*, std::size_t)>&)>& read);
  // The answer of dialog `id`. False when no such dialog is open, or a file count that is not the
  // number received.
  bool answer(std::uint64_t id, Json answer);

 private:
  struct Open;

  EventBroadcaster& events_;
  const std::filesystem::path staging_dir_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int pages_ = 0;
  bool closed_ = false;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::shared_ptr<Open>> open_;
  std::unique_ptr<HeldFolder> run_folder_;  // made with the first file received
};

}  // namespace drawlark
