// DRAWLARK_SMOKE=1: the check that the window test drives, built into drawlark-window only with the
// tests (DRAWLARK_SMOKE_DRIVER); without it the variable is ignored. Once the first page has loaded, a script
// in the page imports the bridge module the pages use ("/assets/bridge.js") and calls through it:
// commands, a refused builtin, a native event sent from a worker thread; it also posts one raw
// message past the bridge to see the native gate's own answer, reads and writes local storage and
// fetches both media paths; given a cloud account (DRAWLARK_SMOKE_CLOUD_TOKEN and friends), it opens
// its workspace and fetches a stored file and a clip video's byte range through both. The outcome is one line
// "smoke-result <JSON>" on stdout (after "smoke-window <X id>"); the window then stays open until standard input
// closes.
//
// Given DRAWLARK_SMOKE_SNAPSHOT (a file path), the view then goes to the sign-in page, waits for its
// heading and writes a PNG snapshot of what the view shows to that path, reporting
// "smoke-sign-in <JSON>" (address, heading, title) and "smoke-snapshot <path> <width>x<height>".
#include <cairo.h>
#include <gdk/gdkx.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>

#include "base/host_settings.h"
#include "host/window_host_impl.h"

namespace drawlark::window_host {

namespace {

// Injected before the page's scripts: sees every call of the two globals that the bridge defines
// (the bridge's own functions still run, and stay locked as the bridge makes them), so that the
// answer to a message posted past the bridge can be observed.
constexpr const char* kObserver = R"JS(
(() => {
  const names = ["__drawlarkSettle", "__drawlarkEmit"];
  const smoke = { defined: [], onSettle() {} };
  Object.defineProperty(window, "__drawlarkSmoke", { value: smoke });
  const define = Object.defineProperty;
  Object.defineProperty = function (target, name, descriptor) {
    if (target === window && names.includes(name) && descriptor && typeof descriptor.value === "function") {
      smoke.defined.push(name);
      const real = descriptor.value;
      const seen = name === names[0] ? (...a) => smoke.onSettle(...a) : () => {};
      descriptor = Object.assign({}, descriptor, {
        value: function (...a) { const r = real.apply(this, a); seen(...a); return r; },
      });
      if (smoke.defined.length === names.length) Object.defineProperty = define;
    }
    return define.call(Object, target, name, descriptor);
  };
})();
)JS";

// Async function bodies. The first loads the bridge and starts listening; the native side then
// sends the event; the second makes the calls, waits for the event and reports.
constexpr const char* kPrepare = R"JS(
const out = { origin: location.origin, href: location.href, host: window.__DRAWLARK_HOST__ ?? null };
const state = { out };
window.__drawlarkSmokeState = state;
try {
  state.bridge = await import("/assets/bridge.js");
} catch (e) {
  out.importError = String(e);
  return false;
}
state.event = new Promise((resolve) => { state.listening = state.bridge.listen("smoke-event", resolve); });
await state.listening;
return true;
)JS";

constexpr const char* kCheck = R"JS(
const { out, bridge, event } = window.__drawlarkSmokeState;
if (!bridge) return JSON.stringify(out);
const settled = (p) => p.then((payload) => ({ ok: true, payload }), (payload) => ({ ok: false, payload }));
const smoke = window.__drawlarkSmoke;
out.globals = {
  observed: [...smoke.defined].sort(),
  locked: ["__drawlarkSettle", "__drawlarkEmit"].every((n) => Object.getOwnPropertyDescriptor(window, n)?.writable === false),
};
// A message past the bridge, answered by the native gate; seen through the observer.
const raw = (message) => new Promise((resolve) => {
  const id = 2000000000 + Math.floor(Math.random() * 1000000);
  smoke.onSettle = (i, ok, payload) => { if (i === id) resolve({ ok, payload }); };
  window.webkit.messageHandlers.drawlark.postMessage(JSON.stringify({ id, ...message }));
});
const probe = async (url) => {
  try {
    const r = await fetch(url);
    return { status: r.status, type: r.headers.get("content-type"), body: await r.text() };
  } catch (e) {
    return { error: String(e) };
  }
};

