// The desktop session murmel runs in, and so which desktop backends it uses: X11 (an X server,
// also XWayland when the toolkit was started on it) or Wayland (the toolkit talks to a Wayland
// compositor; global key grabs, clipboard writes without focus and synthetic keys then need the
// compositor's or the desktop portal's help).
#pragma once

#include <string_view>

namespace murmel::wayland {

enum class Session { kX11, kWayland };

// "x11" or "wayland", as logged.
std::string_view Name(Session s);

// The rule: a Wayland session when a Wayland display is named and the toolkit runs on its
// Wayland backend; X11 in every other case.
Session Decide(bool wayland_display_named, bool toolkit_on_wayland);

// This process's session: decided on the first call and kept. Call it once the toolkit is up
// (the application does at start-up); before that, the toolkit's backend is judged by
// GDK_BACKEND, as GTK itself would choose it.
Session Current();

}  // namespace murmel::wayland
