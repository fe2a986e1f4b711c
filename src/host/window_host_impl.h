// The window host's private parts: one WindowHost object owns the GTK window, the web view and its
// web context, answers the page's messages and the two schemes, and is the HostHandle the commands see.
// GTK and WebKit are touched on the main thread only; other threads post work there.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core.h"
#include "host/host_config.h"
#include "host/loopback_media_server.h"
#include "services/runtime/file_dialogs.h"
#include "services/runtime/host_handle.h"

namespace drawlark::window_host {

// The pages' origin: fixed, so that the pages' local storage survives updates of the program.
inline constexpr std::string_view kAppScheme = "drawlark";
inline constexpr std::string_view kAppOrigin = "drawlark://app";
// Where stored media are fetched from: "vexa-asset://localhost/<name>".
inline constexpr std::string_view kMediaOrigin = "vexa-asset://localhost";
// The script message handler the bridge posts to.
inline constexpr std::string_view kMessageHandler = "drawlark";

// True for an address of the app origin ("drawlark://app" followed by nothing, "/", "?" or "#").
bool is_app_url(std::string_view uri);

// Runs `fn` on the GTK main thread, after the current callback returns. Any thread.
void post_to_main(std::function<void()> fn);

// A dialog's answer: the chosen paths, or the pressed button's label as the one item; nullopt: cancelled.
using DialogAnswer = std::optional<std::vector<std::string>>;

class WindowHost final : public HostHandle, public FileDialogHost, public std::enable_shared_from_this<WindowHost> {
 public:
  explicit WindowHost(Core& core);
  ~WindowHost() override;

  // Builds the web context, the schemes, the window and the view, and starts loading the first page.
  bool open();
  // After the main loop: cancels waiting dialogs and refuses new ones.
  void close_dialogs();
  int exit_status() const { return exit_status_; }
  // Destroys the window (which ends the main loop) with this status.
  void quit(int status);

  // HostHandle
  void emit(std::string_view event, const OJson& payload) override;
  Result<void> open_url(const std::string& url) override;
  std::optional<std::vector<std::filesystem::path>> pick_files(const OpenFileDialog& dialog) override;
  FilesAnswer open_files(const OpenFileDialog& dialog) override;
  std::optional<std::filesystem::path> save_file(const SaveFileDialog& dialog) override;
  std::optional<std::string> ask(const MessageDialog& dialog) override;
  FolderAnswer pick_folder(const FolderDialog& dialog) override;

  Core& core() { return core_; }
  WebKitWebView* view() const { return view_; }
  GtkWindow* window() const { return GTK_WINDOW(window_); }
  const HostConfig& host_config() const { return config_; }

 private:
  // window_host.cpp
  void build_window();
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);

  // window_host_schemes.cpp
  void register_schemes(WebKitWebContext* context);
  static void on_app_request(WebKitURISchemeRequest* request, gpointer self);
  static void on_media_request(WebKitURISchemeRequest* request, gpointer self);
  void answer_app_request(WebKitURISchemeRequest* request);
  void answer_media_request(WebKitURISchemeRequest* request);

  // window_host_bridge.cpp
  void register_bridge(WebKitUserContentManager* content);
  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
  void handle_message(std::string_view text);
  // Settles the page's request `id` (a JSON value) if the page that sent it is still shown.
  void settle(std::uint64_t page, std::string id_json, bool ok, std::string payload_json);
  void run_script(const std::string& script);

  // window_host_dialogs.cpp
  DialogAnswer run_dialog(std::function<void(std::function<void(DialogAnswer)>)> show);

#ifdef DRAWLARK_SMOKE_DRIVER
  // window_host_smoke.cpp, built only with the tests: DRAWLARK_SMOKE=1 drives the loaded page once
  // and reports on stdout.
  void smoke_prepare(WebKitUserContentManager* content);
  void smoke_run();
  void call_smoke_script(const char* body, void (*then)(WindowHost&, JSCValue*));
#endif

  Core& core_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  HostConfig config_;
  std::string page_csp_;
  std::unique_ptr<LoopbackMediaServer> loopback_;
  std::uint64_t page_ = 0;  // counts page loads; replies go only to the page that asked (main thread)
  int exit_status_ = 0;
  bool smoke_ = false;  // DRAWLARK_SMOKE=1 in a build with the smoke driver
  bool smoke_started_ = false;

  struct PendingDialog;
  std::mutex dialogs_mutex_;
  bool dialogs_closed_ = false;
  std::vector<std::shared_ptr<PendingDialog>> pending_dialogs_;
};

}  // namespace drawlark::window_host
