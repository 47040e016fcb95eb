// The window host's backend on GTK 3 and WebKitGTK 4.1: GtkApplication on the session bus for the
// single-instance lock, one frameless GtkWindow holding one WebKitWebView.
#include <glib-unix.h>
#include <malloc.h>
#include <pthread.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <string_view>
#include <vector>

#include "host/backend.h"
#include "host/host.h"
#include "host/instance.h"
#include "host/main_queue_linux.h"
#include "host/tray.h"
#include "host/working_set_linux.h"

namespace murmel::host {

namespace {

// The idle tray icon is also the window's icon (task bars, window switchers).
void SetWindowIcon(GtkWindow* w) {
  auto png = IconPng(TrayIcon::kIdle, 256);
  if (!png) return;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png->data()), png->size(),
                              nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(w, pixbuf);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
}

std::string HexColour(const Rgba& c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", c.r, c.g, c.b);
  return buf;
}

GdkWindowEdge GdkEdge(ResizeEdge e) {
  switch (e) {
    case ResizeEdge::kNorthWest: return GDK_WINDOW_EDGE_NORTH_WEST;
    case ResizeEdge::kNorth: return GDK_WINDOW_EDGE_NORTH;
    case ResizeEdge::kNorthEast: return GDK_WINDOW_EDGE_NORTH_EAST;
    case ResizeEdge::kWest: return GDK_WINDOW_EDGE_WEST;
    case ResizeEdge::kSouthWest: return GDK_WINDOW_EDGE_SOUTH_WEST;
    case ResizeEdge::kSouth: return GDK_WINDOW_EDGE_SOUTH;
    case ResizeEdge::kSouthEast: return GDK_WINDOW_EDGE_SOUTH_EAST;
    default: return GDK_WINDOW_EDGE_EAST;
  }
}

const char* EdgeCursor(ResizeEdge edge) {
  switch (edge) {
    case ResizeEdge::kNorthWest: return "nw-resize";
    case ResizeEdge::kNorthEast: return "ne-resize";
    case ResizeEdge::kSouthWest: return "sw-resize";
    case ResizeEdge::kSouthEast: return "se-resize";
    case ResizeEdge::kNorth: return "n-resize";
    case ResizeEdge::kSouth: return "s-resize";
    case ResizeEdge::kWest: return "w-resize";
    default: return "e-resize";
  }
}

// A quit signal that arrives before the main loop's own handlers are in place (the toolkit and the
// session bus take a while to come up) is remembered here and handled once the loop runs. The
// handler may run on any thread of the process, so the flag is a lock-free atomic (safe in a
// signal handler), not a plain sig_atomic_t, which is only safe for the thread it interrupts.
std::atomic<bool> early_quit_signal{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void OnEarlyQuitSignal(int) { early_quit_signal.store(true); }

constexpr int kQuitSignals[] = {SIGINT, SIGTERM, SIGHUP};

class GtkBackend final : public Backend {
 public:
  explicit GtkBackend(BackendEvents& events) : ev_(events), opt_(events.options()) {
    struct sigaction sa {};
    sa.sa_handler = OnEarlyQuitSignal;
    sigemptyset(&sa.sa_mask);
    for (int sig : kQuitSignals) sigaction(sig, &sa, nullptr);
  }

  Result<int> Run(int argc, char** argv) override;
  void Post(std::function<void()> fn) override { PostToMain(std::move(fn)); }
  void PostAfter(std::chrono::milliseconds delay, std::function<void()> fn) override;
  void Open() override;
  void CreateView(bool automation) override;
  void ReleaseView() override;
  void StopLoop() override;
  void CloseWindow() override;
  void Show() override;
  void Hide() override;
  void Minimise() override;
  void SetMaximised(bool maximised) override;
  void StartDrag() override;
  void RunScript(const std::string& script) override;
  void Reload() override;
  void ReportViewFailure(const std::string& why) override;

 private:
  void Teardown();
  void WatchMenuOpening(GDBusConnection* bus);
  static bool IsMenuOpening(GDBusMessage* message);

  static gint OnCommandLine(GApplication*, GApplicationCommandLine* cmd, GtkBackend* self);
  static gboolean OnUnixSignal(gpointer self);
  static gboolean OnMessage(WebKitUserContentManager*, JSCValue* value,
                            WebKitScriptMessageReply* reply, GtkBackend* self);
  static void OnSchemeRequest(WebKitURISchemeRequest* request, GtkBackend* self);
  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, GtkBackend* self);
  static GtkWidget* OnCreate(WebKitWebView*, WebKitNavigationAction*, GtkBackend*) {
    return nullptr;
  }
  static void OnViewClose(WebKitWebView*, GtkBackend* self) { self->ev_.OnViewCloseRequest(); }
  static gboolean OnDelete(GtkWidget*, GdkEvent*, GtkBackend* self) {
    self->ev_.OnCloseRequest();
    return TRUE;
  }
  static gboolean OnWindowState(GtkWidget*, GdkEventWindowState* e, GtkBackend* self) {
    self->maximised_ = (e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    self->ev_.OnWindowState({.maximised = self->maximised_,
                             .minimised = (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0});
    return FALSE;
  }
  static gboolean OnViewEvent(GtkWidget* widget, GdkEvent* e, GtkBackend* self);
  static gboolean OnWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason,
                                         GtkBackend* self) {
    // Not from inside the signal: the engine goes on using the view after its handlers return,
    // and the core may release the view in answer.
    self->Post([self] { self->ev_.OnWebProcessEnded(); });
    return FALSE;
  }
  static void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, GtkBackend* self) {
    if (event == WEBKIT_LOAD_COMMITTED) self->Timing("committed");
    if (event != WEBKIT_LOAD_FINISHED) return;
    self->Timing("loaded");
    self->UnshieldLaunch();
    self->page_loaded_ = true;
    if (self->paint_pending_) gtk_widget_queue_draw(GTK_WIDGET(view));
  }
  static void OnAfterPaint(GdkFrameClock*, GtkBackend* self) {
    if (!self->paint_pending_ || !self->page_loaded_) return;
    self->paint_pending_ = false;
    self->Timing("painted");
  }
  // The web engine launches its processes from this thread and aborts the whole program when
  // one of them dies before it has reported in, which a session's SIGTERM to every process would
  // do. While the view is being made and its page loads, this thread blocks the quit signals, so
  // the engine's processes start with them blocked too: they end when this process closes their
  // connection, after the usual shutdown (other threads still take the signals for the loop).
  void ShieldLaunch() {
    if (shielded_) return;
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kQuitSignals) sigaddset(&set, sig);
    shielded_ = pthread_sigmask(SIG_BLOCK, &set, &unshielded_mask_) == 0;
  }
  void UnshieldLaunch() {
    if (!shielded_) return;
    pthread_sigmask(SIG_SETMASK, &unshielded_mask_, nullptr);
    shielded_ = false;
  }
  // Opens an address in the user's default browser; a failure is written to stderr.
  void OpenInBrowser(const std::string& uri) {
    GdkDisplay* display = window_ ? gtk_widget_get_display(window_) : gdk_display_get_default();
    if (!display) return;
    GAppLaunchContext* ctx = G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(display));
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), ctx, &error)) {
      std::fprintf(stderr, "murmel: open %s in the browser: %s\n", uri.c_str(), error->message);
      g_error_free(error);
    }
    g_object_unref(ctx);
  }
  void Timing(const char* what) {
    if (timing_) {
      std::fprintf(stderr, "murmel-timing: %s %lld\n", what,
                   static_cast<long long>(g_get_real_time()));
    }
  }
  void WatchPaint() {
    if (!timing_ || !window_) return;
    paint_pending_ = true;
    GdkFrameClock* clock = gtk_widget_get_frame_clock(window_);
    if (clock && clock != frame_clock_) {
      if (frame_clock_ && after_paint_) g_signal_handler_disconnect(frame_clock_, after_paint_);
      frame_clock_ = clock;
      after_paint_ = g_signal_connect(clock, "after-paint", G_CALLBACK(OnAfterPaint), this);
    }
    gtk_widget_queue_draw(window_);
  }
  static void OnAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session,
                                  GtkBackend* self);
  static WebKitWebView* OnCreateAutomationView(WebKitAutomationSession*, GtkBackend* self) {
    return self->view_;
  }

  BackendEvents& ev_;
  const Options& opt_;
  GtkApplication* app_ = nullptr;
  GtkWidget* window_ = nullptr;
  GtkWidget* notice_ = nullptr;  // the message box of ReportViewFailure while it is open
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  GdkEvent* last_press_ = nullptr;
  int cursor_edge_ = -1;  // the resize edge whose cursor is shown, -1 for none
  bool held_ = false;     // the application is held until StopLoop
  bool maximised_ = false;
  guint signal_sources_[3] = {0, 0, 0};
  std::set<guint> timers_;   // PostAfter's sources still pending
  std::string socket_path_;  // where quick second launches reach this instance; empty for none
  std::unique_ptr<InstanceListener> listener_;
  // MURMEL_HOST_TIMING (benchmarks): stderr gets "murmel-timing: <what> <µs since the epoch>":
  // "painted" when the first frame after a show that holds the loaded page has been drawn,
  // "toggle" when a --toggle launch has reached this instance, "second-launch" when a plain one
  // has by the instance socket, "trimmed" when the pages start-up read have been given back,
  // and the steps of making a view:
  // "show", "view" (begun), "view-context", "view-settings", "view-object", "view-shown" (the
  // steps of making it), "view-made" (the web process is asked for), "request <path>" (the
  // page's files as the scheme serves them), "committed", "loaded" and "bridge" (the page's first
  // call).
  bool first_call_seen_ = false;
  bool timing_ = g_getenv("MURMEL_HOST_TIMING") != nullptr;
  bool page_loaded_ = false;
  bool shielded_ = false;
  sigset_t unshielded_mask_{};
  bool paint_pending_ = false;
  gulong after_paint_ = 0;
  GdkFrameClock* frame_clock_ = nullptr;
  // The session bus's filter that notices the tray's menu opening (see WatchMenuOpening).
  struct MenuWatch {
    GtkBackend* self;
    GDBusConnection* bus;
    bool live = true;  // main loop only
  };
  std::shared_ptr<MenuWatch> menu_watch_;
  guint menu_filter_ = 0;
};

