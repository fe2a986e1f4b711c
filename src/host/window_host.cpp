// The application window: a GTK window holding a WebKitGTK view that shows the embedded pages.
#include "host/window_host.h"

#include <glib-unix.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>

#include <spdlog/spdlog.h>

#include "base/config.h"
#include "base/host_settings.h"
#include "host/exit_deadline.h"
#include "host/window_host_impl.h"

namespace drawlark {

namespace window_host {

bool is_app_url(std::string_view uri) {
  if (!uri.starts_with(kAppOrigin)) return false;
  auto rest = uri.substr(kAppOrigin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

void post_to_main(std::function<void()> fn) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

namespace {

template <class T>
struct GObjectUnref {
  void operator()(T* p) const { g_object_unref(p); }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref<T>>;

// The default window icon: 32 x 32 RGBA (not premultiplied), a dark rounded square with a teal
// quill stroke; the corner pixels are fully transparent. Edges are anti-aliased by 4 x 4 sampling.
GdkPixbuf* make_window_icon() {
  constexpr int kSize = 32;
  constexpr double kRadius = 8.0;
  GdkPixbuf* icon = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, kSize, kSize);
  const int stride = gdk_pixbuf_get_rowstride(icon);
  guchar* pixels = gdk_pixbuf_get_pixels(icon);

  auto inside_square = [&](double x, double y) {
    double cx = std::clamp(x, kRadius, kSize - kRadius);
    double cy = std::clamp(y, kRadius, kSize - kRadius);
    return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= kRadius * kRadius;
  };
  // The quill: a stroke from the lower left to the upper right, 2.4 px wide.
  auto on_stroke = [](double x, double y) {
    const double ax = 9, ay = 23, bx = 23, by = 9;
    double dx = bx - ax, dy = by - ay;
    double t = std::clamp(((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
    double px = ax + t * dx - x, py = ay + t * dy - y;
    return px * px + py * py <= 1.2 * 1.2;
  };

  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      int square = 0, stroke = 0;
      for (int sy = 0; sy < 4; ++sy) {
        for (int sx = 0; sx < 4; ++sx) {
          double px = x + (sx + 0.5) / 4, py = y + (sy + 0.5) / 4;
          if (!inside_square(px, py)) continue;
          ++square;
          stroke += on_stroke(px, py);
        }
      }
      guchar* p = pixels + y * stride + x * 4;
      // #111111 under #5EEAD4, mixed by the stroke's share of the covered samples.
      double s = square ? double(stroke) / square : 0.0;
      p[0] = guchar(std::lround(0x11 + s * (0x5E - 0x11)));
      p[1] = guchar(std::lround(0x11 + s * (0xEA - 0x11)));
      p[2] = guchar(std::lround(0x11 + s * (0xD4 - 0x11)));
      p[3] = guchar(std::lround(255.0 * square / 16));
    }
  }
  return icon;
}

}  // namespace

WindowHost::WindowHost(Core& core) : core_(core) {
#ifdef DRAWLARK_SMOKE_DRIVER
  smoke_ = HostSettings::of_process().smoke;
#endif
}

WindowHost::~WindowHost() = default;

bool WindowHost::open() {
  loopback_ = std::make_unique<LoopbackMediaServer>(
      [&core = core_](const MediaRequest& request) { return serve_media(core, request); },
      LoopbackMediaServer::random_key());
  if (!loopback_->start()) return false;

  config_.kind = "window";
  config_.cloud_api_base = cloud_api_base();
  config_.media_base = std::string(kMediaOrigin) + "/";
  config_.video_base = loopback_->base_url();
  // fetch() reads stored media through the scheme (byte ranges included).
  page_csp_ = content_security_policy(config_, std::string(kMediaOrigin));

  build_window();
  return true;
}

void WindowHost::build_window() {
  // Website data (local storage, cookies, caches) of the app origin stays in the data folder.
  const std::filesystem::path webview_dir = core_.state().data_dir() / "webview";
  const std::string data_dir = (webview_dir / "data").string();
  const std::string cache_dir = (webview_dir / "cache").string();
  GPtr<WebKitWebsiteDataManager> data(webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr));
  GPtr<WebKitWebContext> context(webkit_web_context_new_with_website_data_manager(data.get()));
  const std::string cookies = (webview_dir / "cookies.sqlite").string();
  webkit_cookie_manager_set_persistent_storage(webkit_web_context_get_cookie_manager(context.get()), cookies.c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  register_schemes(context.get());

  GPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
  register_bridge(content.get());
#ifdef DRAWLARK_SMOKE_DRIVER
  if (smoke_) smoke_prepare(content.get());
#endif

  // WebKitGTK binds no zoom keys of its own and none are added here, so the page's zoom stays 1.
  GPtr<WebKitSettings> settings(webkit_settings_new());
  webkit_settings_set_enable_developer_extras(settings.get(), FALSE);
  webkit_settings_set_enable_javascript(settings.get(), TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings.get(), FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings.get(), smoke_);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(), "user-content-manager",
                                       content.get(), "settings", settings.get(), nullptr));
  g_signal_connect(view_, "load-changed", G_CALLBACK(&WindowHost::on_load_changed), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(&WindowHost::on_load_failed), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&WindowHost::on_decide_policy), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&WindowHost::on_web_process_terminated), this);