out.ping = await settled(bridge.invoke("ping"));
out.unknown = await settled(bridge.invoke("no_such\"\\command\u2028</script>"));
out.invalid = await settled(bridge.invoke("close_workspace", {}));
out.appError = await settled(bridge.invoke("close_workspace", { sessionId: "not-a-uuid" }));
out.aclPage = await settled(bridge.invokeBuiltin("plugin:window|set_title", { title: "x" }));
out.aclNative = smoke.defined.length === 2 ? await raw({ builtin: "plugin:window|set_title", args: { title: "x" } }) : null;
out.aclNativeCase = smoke.defined.length === 2 ? await raw({ builtin: "plugin:event|Listen", args: {} }) : null;
out.event = await event;
out.storageBefore = localStorage.getItem("drawlark.smoke");
localStorage.setItem("drawlark.smoke", token);
out.mediaScheme = await probe("vexa-asset://localhost/smoke_missing.png");
out.mediaLoopback = out.host ? await probe(out.host.videoBase + "smoke_missing.png") : null;
// Stored media through both paths, byte for byte: a workspace of the cloud account the test set up.
const hex = (buffer) => Array.from(new Uint8Array(buffer), (b) => b.toString(16).padStart(2, "0")).join("");
const bytes = async (url, init) => {
  try {
    const r = await fetch(url, init);
    const body = await r.arrayBuffer();
    return {
      status: r.status,
      type: r.headers.get("content-type"),
      length: r.headers.get("content-length"),
      range: r.headers.get("content-range"),
      bodyLength: body.byteLength,
      sha256: hex(await crypto.subtle.digest("SHA-256", body)),
    };
  } catch (e) {
    return { error: String(e) };
  }
};
// Plays a video muted until its clock has moved, or reports why not (20 s at most).
const play = (url) =>
  new Promise((resolve) => {
    const video = document.createElement("video");
    const report = (played) => {
      clearTimeout(timer);
      resolve({ played, time: video.currentTime, width: video.videoWidth, height: video.videoHeight,
                error: video.error ? video.error.code : null });
      video.removeAttribute("src");
      video.load();
      video.remove();
    };
    const timer = setTimeout(() => report(false), 20000);
    video.muted = true;
    video.playsInline = true;
    video.addEventListener("timeupdate", () => { if (video.currentTime > 0.2) report(true); });
    video.addEventListener("error", () => report(false));
    video.src = url;
    document.body.appendChild(video);
    video.play().catch(() => {});
  });
if (cloudToken) {
  const opened = await settled(bridge.invoke("open_workspace", { token: cloudToken, expectedUserId: userId }));
  const session = opened.ok && opened.payload ? opened.payload.session_id : null;
  out.stored = { opened, session };
  if (typeof session === "string") {
    const stored = `vexa-asset://localhost/${session}_${storageKey}`;
    const clip = `${session}_${clipId}_result.mp4`;
    const range = { headers: { Range: "bytes=100-" } };
    out.stored.scheme = await bytes(stored);
    out.stored.loopback = out.host ? await bytes(out.host.videoBase + `${session}_${storageKey}`) : null;
    out.stored.clipRange = out.host ? await bytes(out.host.videoBase + clip, range) : null;
    out.stored.clipRangeScheme = await bytes(`vexa-asset://localhost/${clip}`, range);
    if (segmentKey && out.host) out.stored.segmentPlay = await play(out.host.videoBase + `${session}_${segmentKey}`);
    out.stored.unknownSession = await bytes(`vexa-asset://localhost/${crypto.randomUUID()}_${storageKey}`);
    // An answer the command writes as JSON text itself, with characters past ASCII in it.
    const made = await settled(
      bridge.invoke("create_project", { workspaceSession: session, body: { name: "换人 😀 é", type: "replacement" } }));
    out.stored.replacementView = made.ok
      ? await settled(bridge.invoke("get_replacement_project", { workspaceSession: session, projectId: made.payload.id }))
      : made;
    out.stored.closed = await settled(bridge.invoke("close_workspace", { sessionId: session }));
    out.stored.closedScheme = await bytes(stored);
    out.stored.closedLoopback = out.host ? await bytes(out.host.videoBase + clip, range) : null;
  }
}
out.title = document.title;
return JSON.stringify(out);
)JS";

// The sign-in page, once loaded: waits (a bounded time) for its heading, lets fonts and the entrance
// transitions settle and two frames paint, then reports what is shown.
constexpr const char* kSignIn = R"JS(
const deadline = Date.now() + 20000;
let heading = null;
for (;;) {
  heading = document.querySelector("h1")?.textContent ?? null;
  if (heading === "欢迎回来" || Date.now() > deadline) break;
  await new Promise((resolve) => setTimeout(resolve, 100));
}
await document.fonts?.ready;
const settled = Promise.allSettled(document.getAnimations().map((a) => a.finished));
await Promise.race([settled, new Promise((resolve) => setTimeout(resolve, 3000))]);
await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
return JSON.stringify({ href: location.href, heading, title: document.title });
)JS";

constexpr const char* kSignInPath = "/login";

// The sign-in step's "load-changed" handler, while the sign-in page loads (one smoke run a process).
gulong sign_in_load_handler = 0;

// The smoke driver's value of that name (DRAWLARK_SMOKE_<name>), or null when it is not set.
const char* smoke_value(std::string_view name) {
  const auto& values = HostSettings::of_process().smoke_values;
  auto it = values.find(name);
  return it == values.end() ? nullptr : it->second.c_str();
}

// Where the sign-in page's snapshot goes, or null for none.
const char* snapshot_path() {
  const char* path = smoke_value("SNAPSHOT");
  return path && *path ? path : nullptr;
}

