// The window host on GTK 3 and WebKitGTK 4.1.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "host/host.h"
#include "host/main_queue_linux.h"
#include "host/tray.h"
#include "host/worker_pool.h"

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

}  // namespace

struct Host::Impl {
  Host* self = nullptr;
  Options opt;
  std::string app_id;
  GtkApplication* app = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  GdkEvent* last_press = nullptr;
  int cursor_edge = -1;     // the resize edge whose cursor is shown, -1 for none
  bool started = false;     // main loop only
  std::atomic<bool> automation{false};
  std::atomic<bool> maximised{false};
  std::atomic<bool> visible{false};
  std::atomic<bool> loop_running{false};
  std::mutex mu;            // guards the threads and quitting
  bool quitting = false;
  std::thread startup_thread;
  std::thread shutdown_thread;
  WorkerPool pool{16};
  guint signal_sources[2] = {0, 0};

  void Start(bool with_automation);
  void Teardown();
  void Reply(WebKitScriptMessageReply* reply, JSCContext* js, const Result<Json>& result);
  Result<Json> HostMethod(const Call& call);
  void ShowNow();
  void HideNow();
  void MinimiseNow();
  void ToggleMaximiseNow();

  // GTK and WebKit signal handlers.
  static gint OnCommandLine(GApplication* app, GApplicationCommandLine* cmd, Impl* self);
  static gboolean OnMessage(WebKitUserContentManager*, JSCValue* value,
                            WebKitScriptMessageReply* reply, Impl* self);
  static void OnSchemeRequest(WebKitURISchemeRequest* request, Impl* self);
  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, Impl* self);
  static GtkWidget* OnCreate(WebKitWebView*, WebKitNavigationAction*, Impl*) { return nullptr; }
  static void OnViewClose(WebKitWebView*, Impl* self);
  static gboolean OnDelete(GtkWidget*, GdkEvent*, Impl* self);
  static gboolean OnWindowState(GtkWidget*, GdkEventWindowState* e, Impl* self);
  static gboolean OnViewEvent(GtkWidget* widget, GdkEvent* e, Impl* self);
  static gboolean OnWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason,
                                         Impl*);
  static void OnAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session,
                                  Impl* self);
  static WebKitWebView* OnCreateAutomationView(WebKitAutomationSession*, Impl* self) {
    return self->view;
  }
  static gboolean OnUnixSignal(gpointer self);
};

Host::Host(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->self = this;
  impl_->opt = std::move(options);
}

Host::~Host() {
  std::thread shutdown, startup;
  {
    std::lock_guard lock(impl_->mu);
    shutdown = std::move(impl_->shutdown_thread);
    startup = std::move(impl_->startup_thread);
  }
  if (shutdown.joinable()) shutdown.join();
  if (startup.joinable()) startup.join();
  impl_->pool.Stop(std::chrono::seconds(5));
}

bool Host::automation() const { return impl_->automation.load(); }
bool Host::IsMaximised() const { return impl_->maximised.load(); }
bool Host::IsVisible() const { return impl_->visible.load(); }

void Host::Dispatch(std::function<void()> fn) { PostToMain(std::move(fn)); }

void Host::Show() {
  Impl* d = impl_.get();
  PostToMain([d] { d->ShowNow(); });
}

void Host::Impl::ShowNow() {
  if (!window) return;
  gtk_widget_show(window);
  gtk_window_deiconify(GTK_WINDOW(window));
  gtk_window_present(GTK_WINDOW(window));
  visible = true;
}

void Host::Hide() {
  Impl* d = impl_.get();
  PostToMain([d] { d->HideNow(); });
}

void Host::Minimise() {
  Impl* d = impl_.get();
  PostToMain([d] { d->MinimiseNow(); });
}

void Host::ToggleMaximise() {
  Impl* d = impl_.get();
  PostToMain([d] { d->ToggleMaximiseNow(); });
}

void Host::Impl::HideNow() {
  if (!window) return;
  gtk_widget_hide(window);
  visible = false;
}

void Host::Impl::MinimiseNow() {
  if (window) gtk_window_iconify(GTK_WINDOW(window));
}

void Host::Impl::ToggleMaximiseNow() {
  if (!window) return;
  if (maximised) {
    gtk_window_unmaximize(GTK_WINDOW(window));
  } else {
    gtk_window_maximize(GTK_WINDOW(window));
  }
}