  GdkPixbuf* icon = make_window_icon();
  gtk_window_set_default_icon(icon);
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), std::string(kMainWindowTitle).c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), int(kMainWindowWidth), int(kMainWindowHeight));
  gtk_window_set_resizable(GTK_WINDOW(window_), TRUE);
  gtk_window_set_icon(GTK_WINDOW(window_), icon);
  g_object_unref(icon);
  g_signal_connect(window_, "destroy", G_CALLBACK(&WindowHost::on_destroy), this);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show_all(window_);
  gtk_widget_grab_focus(GTK_WIDGET(view_));

  const std::string first_page = std::string(kAppOrigin) + "/";
  webkit_web_view_load_uri(view_, first_page.c_str());
}

void WindowHost::quit(int status) {
  exit_status_ = status;
  if (window_) gtk_widget_destroy(window_);
}

void WindowHost::on_destroy(GtkWidget*, gpointer self) {
  auto* host = static_cast<WindowHost*>(self);
  host->window_ = nullptr;
  host->view_ = nullptr;
  gtk_main_quit();
}

void WindowHost::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* host = static_cast<WindowHost*>(self);
  if (event == WEBKIT_LOAD_STARTED) {
    // A new page: replies to the previous one are dropped, and the core closes every session.
    ++host->page_;
    host->core_.on_page_load_started(kMainWindowLabel);
  }
#ifdef DRAWLARK_SMOKE_DRIVER
  if (event == WEBKIT_LOAD_FINISHED && host->smoke_ && !host->smoke_started_) {
    host->smoke_started_ = true;
    host->smoke_run();
  }
#endif
}

gboolean WindowHost::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer self) {
  auto* host = static_cast<WindowHost*>(self);
  // A navigation we refused also ends here; it is no failure of the shown page.
  if (g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) {
    return FALSE;
  }
  spdlog::error("the page {} failed to load: {}", uri ? uri : "", error ? error->message : "");
  if (host->smoke_ && !host->smoke_started_) {
    std::printf("smoke-error page load failed: %s\n", error ? error->message : "");
    std::fflush(stdout);
    host->quit(1);
  }
  return FALSE;
}

gboolean WindowHost::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                      gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      // Every frame's navigations come here: only the app origin (and blank documents, which
      // belong to their creator's origin) may be shown, so no other origin ever runs in the view.
      auto* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      std::string_view target = uri ? uri : "";
      if (is_app_url(target) || target == "about:blank" || target == "about:srcdoc") {
        webkit_policy_decision_use(decision);
      } else {
        spdlog::info("navigation to {} refused", target);
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      // The program has one window: links with target _blank and window.open open nothing.
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (webkit_response_policy_decision_is_mime_type_supported(response)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);  // no downloads into the view
      }
      return TRUE;
    }
    default:
      return FALSE;
  }
}

void WindowHost::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                           gpointer self) {
  auto* host = static_cast<WindowHost*>(self);
  spdlog::error("the web process ended ({}); reloading the page", int(reason));
  if (host->smoke_) {
    std::printf("smoke-error the web process ended\n");
    std::fflush(stdout);
    host->quit(1);
    return;
  }
  webkit_web_view_reload(view);
}

}  // namespace window_host

int run_window_host(Core& core, int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) {
    std::fputs("error while running the application: the display cannot be opened\n", stderr);
    return 1;
  }
  auto host = std::make_shared<window_host::WindowHost>(core);
  core.attach_host(host.get());
  if (!host->open()) {
    core.attach_host(nullptr);
    std::fputs("error while running the application: the window cannot be opened\n", stderr);
    return 1;
  }
  // SIGINT and SIGTERM close the window as its close button does.
  auto on_signal = [](gpointer data) -> gboolean {
    static_cast<window_host::WindowHost*>(data)->quit(0);
    return G_SOURCE_CONTINUE;
  };
  guint sigint = g_unix_signal_add(SIGINT, on_signal, host.get());
  guint sigterm = g_unix_signal_add(SIGTERM, on_signal, host.get());

  gtk_main();

  g_source_remove(sigint);
  g_source_remove(sigterm);
  // Commands still running may ask for dialogs or send events: dialogs now answer "cancelled",
  // events go nowhere. The host must outlive every task, so wait for them before letting it go.
  host->close_dialogs();
  core.request_stop();
  const ExitDeadline deadline(kStopDeadline, host->exit_status());
  core.shutdown();
  core.attach_host(nullptr);
  return host->exit_status();
}

}  // namespace drawlark