// The tray's menu is exported over the session bus (dbusmenu); the desktop's tray asks for it
// to be prepared as it opens it (AboutToShow, or an "opened" event), which is the first sign
// that "Show window" may be clicked. The filter runs on the bus's own thread and only looks.
void GtkBackend::WatchMenuOpening(GDBusConnection* bus) {
  menu_watch_ = std::make_shared<MenuWatch>(MenuWatch{this, bus});
  auto* held = new std::shared_ptr<MenuWatch>(menu_watch_);
  menu_filter_ = g_dbus_connection_add_filter(
      bus,
      [](GDBusConnection*, GDBusMessage* message, gboolean incoming,
         gpointer data) -> GDBusMessage* {
        if (incoming && IsMenuOpening(message)) {
          PostToMain([watch = *static_cast<std::shared_ptr<MenuWatch>*>(data)] {
            if (watch->live) watch->self->ev_.OnMenuOpening();
          });
        }
        return message;
      },
      held, [](gpointer data) { delete static_cast<std::shared_ptr<MenuWatch>*>(data); });
}

bool GtkBackend::IsMenuOpening(GDBusMessage* message) {
  if (g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return false;
  const char* iface = g_dbus_message_get_interface(message);
  const char* member = g_dbus_message_get_member(message);
  if (!iface || !member || std::string_view(iface) != "com.canonical.dbusmenu") return false;
  std::string_view m(member);
  if (m == "AboutToShow" || m == "AboutToShowGroup") return true;
  GVariant* body = g_dbus_message_get_body(message);
  auto opened = [](GVariant* event) {  // (isvu): id, event name, data, time
    const char* name = nullptr;
    g_variant_get_child(event, 1, "&s", &name);
    return name && std::string_view(name) == "opened";
  };
  if (m == "Event" && body && g_variant_is_of_type(body, G_VARIANT_TYPE("(isvu)"))) {
    return opened(body);
  }
  if (m == "EventGroup" && body && g_variant_is_of_type(body, G_VARIANT_TYPE("(a(isvu))"))) {
    GVariant* events = g_variant_get_child_value(body, 0);
    bool any = false;
    for (gsize i = 0, n = g_variant_n_children(events); i < n && !any; ++i) {
      GVariant* e = g_variant_get_child_value(events, i);
      any = opened(e);
      g_variant_unref(e);
    }
    g_variant_unref(events);
    return any;
  }
  return false;
}

Result<int> GtkBackend::Run(int argc, char** argv) {
  // The usual shutdown for the signals that end a session or a terminal, from the first moment:
  // a signal that arrives before the main loop runs is handled as soon as it does.
  int i = 0;
  for (int sig : kQuitSignals) signal_sources_[i++] = g_unix_signal_add(sig, OnUnixSignal, this);
  if (early_quit_signal.load()) Post([this] { ev_.OnQuitRequest(); });
  std::string app_id =
      opt_.application_id.empty() ? ApplicationIdFromGuid(kAppGuid) : opt_.application_id;
  if (!IsValidApplicationId(app_id)) {
    return Error::New("invalid application id \"" + app_id + "\"");
  }
  // `murmel --toggle` (a desktop's key binding) and a plain `murmel` reach a running instance
  // without the toolkit.
  socket_path_ = InstanceSocketPath(app_id);
  if (std::string_view request = QuickRequest(argc, argv);
      !request.empty() && !socket_path_.empty() &&
      SendToInstance(socket_path_, request, std::chrono::seconds(1))) {
    return 0;
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    return Error::New("cannot open the display: is DISPLAY set to a running X server?");
  }
  // The single-instance lock lives on the session bus; without one the app still runs, alone.
  int flags = G_APPLICATION_HANDLES_COMMAND_LINE;
  GError* bus_error = nullptr;
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &bus_error)) {
    WatchMenuOpening(bus);
  } else {
    std::fprintf(stderr, "murmel: no D-Bus session bus (%s); a second launch cannot be detected\n",
                 bus_error->message);
    g_error_free(bus_error);
    flags |= G_APPLICATION_NON_UNIQUE;
    socket_path_.clear();  // with no lock there is no one instance to hand over to
  }
  app_ = gtk_application_new(app_id.c_str(), static_cast<GApplicationFlags>(flags));
  static const GOptionEntry kEntries[] = {
      {"toggle", 0, 0, G_OPTION_ARG_NONE, nullptr, "Start or stop dictation in the running murmel",
       nullptr},
      {"automation", 0, 0, G_OPTION_ARG_NONE, nullptr,
       "Let WebKitWebDriver control the window (for tests)", nullptr},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
  };
  g_application_add_main_option_entries(G_APPLICATION(app_), kEntries);
  g_signal_connect(app_, "command-line", G_CALLBACK(OnCommandLine), this);
  int status = g_application_run(G_APPLICATION(app_), argc, argv);
  Teardown();
  g_clear_object(&app_);
  return status;
}