void Host::Quit() {
  Impl* d = impl_.get();
  std::lock_guard lock(d->mu);
  if (d->quitting) return;
  d->quitting = true;
  d->shutdown_thread = std::thread([d] {
    std::thread startup;
    {
      std::lock_guard lock(d->mu);
      startup = std::move(d->startup_thread);
    }
    if (startup.joinable()) startup.join();
    if (d->opt.on_shutdown) d->opt.on_shutdown(*d->self);
    PostToMain([d] {
      if (!d->app) return;
      if (d->started) g_application_release(G_APPLICATION(d->app));
      g_application_quit(G_APPLICATION(d->app));
    });
  });
}

void Host::Emit(std::string_view name, const Json& payload) {
  std::string script = EventScript(name, payload);
  Impl* d = impl_.get();
  PostToMain([d, script = std::move(script)] {
    if (!d->view) return;
    webkit_web_view_evaluate_javascript(d->view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  });
}

Result<int> Host::Run(int argc, char** argv) {
  Impl* d = impl_.get();
  if (!gtk_init_check(nullptr, nullptr)) {
    return Error::New("cannot open the display: is DISPLAY set to a running X server?");
  }
  d->app_id = d->opt.application_id.empty() ? ApplicationIdFromGuid(kAppGuid)
                                            : d->opt.application_id;
  if (!IsValidApplicationId(d->app_id)) {
    return Error::New("invalid application id \"" + d->app_id + "\"");
  }
  // The single-instance lock lives on the session bus; without one the app still runs, alone.
  int flags = G_APPLICATION_HANDLES_COMMAND_LINE;
  GError* bus_error = nullptr;
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &bus_error)) {
    g_object_unref(bus);
  } else {
    std::fprintf(stderr, "murmel: no D-Bus session bus (%s); a second launch cannot be detected\n",
                 bus_error->message);
    g_error_free(bus_error);
    flags |= G_APPLICATION_NON_UNIQUE;
  }
  d->app = gtk_application_new(d->app_id.c_str(), static_cast<GApplicationFlags>(flags));
  static const GOptionEntry kEntries[] = {
      {"toggle", 0, 0, G_OPTION_ARG_NONE, nullptr,
       "Start or stop dictation in the running murmel", nullptr},
      {"automation", 0, 0, G_OPTION_ARG_NONE, nullptr,
       "Let WebKitWebDriver control the window (for tests)", nullptr},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
  };
  g_application_add_main_option_entries(G_APPLICATION(d->app), kEntries);
  g_signal_connect(d->app, "command-line", G_CALLBACK(Impl::OnCommandLine), d);
  d->loop_running = true;
  int status = g_application_run(G_APPLICATION(d->app), argc, argv);
  d->loop_running = false;
  d->Teardown();
  {
    std::thread shutdown, startup;
    {
      std::lock_guard lock(d->mu);
      shutdown = std::move(d->shutdown_thread);
      startup = std::move(d->startup_thread);
    }
    if (shutdown.joinable()) shutdown.join();
    if (startup.joinable()) startup.join();
  }
  g_clear_object(&d->app);
  return status;
}

void Host::Impl::Teardown() {
  for (guint& s : signal_sources) {
    if (s) g_source_remove(s);
    s = 0;
  }
  if (window) {
    gtk_widget_destroy(window);
    window = nullptr;
    view = nullptr;
  }
  if (last_press) {
    gdk_event_free(last_press);
    last_press = nullptr;
  }
  g_clear_object(&content);
  g_clear_object(&context);
}

gint Host::Impl::OnCommandLine(GApplication*, GApplicationCommandLine* cmd, Impl* self) {
  GVariantDict* opts = g_application_command_line_get_options_dict(cmd);
  bool toggle = g_variant_dict_contains(opts, "toggle");
  bool automation = g_variant_dict_contains(opts, "automation");
  if (!self->started) {
    self->Start(automation);
    return 0;
  }
  // A second launch: it ends with status 0 once this returns.
  if (toggle) {
    if (self->opt.on_toggle) self->pool.Post(self->opt.on_toggle);
  } else if (self->opt.on_second_instance) {
    self->pool.Post(self->opt.on_second_instance);
  } else {
    self->ShowNow();
  }
  return 0;
}

gboolean Host::Impl::OnUnixSignal(gpointer self) {
  static_cast<Impl*>(self)->self->Quit();
  return G_SOURCE_CONTINUE;
}

