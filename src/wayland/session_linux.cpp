#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <cstdlib>
#include <string_view>

#include "wayland/session.h"

namespace murmel::wayland {

namespace {

bool Named(const char* var) {
  const char* v = std::getenv(var);
  return v && *v;
}

bool ToolkitOnWayland() {
#ifdef GDK_WINDOWING_WAYLAND
  if (GdkDisplay* d = gdk_display_get_default()) return GDK_IS_WAYLAND_DISPLAY(d);
  // Not opened yet: GTK tries the backends GDK_BACKEND lists, in order (Wayland first when unset).
  const char* backend = std::getenv("GDK_BACKEND");
  if (!backend || !*backend || std::string_view(backend) == "*") return true;
  return std::string_view(backend).starts_with("wayland");
#else
  return false;
#endif
}

}  // namespace

Session Current() {
  static const Session session =
      Decide(Named("WAYLAND_DISPLAY") || Named("WAYLAND_SOCKET"), ToolkitOnWayland());
  return session;
}

}  // namespace murmel::wayland