gint GtkBackend::OnCommandLine(GApplication*, GApplicationCommandLine* cmd, GtkBackend* self) {
  GVariantDict* opts = g_application_command_line_get_options_dict(cmd);
  Launch launch;
  launch.first = !g_application_command_line_get_is_remote(cmd);
  launch.toggle = g_variant_dict_contains(opts, "toggle");
  launch.automation = g_variant_dict_contains(opts, "automation");
  if (!launch.first && launch.toggle) self->Timing("toggle");
  self->ev_.OnLaunch(launch);
  return 0;
}

gboolean GtkBackend::OnUnixSignal(gpointer self) {
  static_cast<GtkBackend*>(self)->ev_.OnQuitRequest();
  return G_SOURCE_CONTINUE;
}

void GtkBackend::StopLoop() {
  if (!app_) return;
  if (held_) g_application_release(G_APPLICATION(app_));
  held_ = false;
  g_application_quit(G_APPLICATION(app_));
}

void GtkBackend::Teardown() {
  listener_.reset();
  if (menu_watch_) {
    menu_watch_->live = false;
    g_dbus_connection_remove_filter(menu_watch_->bus, menu_filter_);
    g_object_unref(menu_watch_->bus);
    menu_watch_.reset();
  }
  for (guint& s : signal_sources_) {
    if (s) g_source_remove(s);
    s = 0;
  }
  for (guint t : timers_) g_source_remove(t);
  timers_.clear();
  ReleaseView();
  if (notice_) gtk_widget_destroy(notice_);  // its destroy handler clears notice_
  if (frame_clock_ && after_paint_) g_signal_handler_disconnect(frame_clock_, after_paint_);
  frame_clock_ = nullptr;
  if (window_) {
    gtk_widget_destroy(window_);
    window_ = nullptr;
  }
}

