// Native dialogs and URL opening for the commands. Commands run on worker threads: a dialog is shown
// on the main thread without blocking it, and the calling worker waits for the answer.
#include <future>

#include <spdlog/spdlog.h>

#include "host/window_host_impl.h"

namespace drawlark::window_host {

struct WindowHost::PendingDialog {
  std::promise<DialogAnswer> answer;
  bool settled = false;  // guarded by dialogs_mutex_
};

DialogAnswer WindowHost::run_dialog(std::function<void(std::function<void(DialogAnswer)>)> show) {
  if (g_main_context_is_owner(g_main_context_default())) {
    // Waiting here would stop the very loop that shows the dialog.
    spdlog::error("a dialog was asked for on the main thread; it is cancelled");
    return std::nullopt;
  }
  auto pending = std::make_shared<PendingDialog>();
  std::future<DialogAnswer> answer = pending->answer.get_future();
  {
    std::lock_guard lock(dialogs_mutex_);
    if (dialogs_closed_) return std::nullopt;
    pending_dialogs_.push_back(pending);
  }
  std::weak_ptr<WindowHost> weak = weak_from_this();
  auto done = [weak, pending](DialogAnswer result) {
    auto host = weak.lock();
    if (!host) return;
    std::lock_guard lock(host->dialogs_mutex_);
    if (pending->settled) return;
    pending->settled = true;
    pending->answer.set_value(std::move(result));
    std::erase(host->pending_dialogs_, pending);
  };
  post_to_main([weak, show = std::move(show), done] {
    auto host = weak.lock();
    if (!host || !host->window_) return done(std::nullopt);
    show(done);
  });
  return answer.get();
}

void WindowHost::close_dialogs() {
  std::lock_guard lock(dialogs_mutex_);
  dialogs_closed_ = true;
  for (auto& pending : pending_dialogs_) {
    if (pending->settled) continue;
    pending->settled = true;
    pending->answer.set_value(std::nullopt);
  }
  pending_dialogs_.clear();
}

namespace {

using Done = std::function<void(DialogAnswer)>;

// "mp4" → "*.[mM][pP]4": the chooser's patterns are case-sensitive.
std::string any_case_pattern(const std::string& extension) {
  std::string pattern = "*.";
  for (char c : extension) {
    if (g_ascii_isalpha(c)) {
      pattern += '[';
      pattern += g_ascii_tolower(c);
      pattern += g_ascii_toupper(c);
      pattern += ']';
    } else {
      pattern += c;
    }
  }
  return pattern;
}

void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const auto& filter : filters) {
    GtkFileFilter* f = gtk_file_filter_new();
    gtk_file_filter_set_name(f, filter.name.c_str());
    for (const auto& extension : filter.extensions) gtk_file_filter_add_pattern(f, any_case_pattern(extension).c_str());
    gtk_file_chooser_add_filter(chooser, f);  // takes the filter
  }
}

// Shows a file chooser and calls `done` with the chosen files when it closes.
void show_chooser(GtkFileChooserNative* chooser, Done done) {
  g_signal_connect_data(
      chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
        // A cancel settles with an empty list; no answer at all is nullopt.
        std::vector<std::string> paths;
        if (response == GTK_RESPONSE_ACCEPT) {
          GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
          for (GSList* f = files; f; f = f->next) {
            paths.emplace_back(static_cast<char*>(f->data));
            g_free(f->data);
          }
          g_slist_free(files);
        }
        DialogAnswer answer = std::move(paths);
        (*static_cast<Done*>(data))(std::move(answer));
        g_object_unref(dialog);  // the reference the chooser was created with
      }),
      new Done(std::move(done)), [](gpointer data, GClosure*) { delete static_cast<Done*>(data); }, GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace

std::optional<std::vector<std::filesystem::path>> WindowHost::pick_files(const OpenFileDialog& dialog) {
  FilesAnswer answer = open_files(dialog);
  if (answer.kind != FilesAnswer::Kind::Picked) return std::nullopt;
  return std::move(answer.paths);
}