void Host::Impl::Start(bool with_automation) {
  started = true;
  automation = with_automation;
  g_application_hold(G_APPLICATION(app));
  signal_sources[0] = g_unix_signal_add(SIGINT, OnUnixSignal, this);
  signal_sources[1] = g_unix_signal_add(SIGTERM, OnUnixSignal, this);

  // Storage: local storage and caches persist under storage_dir.
  if (!opt.storage_dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(opt.storage_dir + "/cache", ec);
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", opt.storage_dir.c_str(), "base-cache-directory",
        (opt.storage_dir + "/cache").c_str(), nullptr);
    context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
  } else {
    context = webkit_web_context_new_ephemeral();
  }
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  std::string scheme(kScheme);
  webkit_web_context_register_uri_scheme(
      context, scheme.c_str(),
      reinterpret_cast<WebKitURISchemeRequestCallback>(+[](WebKitURISchemeRequest* r, gpointer p) {
        OnSchemeRequest(r, static_cast<Impl*>(p));
      }),
      this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  if (automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(OnAutomationStarted), this);
  }

  // The bridge: the script that defines window.murmel, only in the app's own page, and the
  // message handler that answers its calls.
  content = webkit_user_content_manager_new();
  std::string allow = std::string(kScheme) + "://" + std::string(kAppHost) + "/*";
  const gchar* allow_list[] = {allow.c_str(), nullptr};
  std::string source(BridgeScript());
  WebKitUserScript* script = webkit_user_script_new(
      source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  g_signal_connect(content, (std::string("script-message-with-reply-received::") +
                             kMessageHandlerName).c_str(),
                   G_CALLBACK(OnMessage), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(
      content, kMessageHandlerName, nullptr);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, g_getenv("MURMEL_DEVTOOLS") != nullptr);
  webkit_settings_set_enable_write_console_messages_to_stdout(
      settings, automation || g_getenv("MURMEL_WEBVIEW_CONSOLE") != nullptr);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                      "user-content-manager", content, "settings", settings,
                                      "is-controlled-by-automation", automation ? TRUE : FALSE,
                                      nullptr));
  g_object_unref(settings);
  GdkRGBA bg{opt.background.r / 255.0, opt.background.g / 255.0, opt.background.b / 255.0,
             opt.background.a / 255.0};
  webkit_web_view_set_background_color(view, &bg);
  g_signal_connect(view, "decide-policy", G_CALLBACK(OnDecidePolicy), this);
  g_signal_connect(view, "create", G_CALLBACK(OnCreate), this);
  g_signal_connect(view, "close", G_CALLBACK(OnViewClose), this);
  g_signal_connect(view, "event", G_CALLBACK(OnViewEvent), this);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(OnWebProcessTerminated), this);

  window = gtk_application_window_new(app);
  GtkWindow* w = GTK_WINDOW(window);
  gtk_window_set_title(w, opt.title.c_str());
  gtk_window_set_default_size(w, opt.width, opt.height);
  GdkGeometry hints{};
  hints.min_width = opt.min_width;
  hints.min_height = opt.min_height;
  gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_decorated(w, opt.frameless ? FALSE : TRUE);
  GtkCssProvider* css = gtk_css_provider_new();
  std::string rule = "window { background-color: " + HexColour(opt.background) + "; }";
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  SetWindowIcon(w);
  g_signal_connect(window, "delete-event", G_CALLBACK(OnDelete), this);
  g_signal_connect(window, "window-state-event", G_CALLBACK(OnWindowState), this);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  webkit_web_view_load_uri(view, std::string(kStartUri).c_str());
  if (!opt.start_hidden) ShowNow();

  std::lock_guard lock(mu);
  if (opt.on_startup && !quitting) {
    startup_thread = std::thread([this] { opt.on_startup(*self); });
  }
}

