/*
 * Makes an asynchronous portal request look like a plain call: it subscribes to the Response
 * signal, calls the method, then runs the main context until the signal or a timer sets a flag in
 * a Wait on the stack. The subscription comes first because the answer may follow the call at
 * once, so the request's path is worked out beforehand from the sender name and the token. Both
 * callbacks point into that Wait and are removed before it goes out of scope.
 */
#include "wayland/portal.h"

namespace murmel::wayland::portal {

Error FromGError(GError* e) {
  Error err = Error::New(e ? e->message : "unknown error");
  if (e) g_error_free(e);
  return err;
}

std::string SenderPath(GDBusConnection* conn) {
  std::string unique = g_dbus_connection_get_unique_name(conn);
  std::string out;
  for (char c : unique.substr(unique.starts_with(':') ? 1 : 0)) out += c == '.' ? '_' : c;
  return out;
}

namespace {

struct Wait {
  bool done = false;
  bool timed_out = false;
  Answer answer;
};

}  // namespace

Result<Answer> Call(GDBusConnection* conn, GMainContext* ctx, const std::string& sender,
                    Request req) {
  const std::string path = std::string(kPath) + "/request/" + sender + "/" + req.token;
  Wait wait;
  guint sub = g_dbus_connection_signal_subscribe(
      conn, kName, "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
         gpointer data) {
        auto* w = static_cast<Wait*>(data);
        GVariant* results = nullptr;
        g_variant_get(params, "(u@a{sv})", &w->answer.code, &results);
        // The "@a{sv}" format hands out a full reference, which the Variant takes over.
        w->answer.results.reset(results);
        w->done = true;
      },
      &wait, nullptr);

  // (args..., options): the tuple rebuilt with the options dictionary at its end.
  GVariantBuilder opts;
  g_variant_builder_init(&opts, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&opts, "{sv}", "handle_token", g_variant_new_string(req.token.c_str()));
  if (req.session_token) {
    g_variant_builder_add(&opts, "{sv}", "session_handle_token",
                          g_variant_new_string(req.token.c_str()));
  }
  if (req.add_options) req.add_options(&opts);
  GVariantBuilder tuple;
  g_variant_builder_init(&tuple, G_VARIANT_TYPE_TUPLE);
  Variant owned_args(g_variant_ref_sink(req.args));
  for (gsize i = 0; i < g_variant_n_children(req.args); i++) {
    g_variant_builder_add_value(&tuple, g_variant_get_child_value(req.args, i));
  }
  g_variant_builder_add_value(&tuple, g_variant_builder_end(&opts));

  GError* e = nullptr;
  // The reply carries only the request's object path; the desktop's decision comes later as the
  // signal. The 10,000 ms limit this call alone, not the wait for the user.
  GVariant* reply = g_dbus_connection_call_sync(
      conn, kName, kPath, req.interface, req.method, g_variant_builder_end(&tuple),
      G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &e);
  if (!reply) {
    g_dbus_connection_signal_unsubscribe(conn, sub);
    return Error::Wrap(req.method, FromGError(e));
  }
  g_variant_unref(reply);

  GSource* timer = g_timeout_source_new_seconds(static_cast<guint>(req.timeout.count()));
  g_source_set_callback(
      timer,
      [](gpointer data) -> gboolean {
        static_cast<Wait*>(data)->timed_out = true;
        return G_SOURCE_REMOVE;
      },
      &wait, nullptr);
  // On ctx the timer also wakes the blocking iteration below when no signal comes.
  g_source_attach(timer, ctx);
  while (!wait.done && !wait.timed_out) g_main_context_iteration(ctx, TRUE);
  g_source_destroy(timer);
  g_source_unref(timer);
  g_dbus_connection_signal_unsubscribe(conn, sub);
  // Testing done rather than timed_out lets an answer win that arrived in the same iteration as
  // the timeout.
  if (!wait.done) return Error::New(std::string(req.method) + ": the desktop did not answer");
  return std::move(wait.answer);
}

}  // namespace murmel::wayland::portal