void GtkBackend::PostAfter(std::chrono::milliseconds delay, std::function<void()> fn) {
  struct Timer {
    GtkBackend* self;
    guint id;
    std::function<void()> fn;
  };
  auto* t = new Timer{this, 0, std::move(fn)};
  auto ms = static_cast<guint>(std::clamp<std::int64_t>(delay.count(), 0, G_MAXUINT));
  t->id = g_timeout_add_full(
      G_PRIORITY_DEFAULT, ms,
      [](gpointer p) -> gboolean {
        auto* t = static_cast<Timer*>(p);
        t->self->timers_.erase(t->id);
        t->fn();
        return G_SOURCE_REMOVE;
      },
      t, [](gpointer p) { delete static_cast<Timer*>(p); });
  timers_.insert(t->id);
}

void GtkBackend::Open() {
  g_application_hold(G_APPLICATION(app_));
  held_ = true;
  if (!socket_path_.empty()) {
    auto listener = InstanceListener::Listen(socket_path_, [this](std::string_view request) {
      const bool toggle = request == kToggleRequest;
      Timing(toggle ? "toggle" : "second-launch");
      Post([this, toggle] { ev_.OnLaunch(Launch{.first = false, .toggle = toggle}); });
    });
    if (listener) {
      listener_ = std::move(*listener);
    } else {
      std::fprintf(stderr, "murmel: %s; second launches take the slower way\n",
                   listener.error().message().c_str());
    }
  }
  window_ = gtk_application_window_new(app_);
  GtkWindow* w = GTK_WINDOW(window_);
  gtk_window_set_title(w, opt_.title.c_str());
  gtk_window_set_default_size(w, opt_.width, opt_.height);
  GdkGeometry hints{};
  hints.min_width = opt_.min_width;
  hints.min_height = opt_.min_height;
  gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_decorated(w, opt_.frameless ? FALSE : TRUE);
  GtkCssProvider* css = gtk_css_provider_new();
  std::string rule = "window { background-color: " + HexColour(opt_.background) + "; }";
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  SetWindowIcon(w);
  g_signal_connect(window_, "delete-event", G_CALLBACK(OnDelete), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(OnWindowState), this);
  // Start-up reads many file pages it never needs again (the dynamic linker's tables, the
  // constructors of libraries only the web view uses); once it has settled, a tray app that
  // nobody has looked at yet gives them back, as after a view's release.
  if (opt_.trim_after_launch > std::chrono::milliseconds::zero()) {
    PostAfter(opt_.trim_after_launch, [this] {
      if (view_) return;
      DropCleanFilePages();
      Timing("trimmed");
    });
  }
}

