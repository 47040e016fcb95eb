// X11 side of auto-paste: the focus window's process through _NET_WM_PID, key state through
// XQueryKeymap, keys through XTEST. Window properties are read with XCB requests on the Xlib
// connection, so a window that vanishes meanwhile gives an error reply instead of reaching the
// process-wide Xlib error handler.
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "autopaste/autopaste_internal.h"
#include "base/text.h"
#include "wayland/session.h"

namespace murmel::autopaste::internal {

namespace {

// The keysyms of the virtual keys a paste touches, the one pressed first.
std::vector<KeySym> KeysymsFor(uint16_t vk) {
  switch (vk) {
    case kVkShift: return {XK_Shift_L, XK_Shift_R};
    case kVkControl: return {XK_Control_L, XK_Control_R};
    case kVkMenu: return {XK_Alt_L, XK_Alt_R, XK_Meta_L, XK_Meta_R};
    case kVkLWin: return {XK_Super_L};
    case kVkRWin: return {XK_Super_R};
    case kVkV: return {XK_v};
    default: return {};
  }
}

class XBackend final : public Backend {
 public:
  explicit XBackend(Display* d) : d_(d), c_(XGetXCBConnection(d)) {}
  ~XBackend() override { XCloseDisplay(d_); }

  std::optional<int64_t> ForegroundProcess() override {
    xcb_window_t focus = 0;
    if (auto* r = xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)) {
      focus = r->focus;
      free(r);
    }
    const xcb_window_t root = static_cast<xcb_window_t>(DefaultRootWindow(d_));
    // 0 is None, 1 is PointerRoot: no window of its own holds the focus.
    if (focus > 1 && focus != root) {
      if (auto pid = PidAtOrAbove(focus, root)) return pid;
    }
    if (xcb_window_t active = ActiveWindow(root); active && active != focus) {
      return PidAtOrAbove(active, root);
    }
    return std::nullopt;
  }

  int64_t CurrentProcess() override { return getpid(); }

  bool KeyHeld(uint16_t vk) override {
    char keys[32];
    XQueryKeymap(d_, keys);
    for (KeySym sym : KeysymsFor(vk)) {
      if (KeyCode kc = XKeysymToKeycode(d_, sym); kc && Down(keys, kc)) return true;
    }
    return false;
  }

  Sent SendInput(const std::vector<KeyboardInput>& records) override {
    int event_base, error_base, major, minor;
    if (!XTestQueryExtension(d_, &event_base, &error_base, &major, &minor)) {
      return {0, Error::New("the X server has no XTEST extension")};
    }
    // Every key code is found before anything is sent, so a missing key sends nothing.
    char keys[32];
    XQueryKeymap(d_, keys);
    std::vector<std::vector<KeyCode>> codes;
    for (const auto& r : records) {
      std::vector<KeyCode> kcs;
      for (KeySym sym : KeysymsFor(r.virtual_key)) {
        KeyCode kc = XKeysymToKeycode(d_, sym);
        if (!kc) continue;
        // A press uses the first key found; a release frees every key of that kind held now.
        if (!r.up() || Down(keys, kc)) kcs.push_back(kc);
        if (!r.up()) break;
      }
      if (kcs.empty() && r.up()) {
        if (KeyCode kc = FirstKeycode(r.virtual_key)) kcs.push_back(kc);
      }
      if (kcs.empty()) {
        return {0, Error::New("no key on the keyboard for virtual key " +
                              std::to_string(r.virtual_key))};
      }
      codes.push_back(std::move(kcs));
    }
    size_t sent = 0;
    for (size_t i = 0; i < records.size(); i++) {
      for (KeyCode kc : codes[i]) {
        if (!XTestFakeKeyEvent(d_, kc, records[i].up() ? False : True, CurrentTime)) {
          XSync(d_, False);
          return {sent, Error::New("the X server refused a key event")};
        }
      }
      sent++;
    }
    XSync(d_, False);
    return {sent, Error()};
  }

  std::string_view SenderName() const override { return "XTest"; }

 private:
  static bool Down(const char* keys, KeyCode kc) { return keys[kc / 8] & (1 << (kc % 8)); }

  KeyCode FirstKeycode(uint16_t vk) {
    for (KeySym sym : KeysymsFor(vk)) {
      if (KeyCode kc = XKeysymToKeycode(d_, sym)) return kc;
    }
    return 0;
  }

  xcb_atom_t Atom(const char* name) {
    xcb_atom_t atom = 0;
    auto cookie = xcb_intern_atom(c_, 1, static_cast<uint16_t>(std::strlen(name)), name);
    if (auto* r = xcb_intern_atom_reply(c_, cookie, nullptr)) {
      atom = r->atom;
      free(r);
    }
    return atom;
  }

  // The first 32-bit value of a property, if the window has it with that type.
  std::optional<uint32_t> Cardinal(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type) {
    if (!prop) return std::nullopt;
    auto cookie = xcb_get_property(c_, 0, w, prop, type, 0, 1);
    xcb_generic_error_t* err = nullptr;
    auto* r = xcb_get_property_reply(c_, cookie, &err);
    free(err);
    if (!r) return std::nullopt;
    std::optional<uint32_t> v;
    if (r->type == type && r->format == 32 && xcb_get_property_value_length(r) >= 4) {
      v = *static_cast<uint32_t*>(xcb_get_property_value(r));
    }
    free(r);
    return v;
  }

  xcb_window_t ActiveWindow(xcb_window_t root) {
    return Cardinal(root, Atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW).value_or(0);
  }

  // _NET_WM_PID of w or of its nearest ancestor below the root.
  std::optional<int64_t> PidAtOrAbove(xcb_window_t w, xcb_window_t root) {
    const xcb_atom_t pid_atom = Atom("_NET_WM_PID");
    for (int depth = 0; w && w != root && depth < 64; depth++) {
      if (auto pid = Cardinal(w, pid_atom, XCB_ATOM_CARDINAL)) return static_cast<int64_t>(*pid);
      xcb_generic_error_t* err = nullptr;
      auto* tree = xcb_query_tree_reply(c_, xcb_query_tree(c_, w), &err);
      free(err);
      if (!tree) return std::nullopt;  // the window went away meanwhile
      w = tree->parent;
      free(tree);
    }
    return std::nullopt;
  }

  Display* d_;
  xcb_connection_t* c_;
};

}  // namespace

Result<std::unique_ptr<Backend>> OpenBackend() {
  if (wayland::Current() == wayland::Session::kWayland) return OpenWaylandBackend();
  static std::once_flag once;
  std::call_once(once, [] { XInitThreads(); });
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    const char* name = std::getenv("DISPLAY");
    return Error::New("cannot open X display " + Quote(name ? name : ""));
  }
  return std::unique_ptr<Backend>(new XBackend(d));
}

}  // namespace murmel::autopaste::internal

namespace murmel::autopaste {

std::string Method() {
  if (wayland::Current() == wayland::Session::kWayland) {
    return std::string(internal::WaylandMethod());
  }
  return "xtest";
}

}  // namespace murmel::autopaste