FilesAnswer WindowHost::open_files(const OpenFileDialog& dialog) {
  DialogAnswer answer = run_dialog([this, dialog](Done done) {
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(dialog.title.c_str(), window(), GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), dialog.multiple);
    add_filters(GTK_FILE_CHOOSER(chooser), dialog.filters);
    show_chooser(chooser, std::move(done));
  });
  if (!answer) return FilesAnswer::undelivered();
  if (answer->empty()) return FilesAnswer::cancelled();
  return FilesAnswer::picked(std::vector<std::filesystem::path>(answer->begin(), answer->end()));
}

std::optional<std::filesystem::path> WindowHost::save_file(const SaveFileDialog& dialog) {
  DialogAnswer answer = run_dialog([this, dialog](Done done) {
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(dialog.title.c_str(), window(), GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
    if (!dialog.suggested_name.empty()) {
      gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), dialog.suggested_name.c_str());
    }
    add_filters(GTK_FILE_CHOOSER(chooser), dialog.filters);
    show_chooser(chooser, std::move(done));
  });
  if (!answer || answer->empty()) return std::nullopt;
  return std::filesystem::path(answer->front());
}

FolderAnswer WindowHost::pick_folder(const FolderDialog& dialog) {
  // A cancel settles with an empty list; no answer at all (no window, dialogs closed) is nullopt.
  DialogAnswer answer = run_dialog([this, dialog](Done done) {
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        dialog.title.c_str(), window(), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    g_signal_connect_data(
        chooser, "response", G_CALLBACK(+[](GtkNativeDialog* self, gint response, gpointer data) {
          std::vector<std::string> chosen;
          if (response == GTK_RESPONSE_ACCEPT) {
            // A local folder as its path; one the desktop can only name (a portal's document, a
            // remote location) as its URI, which the caller accepts only for a local file URL.
            if (gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(self))) {
              chosen.emplace_back(path);
              g_free(path);
            } else if (gchar* uri = gtk_file_chooser_get_uri(GTK_FILE_CHOOSER(self))) {
              chosen.emplace_back(uri);
              g_free(uri);
            }
          }
          (*static_cast<Done*>(data))(std::move(chosen));
          g_object_unref(self);  // the reference the chooser was created with
        }),
        new Done(std::move(done)), [](gpointer data, GClosure*) { delete static_cast<Done*>(data); }, GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  });
  if (!answer) return FolderAnswer::undelivered();
  if (answer->empty()) return FolderAnswer::cancelled();
  return FolderAnswer::picked(answer->front());
}

std::optional<std::string> WindowHost::ask(const MessageDialog& dialog) {
  DialogAnswer answer = run_dialog([this, dialog](Done done) {
    GtkWidget* box = gtk_message_dialog_new(window(), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                            GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s", dialog.message.c_str());
    gtk_window_set_title(GTK_WINDOW(box), dialog.title.c_str());
    std::vector<std::string> labels = dialog.buttons.empty() ? std::vector<std::string>{"OK"} : dialog.buttons;
    for (std::size_t i = 0; i < labels.size(); ++i) gtk_dialog_add_button(GTK_DIALOG(box), labels[i].c_str(), gint(i));
    gtk_dialog_set_default_response(GTK_DIALOG(box), 0);

    struct Answer {
      Done done;
      std::vector<std::string> labels;
    };
    g_signal_connect_data(
        box, "response", G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
          auto* a = static_cast<Answer*>(data);
          DialogAnswer result;  // closed without a button: dismissed
          if (response >= 0 && std::size_t(response) < a->labels.size()) {
            result = std::vector<std::string>{a->labels[std::size_t(response)]};
          }
          a->done(std::move(result));
          gtk_widget_destroy(GTK_WIDGET(self));
        }),
        new Answer{std::move(done), std::move(labels)},
        [](gpointer data, GClosure*) { delete static_cast<Answer*>(data); }, GConnectFlags(0));
    gtk_widget_show(box);
  });
  if (!answer || answer->empty()) return std::nullopt;
  return answer->front();
}

Result<void> WindowHost::open_url(const std::string& url) {
  // The desktop's default handler for the URL's scheme; no shell is involved.
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    std::string message = error ? error->message : "no handler";
    g_clear_error(&error);
    return fail(AppError::internal(message));
  }
  return {};
}

}  // namespace drawlark::window_host