void GtkBackend::CreateView(bool automation) {
  if (view_ || !window_) return;
  Timing("view");
  ShieldLaunch();
  // Storage: local storage and caches persist under storage_dir.
  if (!opt_.storage_dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(opt_.storage_dir + "/cache", ec);
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", opt_.storage_dir.c_str(), "base-cache-directory",
        (opt_.storage_dir + "/cache").c_str(), nullptr);
    context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
  } else {
    context_ = webkit_web_context_new_ephemeral();
  }
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  Timing("view-context");
  std::string scheme(kScheme);
  webkit_web_context_register_uri_scheme(
      context_, scheme.c_str(),
      reinterpret_cast<WebKitURISchemeRequestCallback>(+[](WebKitURISchemeRequest* r, gpointer p) {
        OnSchemeRequest(r, static_cast<GtkBackend*>(p));
      }),
      this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  if (automation) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started", G_CALLBACK(OnAutomationStarted), this);
  }

  // The bridge: the script that defines window.murmel, only in the app's own page, and the
  // message handler that answers its calls.
  content_ = webkit_user_content_manager_new();
  std::string allow = std::string(kScheme) + "://" + std::string(kAppHost) + "/*";
  const gchar* allow_list[] = {allow.c_str(), nullptr};
  std::string source(BridgeScript());
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content_, script);
  webkit_user_script_unref(script);
  g_signal_connect(
      content_, (std::string("script-message-with-reply-received::") + kMessageHandlerName).c_str(),
      G_CALLBACK(OnMessage), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(
      content_, kMessageHandlerName, nullptr);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, g_getenv("MURMEL_DEVTOOLS") != nullptr);
  webkit_settings_set_enable_write_console_messages_to_stdout(
      settings, automation || g_getenv("MURMEL_WEBVIEW_CONSOLE") != nullptr);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // The page draws on the CPU, without the engine's GL compositing. The page is flat (an orb,
  // lists, dialogs); composited, the web process's compositor thread compiled its GL shaders
  // before the first frame reached the screen, which without a GPU driver is Mesa's LLVM: about
  // 450 ms of CPU on every cold show, and the page seen on screen 2-5 s after the click on a
  // busy machine against ~1 s drawn on the CPU. (The engine still opens an EGL display in the
  // web process whatever this says.) MURMEL_WEBVIEW_COMPOSITING keeps the engine's default, as
  // the benchmarks' baseline.
  if (!g_getenv("MURMEL_WEBVIEW_COMPOSITING")) {
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }

  Timing("view-settings");
  view_ = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content_, "settings",
      settings, "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  const Rgba& c = opt_.background;
  GdkRGBA bg{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
  webkit_web_view_set_background_color(view_, &bg);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(OnDecidePolicy), this);
  g_signal_connect(view_, "create", G_CALLBACK(OnCreate), this);
  g_signal_connect(view_, "close", G_CALLBACK(OnViewClose), this);
  g_signal_connect(view_, "event", G_CALLBACK(OnViewEvent), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(OnWebProcessTerminated), this);
  page_loaded_ = false;
  g_signal_connect(view_, "load-changed", G_CALLBACK(OnLoadChanged), this);
  g_signal_connect(view_, "load-failed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar*, GError*,
                                  GtkBackend* self) -> gboolean {
                     self->UnshieldLaunch();
                     return FALSE;
                   }),
                   this);

  Timing("view-object");
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
  Timing("view-shown");
  webkit_web_view_load_uri(view_, std::string(kStartUri).c_str());
  first_call_seen_ = false;
  Timing("view-made");
}

