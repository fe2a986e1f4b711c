#include "host/headless_handle.h"

#include <chrono>

#include <spdlog/spdlog.h>

#include "providers/child_process.h"

namespace drawlark {

namespace {
std::vector<std::string> request_buttons(const MessageDialog& dialog) {
  return dialog.buttons.empty() ? std::vector<std::string>{"OK"} : dialog.buttons;
}
}  // namespace

void HeadlessHandle::queue_dialog_answer(Json answer) {
  std::lock_guard lock(mutex_);
  answers_.push_back(std::move(answer));
}

std::optional<Json> HeadlessHandle::next_answer() {
  std::lock_guard lock(mutex_);
  if (answers_.empty()) return std::nullopt;
  Json answer = std::move(answers_.front());
  answers_.pop_front();
  return answer;
}

void HeadlessHandle::emit(std::string_view event, const OJson& payload) {
  // An event cannot fail: text that is not UTF-8 is replaced rather than dropped.
  events_.publish(event, payload.dump(-1, ' ', false, OJson::error_handler_t::replace));
}

Result<void> HeadlessHandle::open_url(const std::string& url) {
  ChildOptions options;
  options.argv = {"xdg-open", url};
  // Standard output carries the serving line; the opener's chatter must not mix into it. Its
  // standard error is the program's own, as is that of the browser it may start and outlive.
  options.stdout_mode = ChildOutput::Discard;
  options.stderr_mode = ChildOutput::Inherit;
  options.contain_descendants = false;
  ChildProcess opener = TRY(ChildProcess::start(options));
  // The opener may outlive the command: it is kept until it ends and reaped by its own watcher.
  std::lock_guard lock(openers_mutex_);
  forget_ended_openers();
  openers_.push_back(std::move(opener));
  return {};
}

void HeadlessHandle::forget_ended_openers() {
  std::erase_if(openers_, [](ChildProcess& opener) {
    const std::optional<ExitStatus> status = opener.wait(std::chrono::milliseconds(0));
    if (status && !status->succeeded()) spdlog::warn("xdg-open ended with {}", status->describe());
    return status.has_value();
  });
}

HeadlessHandle::~HeadlessHandle() {
  std::lock_guard lock(openers_mutex_);
  forget_ended_openers();
}

std::optional<std::vector<std::filesystem::path>> HeadlessHandle::pick_files(const OpenFileDialog& dialog) {
  FilesAnswer answer = open_files(dialog);
  if (answer.kind != FilesAnswer::Kind::Picked) return std::nullopt;
  return std::move(answer.paths);
}

FilesAnswer HeadlessHandle::open_files(const OpenFileDialog& dialog) {
  if (auto answer = next_answer()) {
    if (answer->is_null()) return FilesAnswer::cancelled();
    bool all_text = answer->is_array();
    if (all_text)
      for (const auto& item : *answer) all_text = all_text && item.is_string();
    if (!all_text) {
      spdlog::warn("open-file dialog \"{}\": the queued answer {} is no list of paths; cancelled", dialog.title,
                   answer->dump());
      return FilesAnswer::cancelled();
    }
    std::vector<std::filesystem::path> paths;
    for (const auto& item : *answer) paths.emplace_back(item.get<std::string>());
    return FilesAnswer::picked(std::move(paths));
  }
  if (!page_dialogs_) return FilesAnswer::cancelled();
  OJson request = {{"kind", "open"}, {"title", dialog.title}, {"multiple", dialog.multiple}};
  OJson filters = OJson::array();
  for (const FileFilter& filter : dialog.filters)
    filters.push_back(OJson{{"name", filter.name}, {"extensions", filter.extensions}});
  request["filters"] = std::move(filters);
  PageDialogs::Outcome outcome = page_dialogs_->show(std::move(request));
  switch (outcome.kind) {
    case PageDialogs::Outcome::Kind::NoPage:
      return FilesAnswer::cancelled();
    case PageDialogs::Outcome::Kind::Ended:
      return FilesAnswer::undelivered();
    case PageDialogs::Outcome::Kind::Answered:
      break;
  }
  if (outcome.files.empty()) return FilesAnswer::cancelled();
  return FilesAnswer::picked(std::move(outcome.files));
}

std::optional<std::filesystem::path> HeadlessHandle::save_file(const SaveFileDialog& dialog) {
  if (!save_dir_) return std::nullopt;
  // Only the name is taken: a suggested "../x" must not leave the folder.
  std::filesystem::path name = std::filesystem::path(dialog.suggested_name).filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return *save_dir_ / name;
}

FolderAnswer HeadlessHandle::pick_folder(const FolderDialog&) {
  if (!save_dir_) return FolderAnswer::cancelled();
  // An absolute path: a folder named relative to the working folder is still a local folder.
  std::error_code ec;
  std::filesystem::path folder = std::filesystem::absolute(*save_dir_, ec);
  return FolderAnswer::picked((ec ? *save_dir_ : folder).string());
}

std::optional<std::string> HeadlessHandle::ask(const MessageDialog& dialog) {
  if (auto answer = next_answer()) {
    if (answer->is_null()) return std::nullopt;
    if (!answer->is_string()) {
      spdlog::warn("message dialog \"{}\": the queued answer {} is no button label; dismissed", dialog.title,
                   answer->dump());
      return std::nullopt;
    }
    return answer->get<std::string>();
  }
  if (!page_dialogs_) return std::nullopt;
  OJson request = {{"kind", "message"}, {"title", dialog.title}, {"message", dialog.message}};
  request["buttons"] = request_buttons(dialog);
  PageDialogs::Outcome outcome = page_dialogs_->show(std::move(request));
  if (outcome.kind != PageDialogs::Outcome::Kind::Answered || !outcome.answer.is_string()) return std::nullopt;
  // Only a label the dialog offered counts as pressed.
  std::string label = outcome.answer.get<std::string>();
  for (const std::string& offered : request_buttons(dialog))
    if (offered == label) return label;
  return std::nullopt;
}

}  // namespace drawlark
