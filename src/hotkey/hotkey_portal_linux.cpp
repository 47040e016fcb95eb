// The hotkey in a Wayland session: the desktop's GlobalShortcuts portal. murmel cannot grab keys
// there; it asks the portal for one shortcut ("toggle-dictation") with the configured combination
// as the preferred trigger, and the desktop decides (the user may choose another key, now or
// later in the desktop's settings). Activated/Deactivated drive toggle and push-to-talk: the push
// poller reads "held" from them instead of the keyboard.
//
// Everything runs on the hotkey's loop thread, with a private bus connection whose signals are
// dispatched by that thread's own main context.
#include <X11/Xlib.h>
#include <gio/gio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "base/try.h"
#include "hotkey/hotkey_internal.h"
#include "hotkey/x11_keys.h"
#include "wayland/portal.h"

namespace murmel::hotkey::internal {

namespace {

namespace portal = wayland::portal;
using portal::FromGError;
using portal::Variant;
constexpr const char* kPortalName = portal::kName;
constexpr const char* kPortalPath = portal::kPath;
constexpr const char* kShortcuts = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* kShortcutId = "toggle-dictation";
// BindShortcuts may show the desktop's dialog: the user gets this long to answer it.
constexpr std::chrono::seconds kBindTimeout{120};
constexpr std::chrono::seconds kRequestTimeout{10};

// The desktop's "shortcuts" notation: modifiers CTRL, ALT, SHIFT, LOGO, then the key's keysym name.
}  // namespace

std::string PortalTrigger(const Combination& c) {
  std::string out;
  if (c.flags & kModControl) out += "CTRL+";
  if (c.flags & kModAlt) out += "ALT+";
  if (c.flags & kModShift) out += "SHIFT+";
  if (c.flags & kModWin) out += "LOGO+";
  auto syms = x11::KeysymsFor(c.code);
  const char* name = syms.empty() ? nullptr : XKeysymToString(syms.front());
  return out + (name ? name : "");
}

namespace {

class PortalLoop final : public Hotkey::Loop {
 public:
  ~PortalLoop() override {
    if (thread_.joinable()) {
      (void)Quit();
      thread_.join();
    }
    if (loop_) g_main_loop_unref(loop_);
    if (ctx_) g_main_context_unref(ctx_);
  }
  uint32_t ThreadID() const override { return tid_.load(); }
  Error Quit() override {
    std::lock_guard l(mu_);
    quit_ = true;
    if (ctx_) {
      GSource* s = g_idle_source_new();
      g_source_set_callback(
          s,
          [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
          },
          g_main_loop_ref(loop_),
          [](gpointer loop) { g_main_loop_unref(static_cast<GMainLoop*>(loop)); });
      g_source_attach(s, ctx_);
      g_source_unref(s);
    }
    return {};
  }
  void Join() override {
    if (thread_.joinable()) thread_.join();
  }
  std::string Trigger() const override {
    std::lock_guard l(mu_);
    return trigger_;
  }

  void Run(std::shared_ptr<LoopParams> p, std::promise<Error> registration);

  std::thread thread_;

 private:
  Result<Variant> Request(const char* method, GVariant* params_without_options,
                          std::chrono::seconds timeout);
  void OnSignal(const char* name, GVariant* params);
  void SetTrigger(GVariant* shortcuts);

  std::atomic<uint32_t> tid_{0};
  mutable std::mutex mu_;
  bool quit_ = false;            // guarded by mu_
  GMainContext* ctx_ = nullptr;  // guarded by mu_ (set once)
  GMainLoop* loop_ = nullptr;    // guarded by mu_ (set once)
  std::string trigger_;          // guarded by mu_