void GtkBackend::ReleaseView() {
  UnshieldLaunch();
  const bool had_view = view_ != nullptr;
  if (view_) {
    gtk_widget_destroy(GTK_WIDGET(view_));  // the window held the only reference
    view_ = nullptr;
  }
  if (last_press_) {
    gdk_event_free(last_press_);
    last_press_ = nullptr;
  }
  cursor_edge_ = -1;
  g_clear_object(&content_);
  g_clear_object(&context_);
  // What the view's objects freed goes back to the system, not only to this process's heap.
  malloc_trim(0);
  // The web engine's code and constant data that the view ran here (WebKit, JavaScriptCore, the
  // GL stack its compositing loaded, and the rest) stay resident after the release, and with the
  // web process gone they are no longer shared: tens of MiB. They are unchanged file pages, so
  // they are dropped; what the hidden app still runs faults back in from the page cache.
  if (had_view) DropCleanFilePages();
}

void GtkBackend::CloseWindow() {
  ReleaseView();
  if (frame_clock_ && after_paint_) g_signal_handler_disconnect(frame_clock_, after_paint_);
  frame_clock_ = nullptr;
  if (!window_) return;
  gtk_widget_destroy(window_);
  window_ = nullptr;
}

void GtkBackend::Show() {
  if (!window_) return;
  Timing("show");
  gtk_widget_show(window_);
  gtk_window_deiconify(GTK_WINDOW(window_));
  gtk_window_present(GTK_WINDOW(window_));
  WatchPaint();
}

