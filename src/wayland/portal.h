// Requests to the desktop's portals (xdg-desktop-portal) on a bus connection of the caller's:
// the handle token, the subscription to the request object's Response, the wait for it and the
// options dictionary that ends every request's arguments. Shared by the portal paths of autopaste
// (RemoteDesktop) and hotkey (GlobalShortcuts). Linux only.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/result.h"

namespace murmel::wayland::portal {

inline constexpr const char* kName = "org.freedesktop.portal.Desktop";
inline constexpr const char* kPath = "/org/freedesktop/portal/desktop";

struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// The error a GError describes (freed here); "unknown error" without one.
Error FromGError(GError* e);

// The connection's unique name as the portal writes it in request paths (":1.42" -> "1_42").
std::string SenderPath(GDBusConnection* conn);

// The desktop's answer to a request: its Response code (0 granted, 1 cancelled by the user,
// anything else refused) and the results dictionary (a{sv}).
struct Answer {
  uint32_t code = 2;
  Variant results;
};

struct Request {
  const char* interface = nullptr;  // e.g. "org.freedesktop.portal.RemoteDesktop"
  const char* method = nullptr;
  // The method's arguments without the options dictionary (a tuple; a floating reference is
  // taken over).
  GVariant* args = nullptr;
  // Unique among this connection's requests; names the request object.
  std::string token;
  // Also ask for a session with the same token (CreateSession).
  bool session_token = false;
  // Adds method-specific entries to the options dictionary.
  std::function<void(GVariantBuilder*)> add_options;
  // How long the desktop may take to answer (its dialog may be waiting for the user).
  std::chrono::seconds timeout{10};
};

// Calls the request's method on the portal and waits for its Response. The Response is
// dispatched by ctx, which must be the calling thread's default main context. Errors: the call
// failed ("<method>: <cause>"), or no answer within the timeout ("<method>: the desktop did not
// answer"); a refusal is an Answer whose code says so.
Result<Answer> Call(GDBusConnection* conn, GMainContext* ctx, const std::string& sender,
                    Request req);

}  // namespace murmel::wayland::portal
