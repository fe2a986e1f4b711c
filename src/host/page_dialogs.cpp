#include "host/page_dialogs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include <spdlog/spdlog.h>

namespace drawlark {

namespace fs = std::filesystem;

struct PageDialogs::Open {
  fs::path folder;  // made on the first file
  std::vector<fs::path> files;
  bool settled = false;
  Outcome outcome;
};

PageDialogs::PageDialogs(EventBroadcaster& events, fs::path staging_dir)
    : events_(events), staging_dir_(std::move(staging_dir)) {
  // Files a page sent for dialogs of an earlier run are not needed any more: the commands that
  // took them have copied what they keep.
  if (!staging_dir_.empty()) sweep_unheld(staging_dir_);
}

PageDialogs::~PageDialogs() { close(); }

void PageDialogs::page_attached() {
  std::lock_guard lock(mutex_);
  ++pages_;
}

void PageDialogs::page_detached() {
  std::lock_guard lock(mutex_);
  if (--pages_ > 0) return;
  pages_ = 0;
  // No page is left to answer: what is open ends without an answer.
  for (auto& [id, open] : open_) {
    if (open->settled) continue;
    open->settled = true;
    open->outcome.kind = Outcome::Kind::Ended;
  }
  changed_.notify_all();
}

void PageDialogs::end_open_dialogs() {
  std::lock_guard lock(mutex_);
  for (auto& [id, open] : open_) {
    if (open->settled) continue;
    open->settled = true;
    open->outcome.kind = Outcome::Kind::Ended;
  }
  changed_.notify_all();
}

void PageDialogs::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  end_open_dialogs();
}

PageDialogs::Outcome PageDialogs::show(OJson request) {
  std::unique_lock lock(mutex_);
  if (staging_dir_.empty() || pages_ <= 0 || closed_) return {};
  const std::uint64_t id = next_id_++;
  auto open = std::make_shared<Open>();
  open_.emplace(id, open);
  request["id"] = id;
  events_.publish("host-dialog", request.dump(-1, ' ', false, OJson::error_handler_t::replace));
  changed_.wait(lock, [&] { return open->settled; });
  open_.erase(id);
  return std::move(open->outcome);
}

namespace {

// Only the last part of the name the page gave, and never a name that means a folder.
std::string file_name_of(std::string_view name) {
  std::string last(name.substr(name.find_last_of("/\\") == std::string_view::npos ? 0 : name.find_last_of("/\\") + 1));
  if (last.empty() || last == "." || last == ".." || last.find('\0') != std::string::npos) return "file";
  return last;
}

}  // namespace

PageDialogs::Received PageDialogs::receive_file(
    std::uint64_t id, std::string_view name,
    const std::function<bool(const std::function<bool(const char*, std::size_t)>&)>& read) {
  fs::path target;
  {
    std::lock_guard lock(mutex_);
    auto it = open_.find(id);
    if (it == open_.end() || it->second->settled) return Received::UnknownDialog;
    Open& open = *it->second;
    std::error_code ec;
    if (open.folder.empty()) {
      if (!run_folder_) run_folder_ = HeldFolder::make(staging_dir_);
      if (!run_folder_) return Received::Failed;
      std::string pattern = (run_folder_->path() / "dialog-XXXXXX").string();
      if (!::mkdtemp(pattern.data())) {
        spdlog::error("headless host: no staging folder for a chosen file under {}", run_folder_->path().string());
        return Received::Failed;
      }
      open.folder = pattern;
    }
    // Each file in a numbered folder of its own: two chosen files may share a name.
    const fs::path place = open.folder / std::to_string(open.files.size() + 1);
    fs::create_directory(place, ec);
    if (ec) return Received::Failed;
    target = place / file_name_of(name);
    open.files.push_back(target);  // taken now, so a second file gets the next number
  }

  auto forget = [&] {
    std::error_code ec;
    fs::remove_all(target.parent_path(), ec);
    std::lock_guard lock(mutex_);
    if (auto it = open_.find(id); it != open_.end()) std::erase(it->second->files, target);
  };
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    forget();
    return Received::Failed;
  }
  std::uint64_t total = 0;
  bool too_large = false, write_failed = false;
  const bool read_all = read([&](const char* data, std::size_t length) {
    total += length;
    if (total > kMaxDialogFileBytes) {
      too_large = true;
      return false;
    }
    while (length > 0) {
      const ssize_t n = ::write(fd, data, length);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        write_failed = true;
        return false;
      }
      data += n;
      length -= std::size_t(n);
    }
    return true;
  });
  const bool closed = ::close(fd) == 0;
  if (too_large || write_failed || !read_all || !closed) {
    forget();
    return too_large ? Received::TooLarge : Received::Failed;
  }
  return Received::Stored;
}

bool PageDialogs::answer(std::uint64_t id, Json answer) {
  std::lock_guard lock(mutex_);
  auto it = open_.find(id);
  if (it == open_.end() || it->second->settled) return false;
  Open& open = *it->second;
  if (answer.is_object() && answer.contains("ended")) {
    // The page could not finish the dialog (a chosen file could not be sent): no answer.
    open.settled = true;
    open.outcome.kind = Outcome::Kind::Ended;
    changed_.notify_all();
    return true;
  }
  if (answer.is_object()) {
    const auto count = answer.find("files");
    if (count == answer.end() || !count->is_number_unsigned() || count->get<std::size_t>() != open.files.size() ||
        open.files.empty())
      return false;
    open.outcome.files = open.files;
  } else if (!answer.is_null() && !answer.is_string()) {
    return false;
  }
  open.settled = true;
  open.outcome.kind = Outcome::Kind::Answered;
  open.outcome.answer = std::move(answer);
  changed_.notify_all();
  return true;
}

}  // namespace drawlark