void GtkBackend::Hide() {
  if (window_) gtk_widget_hide(window_);
}

void GtkBackend::Minimise() {
  if (window_) gtk_window_iconify(GTK_WINDOW(window_));
}

void GtkBackend::SetMaximised(bool maximised) {
  if (!window_) return;
  if (maximised) {
    gtk_window_maximize(GTK_WINDOW(window_));
  } else {
    gtk_window_unmaximize(GTK_WINDOW(window_));
  }
}

void GtkBackend::StartDrag() {
  if (!window_ || !last_press_ || last_press_->type != GDK_BUTTON_PRESS) return;
  const GdkEventButton& b = last_press_->button;
  gtk_window_begin_move_drag(GTK_WINDOW(window_), static_cast<gint>(b.button),
                             static_cast<gint>(b.x_root), static_cast<gint>(b.y_root), b.time);
}

void GtkBackend::RunScript(const std::string& script) {
  if (!view_) return;
  webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

void GtkBackend::Reload() {
  if (view_) webkit_web_view_load_uri(view_, std::string(kStartUri).c_str());
}

// A message box beside the main loop (not modal: the tray, the hotkey and page calls go on while it
// is open). One at a time: a second report brings the open one forward.
void GtkBackend::ReportViewFailure(const std::string& why) {
  const std::string text = "murmel cannot show its window: " + why + ".";
  std::fprintf(stderr, "%s\n", text.c_str());
  if (notice_) {
    gtk_window_present(GTK_WINDOW(notice_));
    return;
  }
  notice_ = gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_WARNING,
                                   GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(notice_), opt_.title.c_str());
  g_signal_connect(notice_, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  g_signal_connect(notice_, "destroy",
                   G_CALLBACK(+[](GtkWidget*, GtkBackend* self) { self->notice_ = nullptr; }),
                   this);
  gtk_widget_show(notice_);
}

void GtkBackend::OnSchemeRequest(WebKitURISchemeRequest* request, GtkBackend* self) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (self->timing_) self->Timing(("request " + std::string(path ? path : "")).c_str());
  PageResponse r = ServePage(self->opt_.assets, uri ? uri : "", path ? path : "");
  GInputStream* stream =
      g_memory_input_stream_new_from_data(r.data, static_cast<gssize>(r.size), nullptr);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.size));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), r.reason.c_str());
  webkit_uri_scheme_response_set_content_type(response, r.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : r.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

gboolean GtkBackend::OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, GtkBackend* self) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string target = uri ? uri : "";
  switch (DecideNavigation(target, type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)) {
    case Navigation::kAllow: webkit_policy_decision_use(decision); return TRUE;
    case Navigation::kOpenInBrowser: self->OpenInBrowser(target); break;
    case Navigation::kRefuse: break;
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean GtkBackend::OnViewEvent(GtkWidget* widget, GdkEvent* e, GtkBackend* self) {
  // No pinch zoom: touchpad pinch gestures never reach the page.
  if (e->type == GDK_TOUCHPAD_PINCH) return TRUE;
  bool resizable = self->opt_.frameless && self->window_ && !self->maximised_;
  auto edge_at = [&](double x, double y) {
    return ResizeEdgeAt(gtk_widget_get_allocated_width(widget),
                        gtk_widget_get_allocated_height(widget), x, y);
  };
  if (e->type == GDK_MOTION_NOTIFY && resizable) {
    ResizeEdge edge = edge_at(e->motion.x, e->motion.y);
    int code = edge == ResizeEdge::kNone ? -1 : static_cast<int>(edge);
    if (code != self->cursor_edge_) {
      self->cursor_edge_ = code;
      GdkCursor* cursor =
          edge == ResizeEdge::kNone
              ? nullptr
              : gdk_cursor_new_from_name(gtk_widget_get_display(widget), EdgeCursor(edge));
      gdk_window_set_cursor(e->motion.window, cursor);
      if (cursor) g_object_unref(cursor);
    }
    return edge == ResizeEdge::kNone ? FALSE : TRUE;
  }
  if (e->type == GDK_BUTTON_PRESS) {
    if (resizable && e->button.button == 1) {
      ResizeEdge edge = edge_at(e->button.x, e->button.y);
      if (edge != ResizeEdge::kNone) {
        gtk_window_begin_resize_drag(GTK_WINDOW(self->window_), GdkEdge(edge),
                                     static_cast<gint>(e->button.button),
                                     static_cast<gint>(e->button.x_root),
                                     static_cast<gint>(e->button.y_root), e->button.time);
        return TRUE;
      }
    }
    if (self->last_press_) gdk_event_free(self->last_press_);
    self->last_press_ = gdk_event_copy(e);
  }
  return FALSE;
}

void GtkBackend::OnAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session,
                                     GtkBackend* self) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "murmel");
  webkit_application_info_set_version(info, 0, 1, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(OnCreateAutomationView), self);
}