void Host::Impl::OnSchemeRequest(WebKitURISchemeRequest* request, Impl* self) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const Asset* asset =
      uri && IsAppUri(uri) && path ? FindAsset(self->opt.assets, path) : nullptr;
  static const char kNotFound[] = "not found\n";
  GInputStream* stream;
  gint64 size;
  std::string mime;
  guint status;
  if (asset) {
    stream = g_memory_input_stream_new_from_data(asset->data, static_cast<gssize>(asset->size),
                                                 nullptr);
    size = static_cast<gint64>(asset->size);
    mime = MimeType(asset->path);
    status = 200;
  } else {
    stream = g_memory_input_stream_new_from_data(kNotFound, sizeof kNotFound - 1, nullptr);
    size = sizeof kNotFound - 1;
    mime = "text/plain; charset=utf-8";
    status = 404;
  }
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_status(response, status, status == 200 ? "OK" : "Not Found");
  std::string bare = mime.substr(0, mime.find(';'));
  webkit_uri_scheme_response_set_content_type(response, bare.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  soup_message_headers_append(headers, "Content-Length", std::to_string(size).c_str());
  soup_message_headers_append(headers, "Content-Security-Policy",
                              ContentSecurityPolicy().c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

gboolean Host::Impl::OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, Impl* self) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string target = uri ? uri : "";
  bool own = IsAppUri(target) || target == "about:blank";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && own) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Links to the web open in the user's browser; the window never leaves the app's page.
  if (target.rfind("https://", 0) == 0 || target.rfind("http://", 0) == 0) {
    gtk_show_uri_on_window(self->window ? GTK_WINDOW(self->window) : nullptr, target.c_str(),
                           GDK_CURRENT_TIME, nullptr);
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void Host::Impl::OnViewClose(WebKitWebView*, Impl* self) {
  // window.close() from the page hides like the close button; under WebDriver, closing the
  // browsing context ends the app (WebDriver's quit waits for that).
  if (self->automation) {
    // WebDriver waits for the browsing context to go away.
    if (self->window) {
      gtk_widget_destroy(self->window);
      self->window = nullptr;
      self->view = nullptr;
    }
    self->visible = false;
    self->self->Quit();
  } else {
    self->self->Hide();
  }
}

gboolean Host::Impl::OnDelete(GtkWidget*, GdkEvent*, Impl* self) {
  if (self->opt.hide_on_close) {
    self->HideNow();
  } else {
    self->self->Quit();
  }
  return TRUE;
}

gboolean Host::Impl::OnWindowState(GtkWidget*, GdkEventWindowState* e, Impl* self) {
  self->maximised = (e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  return FALSE;
}

namespace {

// The frameless window's resize borders: the edge under a point of the view, if any.
constexpr double kResizeBorder = 5;

std::optional<GdkWindowEdge> EdgeAt(GtkWidget* view, double x, double y) {
  double w = gtk_widget_get_allocated_width(view), h = gtk_widget_get_allocated_height(view);
  bool left = x < kResizeBorder, right = x >= w - kResizeBorder;
  bool top = y < kResizeBorder, bottom = y >= h - kResizeBorder;
  if (top && left) return GDK_WINDOW_EDGE_NORTH_WEST;
  if (top && right) return GDK_WINDOW_EDGE_NORTH_EAST;
  if (bottom && left) return GDK_WINDOW_EDGE_SOUTH_WEST;
  if (bottom && right) return GDK_WINDOW_EDGE_SOUTH_EAST;
  if (top) return GDK_WINDOW_EDGE_NORTH;
  if (bottom) return GDK_WINDOW_EDGE_SOUTH;
  if (left) return GDK_WINDOW_EDGE_WEST;
  if (right) return GDK_WINDOW_EDGE_EAST;
  return std::nullopt;
}

const char* EdgeCursor(GdkWindowEdge edge) {
  switch (edge) {
    case GDK_WINDOW_EDGE_NORTH_WEST: return "nw-resize";
    case GDK_WINDOW_EDGE_NORTH_EAST: return "ne-resize";
    case GDK_WINDOW_EDGE_SOUTH_WEST: return "sw-resize";
    case GDK_WINDOW_EDGE_SOUTH_EAST: return "se-resize";
    case GDK_WINDOW_EDGE_NORTH: return "n-resize";
    case GDK_WINDOW_EDGE_SOUTH: return "s-resize";
    case GDK_WINDOW_EDGE_WEST: return "w-resize";
    default: return "e-resize";
  }
}

}  // namespace

gboolean Host::Impl::OnViewEvent(GtkWidget* widget, GdkEvent* e, Impl* self) {
  // No pinch zoom: touchpad pinch gestures never reach the page.
  if (e->type == GDK_TOUCHPAD_PINCH) return TRUE;
  bool resizable = self->opt.frameless && self->window && !self->maximised;
  if (e->type == GDK_MOTION_NOTIFY && resizable) {
    auto edge = EdgeAt(widget, e->motion.x, e->motion.y);
    int code = edge ? static_cast<int>(*edge) : -1;
    if (code != self->cursor_edge) {
      self->cursor_edge = code;
      GdkCursor* cursor = edge ? gdk_cursor_new_from_name(gtk_widget_get_display(widget),
                                                          EdgeCursor(*edge))
                               : nullptr;
      gdk_window_set_cursor(e->motion.window, cursor);
      if (cursor) g_object_unref(cursor);
    }
    return edge ? TRUE : FALSE;
  }
  if (e->type == GDK_BUTTON_PRESS) {
    if (resizable && e->button.button == 1) {
      if (auto edge = EdgeAt(widget, e->button.x, e->button.y)) {
        gtk_window_begin_resize_drag(GTK_WINDOW(self->window), *edge,
                                     static_cast<gint>(e->button.button),
                                     static_cast<gint>(e->button.x_root),
                                     static_cast<gint>(e->button.y_root), e->button.time);
        return TRUE;
      }
    }
    if (self->last_press) gdk_event_free(self->last_press);
    self->last_press = gdk_event_copy(e);
  }
  return FALSE;
}

gboolean Host::Impl::OnWebProcessTerminated(WebKitWebView* view,
                                            WebKitWebProcessTerminationReason, Impl*) {
  std::fprintf(stderr, "murmel: the page's web process ended; reloading the page\n");
  webkit_web_view_load_uri(view, std::string(kStartUri).c_str());
  return FALSE;
}

void Host::Impl::OnAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session,
                                     Impl* self) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "murmel");
  webkit_application_info_set_version(info, 0, 1, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(OnCreateAutomationView), self);
}

