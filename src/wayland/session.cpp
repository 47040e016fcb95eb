/*
 * Holds the session rule and the logged names, without looking at the environment or the toolkit.
 */
#include "wayland/session.h"

namespace murmel::wayland {

std::string_view Name(Session s) { return s == Session::kWayland ? "wayland" : "x11"; }

Session Decide(bool wayland_display_named, bool toolkit_on_wayland) {
  return wayland_display_named && toolkit_on_wayland ? Session::kWayland : Session::kX11;
}

}  // namespace murmel::wayland