gboolean GtkBackend::OnMessage(WebKitUserContentManager*, JSCValue* value,
                               WebKitScriptMessageReply* reply, GtkBackend* self) {
  const char* uri = self->view_ ? webkit_web_view_get_uri(self->view_) : nullptr;
  if (!self->first_call_seen_) {
    self->first_call_seen_ = true;
    self->Timing("bridge");
  }
  std::optional<std::string> text;
  if (jsc_value_is_string(value)) {
    char* t = jsc_value_to_string(value);
    text = t ? std::string(t) : std::string();
    g_free(t);
  }
  // The reply and the script context stay referenced until the answer has been given.
  auto held_reply = std::shared_ptr<WebKitScriptMessageReply>(
      webkit_script_message_reply_ref(reply), webkit_script_message_reply_unref);
  auto js = std::shared_ptr<JSCContext>(
      static_cast<JSCContext*>(g_object_ref(jsc_value_get_context(value))), g_object_unref);
  self->ev_.OnBridgeMessage(uri ? uri : "", std::move(text),
                            [held_reply, js](const Result<Json>& result) {
                              if (!result) {
                                webkit_script_message_reply_return_error_message(
                                    held_reply.get(), result.error().message().c_str());
                                return;
                              }
                              std::string encoded = EncodeJson(*result);
                              JSCValue* v = jsc_value_new_string(js.get(), encoded.c_str());
                              webkit_script_message_reply_return_value(held_reply.get(), v);
                              g_object_unref(v);
                            });
  return TRUE;
}

}  // namespace

std::unique_ptr<Backend> MakeBackend(BackendEvents& events) {
  return std::make_unique<GtkBackend>(events);
}

}  // namespace murmel::host