  // Loop thread only:
  GDBusConnection* conn_ = nullptr;
  std::string sender_;  // the unique name as the portal writes it in request paths
  std::string session_;
  int tokens_ = 0;
  bool registered_ = false;
  std::shared_ptr<LoopParams> p_;
  std::shared_ptr<std::atomic<bool>> held_ = std::make_shared<std::atomic<bool>>(false);
};

// Calls a GlobalShortcuts method whose answer comes as the Response signal of a request object.
// The options dictionary (with the handle token) is appended to the given arguments.
Result<Variant> PortalLoop::Request(const char* method, GVariant* args,
                                    std::chrono::seconds timeout) {
  portal::Request req;
  req.interface = kShortcuts;
  req.method = method;
  req.args = args;
  req.token = "murmel" + std::to_string(getpid()) + "_" + std::to_string(++tokens_);
  req.session_token = std::string_view(method) == "CreateSession";
  req.timeout = timeout;
  // The loop thread's own context is its default one: the Response is dispatched there.
  auto answer = TRY(portal::Call(conn_, ctx_, sender_, std::move(req)));
  if (answer.code == 1) {
    return Error::New(std::string(method) + ": the request was cancelled in the desktop's dialog");
  }
  if (answer.code != 0) return Error::New(std::string(method) + ": the desktop refused");
  return std::move(answer.results);
}

void PortalLoop::SetTrigger(GVariant* shortcuts) {
  GVariantIter it;
  g_variant_iter_init(&it, shortcuts);
  const gchar* id = nullptr;
  GVariant* props = nullptr;
  while (g_variant_iter_next(&it, "(&s@a{sv})", &id, &props)) {
    Variant owned(props);
    if (std::string_view(id) != kShortcutId) continue;
    const gchar* desc = nullptr;
    std::string trigger;
    if (g_variant_lookup(props, "trigger_description", "&s", &desc)) trigger = desc;
    {
      std::lock_guard l(mu_);
      if (trigger == trigger_) return;
      trigger_ = trigger;
    }
    if (registered_ && p_->on_trigger_changed) p_->on_trigger_changed(trigger);
    return;
  }
}

void PortalLoop::OnSignal(const char* name, GVariant* params) {
  // Every signal of the interface names its session first (an object path, which the bus's
  // arg0 matching does not cover).
  if (g_variant_n_children(params) == 0) return;
  Variant first(g_variant_get_child_value(params, 0));
  if (!g_variant_is_of_type(first.get(), G_VARIANT_TYPE_OBJECT_PATH) ||
      session_ != g_variant_get_string(first.get(), nullptr)) {
    return;
  }
  std::string_view n(name);
  if (n == "Activated") {
    held_->store(true);
    Deliver(*p_);
  } else if (n == "Deactivated") {
    held_->store(false);
  } else if (n == "ShortcutsChanged") {
    GVariant* shortcuts = nullptr;
    g_variant_get(params, "(&o@a(sa{sv}))", nullptr, &shortcuts);
    Variant owned(shortcuts);
    SetTrigger(shortcuts);
  }
}

void PortalLoop::Run(std::shared_ptr<LoopParams> p, std::promise<Error> registration) {
  tid_.store(static_cast<uint32_t>(syscall(SYS_gettid)));
  p_ = p;
  GMainContext* ctx = g_main_context_new();
  g_main_context_push_thread_default(ctx);
  {
    std::lock_guard l(mu_);
    ctx_ = ctx;
    loop_ = g_main_loop_new(ctx, FALSE);
  }
  auto finish = [&] {
    if (conn_) {
      (void)g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
      conn_ = nullptr;
    }
    p->stop.Fire();
    p->done.Fire();
    // Drain what is still queued, then let the context go.
    while (g_main_context_iteration(ctx, FALSE)) {
    }
    g_main_context_pop_thread_default(ctx);
  };
  auto fail = [&](const Error& cause) {
    registration.set_value(Error::Wrap("register hotkey " + Quote(p->combination), cause));
    finish();
  };

  GError* e = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &e);
  if (!address) return fail(Error::Wrap("session bus", FromGError(e)));
  conn_ = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &e);
  g_free(address);
  if (!conn_) return fail(Error::Wrap("session bus", FromGError(e)));
  sender_ = portal::SenderPath(conn_);

  // Is the portal there, with global shortcuts?
  GVariant* version = g_dbus_connection_call_sync(
      conn_, kPortalName, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kShortcuts, "version"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
      5000, nullptr, &e);
  if (!version) {
    if (e) g_error_free(e);
    return fail(Error::New(
        "this desktop offers no global shortcuts to applications; bind \"murmel --toggle\" to a "
        "key in the desktop's keyboard settings"));
  }
  g_variant_unref(version);

  auto created = Request("CreateSession", g_variant_new("()"), kRequestTimeout);
  if (!created) return fail(created.error());
  const gchar* session = nullptr;
  if (!g_variant_lookup(created->get(), "session_handle", "&s", &session) &&
      !g_variant_lookup(created->get(), "session_handle", "&o", &session)) {
    return fail(Error::New("CreateSession: the desktop gave no session"));
  }
  session_ = session;

  guint sub = g_dbus_connection_signal_subscribe(
      conn_, kPortalName, kShortcuts, nullptr, kPortalPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
         GVariant* params,
         gpointer self) { static_cast<PortalLoop*>(self)->OnSignal(name, params); },
      this, nullptr);

  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&props, "{sv}", "description",
                        g_variant_new_string("Start or stop dictation"));
  g_variant_builder_add(&props, "{sv}", "preferred_trigger",
                        g_variant_new_string(PortalTrigger(p->combo).c_str()));
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
  g_variant_builder_add(&list, "(s@a{sv})", kShortcutId, g_variant_builder_end(&props));
  auto bound =
      Request("BindShortcuts",
              g_variant_new("(o@a(sa{sv})s)", session_.c_str(), g_variant_builder_end(&list), ""),
              kBindTimeout);
  auto close_session = [&] {
    g_dbus_connection_signal_unsubscribe(conn_, sub);
    GVariant* r = g_dbus_connection_call_sync(
        conn_, kPortalName, session_.c_str(), "org.freedesktop.portal.Session", "Close", nullptr,
        nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (r) g_variant_unref(r);
  };
  if (!bound) {
    close_session();
    return fail(bound.error());
  }
  if (GVariant* shortcuts =
          g_variant_lookup_value(bound->get(), "shortcuts", G_VARIANT_TYPE("a(sa{sv})"))) {
    SetTrigger(shortcuts);
    g_variant_unref(shortcuts);
  }

  p->trigger->down = [held = held_](uint32_t) { return held->load(); };
  bool quit_early;
  {
    std::lock_guard l(mu_);
    quit_early = quit_;
  }
  registered_ = true;
  registration.set_value(Error());
  if (!quit_early) g_main_loop_run(loop_);
  held_->store(false);
  close_session();
  finish();
}

}  // namespace

Result<std::unique_ptr<Hotkey::Loop>> StartPortalLoop(std::shared_ptr<LoopParams> params) {
  auto loop = std::make_unique<PortalLoop>();
  std::promise<Error> registration;
  auto outcome = registration.get_future();
  PortalLoop* raw = loop.get();
  loop->thread_ = std::thread(
      [raw, params, r = std::move(registration)]() mutable { raw->Run(params, std::move(r)); });
  Error err = outcome.get();
  if (err) {
    loop->Join();
    return err;
  }
  return std::unique_ptr<Hotkey::Loop>(std::move(loop));
}

}  // namespace murmel::hotkey::internal