gboolean Host::Impl::OnMessage(WebKitUserContentManager*, JSCValue* value,
                               WebKitScriptMessageReply* reply, Impl* self) {
  const char* uri = self->view ? webkit_web_view_get_uri(self->view) : nullptr;
  if (!uri || !IsAppUri(uri)) {
    webkit_script_message_reply_return_error_message(
        reply, "bridge calls are accepted only from the app's own page");
    return TRUE;
  }
  if (!jsc_value_is_string(value)) {
    webkit_script_message_reply_return_error_message(reply,
                                                     "malformed bridge message: not a text");
    return TRUE;
  }
  char* text = jsc_value_to_string(value);
  auto call = ParseCall(text ? std::string_view(text) : std::string_view());
  g_free(text);
  JSCContext* js = jsc_value_get_context(value);
  if (!call) {
    webkit_script_message_reply_return_error_message(reply, call.error().message().c_str());
    return TRUE;
  }
  if (call->method.rfind(kHostMethodPrefix, 0) == 0) {
    self->Reply(reply, js, self->HostMethod(*call));
    return TRUE;
  }
  webkit_script_message_reply_ref(reply);
  g_object_ref(js);
  bool posted = self->pool.Post([self, reply, js, c = std::move(*call)] {
    auto result = std::make_shared<Result<Json>>(Invoke(self->opt.methods, c));
    PostToMain([self, reply, js, result] {
      self->Reply(reply, js, *result);
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
  });
  if (!posted) {
    webkit_script_message_reply_return_error_message(reply, "murmel is shutting down");
    webkit_script_message_reply_unref(reply);
    g_object_unref(js);
  }
  return TRUE;
}

void Host::Impl::Reply(WebKitScriptMessageReply* reply, JSCContext* js,
                       const Result<Json>& result) {
  if (!result) {
    webkit_script_message_reply_return_error_message(reply, result.error().message().c_str());
    return;
  }
  std::string text = EncodeJson(*result);
  JSCValue* v = jsc_value_new_string(js, text.c_str());
  webkit_script_message_reply_return_value(reply, v);
  g_object_unref(v);
}

Result<Json> Host::Impl::HostMethod(const Call& call) {
  std::string_view op = std::string_view(call.method).substr(kHostMethodPrefix.size());
  if (op == "WindowShow") {
    ShowNow();
  } else if (op == "WindowHide") {
    HideNow();
  } else if (op == "WindowMinimise") {
    MinimiseNow();
  } else if (op == "WindowToggleMaximise") {
    ToggleMaximiseNow();
  } else if (op == "WindowIsMaximised") {
    return Json(maximised.load());
  } else if (op == "WindowStartDrag") {
    if (window && last_press && last_press->type == GDK_BUTTON_PRESS) {
      const GdkEventButton& b = last_press->button;
      gtk_window_begin_move_drag(GTK_WINDOW(window), static_cast<gint>(b.button),
                                 static_cast<gint>(b.x_root), static_cast<gint>(b.y_root),
                                 b.time);
    }
  } else {
    return Error::New("unknown method \"" + call.method + "\"");
  }
  return Json(nullptr);
}

}  // namespace murmel::host