gboolean on_stdin(GIOChannel*, GIOCondition, gpointer self) {
  char buffer[256];
  ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
  if (n > 0) return G_SOURCE_CONTINUE;
  static_cast<WindowHost*>(self)->quit(0);
  return G_SOURCE_REMOVE;
}

}  // namespace

void WindowHost::smoke_prepare(WebKitUserContentManager* content) {
  WebKitUserScript* observer = webkit_user_script_new(kObserver, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, observer);
  webkit_user_script_unref(observer);
}

void WindowHost::smoke_run() {
  if (GdkWindow* w = gtk_widget_get_window(window_); w && GDK_IS_X11_WINDOW(w)) {
    std::printf("smoke-window 0x%lx\n", gdk_x11_window_get_xid(w));
    std::fflush(stdout);
  }
  call_smoke_script(kPrepare, [](WindowHost& host, JSCValue*) {
    // The page listens now: a native event from a thread that is not the main one.
    std::thread([&host] { host.emit("smoke-event", OJson{{"from", "worker"}, {"text", "事件 \u2028 ok"}}); }).join();
    host.call_smoke_script(kCheck, [](WindowHost& checked_host, JSCValue* value) {
      char* text = jsc_value_to_string(value);
      std::printf("smoke-result %s\n", text);
      std::fflush(stdout);
      g_free(text);
      GIOChannel* in = g_io_channel_unix_new(STDIN_FILENO);
      g_io_add_watch(in, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), &on_stdin, &checked_host);
      g_io_channel_unref(in);
      if (!snapshot_path()) return;
      // The sign-in page: once it has loaded, wait for its heading, then take the snapshot.
      sign_in_load_handler = g_signal_connect(
          checked_host.view_, "load-changed",
          G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
            if (event != WEBKIT_LOAD_FINISHED) return;
            g_signal_handler_disconnect(view, std::exchange(sign_in_load_handler, 0));
            static_cast<WindowHost*>(self)->call_smoke_script(kSignIn, [](WindowHost& signed_host, JSCValue* answer) {
              char* sign_in = jsc_value_to_string(answer);
              std::printf("smoke-sign-in %s\n", sign_in);
              std::fflush(stdout);
              g_free(sign_in);
              webkit_web_view_get_snapshot(
                  signed_host.view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                  [](GObject* source, GAsyncResult* result, gpointer) {
                    GError* error = nullptr;
                    cairo_surface_t* surface =
                        webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
                    const char* path = snapshot_path();
                    if (!surface) {
                      std::printf("smoke-error snapshot: %s\n", error ? error->message : "no surface");
                    } else if (cairo_status_t status = cairo_surface_write_to_png(surface, path);
                               status != CAIRO_STATUS_SUCCESS) {
                      std::printf("smoke-error snapshot not written to %s: %s\n", path, cairo_status_to_string(status));
                    } else {
                      const bool image = cairo_surface_get_type(surface) == CAIRO_SURFACE_TYPE_IMAGE;
                      std::printf("smoke-snapshot %s %dx%d\n", path, image ? cairo_image_surface_get_width(surface) : 0,
                                  image ? cairo_image_surface_get_height(surface) : 0);
                    }
                    std::fflush(stdout);
                    g_clear_error(&error);
                    if (surface) cairo_surface_destroy(surface);
                  },
                  nullptr);
            });
          }),
          &checked_host);
      const std::string sign_in = std::string(kAppOrigin) + kSignInPath;
      webkit_web_view_load_uri(checked_host.view_, sign_in.c_str());
    });
  });
}

void WindowHost::call_smoke_script(const char* body, void (*then)(WindowHost&, JSCValue*)) {
  const char* token = smoke_value("TOKEN");
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert(&args, "token", "s", token ? token : "smoke");
  // The stored media check, when the test has set up a cloud account and its files ("" skips it).
  for (auto [name, variable] :
       {std::pair{"cloudToken", "CLOUD_TOKEN"}, std::pair{"userId", "USER_ID"}, std::pair{"storageKey", "STORAGE_KEY"},
        std::pair{"clipId", "CLIP_ID"}, std::pair{"segmentKey", "SEGMENT_KEY"}}) {
    const char* value = smoke_value(variable);
    g_variant_dict_insert(&args, name, "s", value ? value : "");
  }
  struct Call {
    WindowHost* host;
    void (*then)(WindowHost&, JSCValue*);
  };
  webkit_web_view_call_async_javascript_function(
      view_, body, -1, g_variant_dict_end(&args), nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Call> call(static_cast<Call*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
        if (!value) {
          std::printf("smoke-error %s\n", error ? error->message : "no result");
          std::fflush(stdout);
          g_clear_error(&error);
          call->host->quit(1);
          return;
        }
        call->then(*call->host, value);
        g_object_unref(value);
      },
      new Call{this, then});
}

}  // namespace drawlark::window_host
