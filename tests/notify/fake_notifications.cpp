#include "notify/fake_notifications.h"

#include <gtest/gtest.h>

namespace murmel::notify::testing {
namespace {

constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)";

}  // namespace

FakeNotifications::FakeNotifications(const std::string& bus_address, Options opts)
    : opts_(std::move(opts)) {
  thread_ = std::thread([this, bus_address] { Run(bus_address); });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return started_; });
  if (!ok_) ADD_FAILURE() << "fake notification server did not start";
}

FakeNotifications::~FakeNotifications() {
  if (loop_) {
    g_main_context_invoke(
        ctx_,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
  }
  thread_.join();
}

void FakeNotifications::Run(const std::string& address) {
  ctx_ = g_main_context_new();
  g_main_context_push_thread_default(ctx_);
  GError* err = nullptr;
  GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  guint reg = 0;
  bool owned = false;
  if (conn) {
    static const GDBusInterfaceVTable vtable{&FakeNotifications::OnCall, nullptr, nullptr, {}};
    reg = g_dbus_connection_register_object(conn, "/org/freedesktop/Notifications",
                                            node->interfaces[0], &vtable, this, nullptr, &err);
    GVariant* r = g_dbus_connection_call_sync(
        conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    if (r) {
      guint32 code = 0;
      g_variant_get(r, "(u)", &code);
      owned = code == 1;  // primary owner
      g_variant_unref(r);
    }
  }
  if (err) {
    ADD_FAILURE() << "fake notification server: " << err->message;
    g_error_free(err);
  }
  if (conn && reg && owned) loop_ = g_main_loop_new(ctx_, FALSE);
  {
    std::lock_guard lock(mu_);
    ok_ = loop_ != nullptr;
    started_ = true;
  }
  cv_.notify_all();
  if (loop_) {
    g_main_loop_run(loop_);
    g_main_loop_unref(loop_);
  }
  if (reg) g_dbus_connection_unregister_object(conn, reg);
  if (conn) {
    g_dbus_connection_close_sync(conn, nullptr, nullptr);
    g_object_unref(conn);
  }
  g_dbus_node_info_unref(node);
  g_main_context_pop_thread_default(ctx_);
  // Let pending idle callbacks of the closed connection run before the context goes.
  while (g_main_context_iteration(ctx_, FALSE)) {
  }
  g_main_context_unref(ctx_);
}

void FakeNotifications::OnCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                               const gchar* method, GVariant* params, GDBusMethodInvocation* inv,
                               gpointer user) {
  auto* self = static_cast<FakeNotifications*>(user);
  std::string m = method;
  if (m == "GetCapabilities") {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    for (const auto& c : self->opts_.capabilities) g_variant_builder_add(&b, "s", c.c_str());
    g_dbus_method_invocation_return_value(inv, g_variant_new("(as)", &b));
  } else if (m == "GetServerInformation") {
    g_dbus_method_invocation_return_value(
        inv, g_variant_new("(ssss)", "fake-notifications", "murmel tests", "1.0", "1.2"));
  } else if (m == "CloseNotification") {
    g_dbus_method_invocation_return_value(inv, nullptr);
  } else if (m == "Notify") {
    std::unique_lock lock(self->mu_);
    int call = ++self->calls_;
    if (self->opts_.fail_notify < 0 || call <= self->opts_.fail_notify) {
      lock.unlock();
      g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.Failed",
                                                 "fake server refuses notifications");
      return;
    }
    Received r;
    const gchar *app, *icon, *summary, *body;
    GVariantIter *actions, *hints;
    g_variant_get(params, "(&su&s&s&sasa{sv}i)", &app, &r.replaces_id, &icon, &summary, &body,
                  &actions, &hints, &r.expire_timeout);
    r.app_name = app;
    r.app_icon = icon;
    r.summary = summary;
    r.body = body;
    const gchar* a;
    while (g_variant_iter_next(actions, "&s", &a)) r.actions.emplace_back(a);
    const gchar* key;
    GVariant* value;
    while (g_variant_iter_next(hints, "{&sv}", &key, &value)) {
      gchar* text = g_variant_print(value, FALSE);
      r.hints[key] = text;
      g_free(text);
      g_variant_unref(value);
    }
    g_variant_iter_free(actions);
    g_variant_iter_free(hints);
    self->received_.push_back(std::move(r));
    uint32_t id = static_cast<uint32_t>(self->received_.size());
    lock.unlock();
    self->cv_.notify_all();
    g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", id));
  } else {
    g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod",
                                               method);
  }
}

std::vector<Received> FakeNotifications::received() {
  std::lock_guard lock(mu_);
  return received_;
}

int FakeNotifications::notify_calls() {
  std::lock_guard lock(mu_);
  return calls_;
}

bool FakeNotifications::WaitFor(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return received_.size() >= n; });
}

}  // namespace murmel::notify::testing
