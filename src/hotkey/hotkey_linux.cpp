// X11 loop of a registered hotkey.
//
// The combination is grabbed on the root window (passive key grabs, also with Caps Lock and
// Num Lock on), never by selecting key events: without a window manager the root window holds
// the focus and would see every key typed. Grabs go through checked XCB requests on the Xlib
// connection, so a combination another client holds (BadAccess) is reported to this request
// alone, without touching the process-wide Xlib error handler that GTK also uses. Held keys do
// not repeat events: detectable auto-repeat turns the server's repeats into presses without
// releases, and a press of a key already down is ignored.
#include <X11/XKBlib.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "hotkey/hotkey_internal.h"
#include "hotkey/x11_keys.h"
#include "wayland/session.h"

namespace murmel::hotkey::internal {

namespace {

void EnsureXThreads() {
  static std::once_flag once;
  std::call_once(once, [] { XInitThreads(); });
}

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

Error OpenDisplay(DisplayPtr& out) {
  out.reset(XOpenDisplay(nullptr));
  if (out) return {};
  const char* name = std::getenv("DISPLAY");
  return Error::New("cannot open X display " + Quote(name ? name : ""));
}

KeyCode KeycodeFor(Display* d, uint32_t code) {
  for (unsigned long sym : x11::KeysymsFor(code)) {
    if (KeyCode kc = XKeysymToKeycode(d, sym)) return kc;
  }
  return 0;
}

// The modifier bit whose keys include one of syms, else fallback.
unsigned ModifierMask(Display* d, XModifierKeymap* map, std::initializer_list<KeySym> syms,
                      unsigned fallback) {
  if (!map) return fallback;
  for (KeySym sym : syms) {
    KeyCode kc = XKeysymToKeycode(d, sym);
    if (!kc) continue;
    for (int mod = 0; mod < 8; mod++) {
      for (int k = 0; k < map->max_keypermod; k++) {
        if (map->modifiermap[mod * map->max_keypermod + k] == kc) return 1u << mod;
      }
    }
  }
  return fallback;
}

// Key state through a connection of its own, used by the push poller.
class KeyState {
 public:
  explicit KeyState(DisplayPtr d) : d_(std::move(d)) {}
  bool Down(uint32_t code) {
    char keys[32] = {};
    XQueryKeymap(d_.get(), keys);
    for (unsigned long sym : x11::KeysymsFor(code)) {
      KeyCode kc = XKeysymToKeycode(d_.get(), sym);
      if (kc && (keys[kc / 8] & (1 << (kc % 8)))) return true;
    }
    return false;
  }

 private:
  DisplayPtr d_;
};

class XLoop final : public Hotkey::Loop {
 public:
  XLoop() : efd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~XLoop() override {
    if (thread_.joinable()) {
      (void)Quit();
      thread_.join();
    }
    if (efd_ >= 0) close(efd_);
  }
  uint32_t ThreadID() const override { return tid_.load(); }
  Error Quit() override {
    uint64_t one = 1;
    if (write(efd_, &one, sizeof one) != static_cast<ssize_t>(sizeof one)) {
      return Error::FromErrno("wake the hotkey loop", errno);
    }
    return {};
  }
  void Join() override {
    if (thread_.joinable()) thread_.join();
  }

  int efd_;
  std::atomic<uint32_t> tid_{0};
  std::thread thread_;
};

struct Grab {
  Display* d;
  Window root;
  KeyCode keycode;
  std::vector<unsigned> masks;  // the combination's modifiers with each lock variant
};

// Takes every variant of the grab; on any refusal releases what was taken and says why.
Error TakeGrab(const Grab& g) {
  xcb_connection_t* c = XGetXCBConnection(g.d);
  std::vector<xcb_void_cookie_t> cookies;
  for (unsigned m : g.masks) {
    cookies.push_back(xcb_grab_key_checked(c, 0, static_cast<xcb_window_t>(g.root),
                                           static_cast<uint16_t>(m), g.keycode, XCB_GRAB_MODE_ASYNC,
                                           XCB_GRAB_MODE_ASYNC));
  }
  Error err;
  for (auto cookie : cookies) {
    xcb_generic_error_t* e = xcb_request_check(c, cookie);
    if (!e) continue;
    if (!err) {
      err =
          e->error_code == XCB_ACCESS
              ? Error::New("the key combination is already in use by another program")
              : Error::New("X error " + std::to_string(e->error_code) + " while grabbing the key");
    }
    free(e);
  }
  if (err) {
    for (unsigned m : g.masks) XUngrabKey(g.d, g.keycode, m, g.root);
    XSync(g.d, False);
  }
  return err;
}

void ReleaseGrab(const Grab& g) {
  for (unsigned m : g.masks) XUngrabKey(g.d, g.keycode, m, g.root);
  XSync(g.d, False);
}

// Registers the grab; on success fills g and the key-state reader.
Error Setup(Display* d, const LoopParams& p, Grab& g) {
  g.d = d;
  g.root = DefaultRootWindow(d);
  g.keycode = KeycodeFor(d, p.combo.code);
  if (!g.keycode) return Error::New("the keyboard has no key for this combination");

  XModifierKeymap* map = XGetModifierMapping(d);
  unsigned mods = 0;
  if (p.combo.flags & kModControl) mods |= ControlMask;
  if (p.combo.flags & kModShift) mods |= ShiftMask;
  if (p.combo.flags & kModAlt)
    mods |= ModifierMask(d, map, {XK_Alt_L, XK_Alt_R, XK_Meta_L}, Mod1Mask);
  if (p.combo.flags & kModWin) mods |= ModifierMask(d, map, {XK_Super_L, XK_Super_R}, Mod4Mask);
  unsigned num_lock = ModifierMask(d, map, {XK_Num_Lock}, Mod2Mask);
  if (map) XFreeModifiermap(map);

  for (unsigned lock : {0u, static_cast<unsigned>(LockMask), num_lock,
                        static_cast<unsigned>(LockMask) | num_lock}) {
    unsigned m = mods | lock;
    if (std::find(g.masks.begin(), g.masks.end(), m) == g.masks.end()) g.masks.push_back(m);
  }
  return TakeGrab(g);
}

void Run(XLoop* self, std::shared_ptr<LoopParams> p, std::promise<Error> registration) {
  self->tid_.store(static_cast<uint32_t>(syscall(SYS_gettid)));
  auto fail = [&](const Error& cause) {
    registration.set_value(Error::Wrap("register hotkey " + Quote(p->combination), cause));
    p->stop.Fire();
    p->done.Fire();
  };

  DisplayPtr d, state_d;
  if (Error e = OpenDisplay(d)) return fail(e);
  if (Error e = OpenDisplay(state_d)) return fail(e);

  Bool detectable = False;
  XkbSetDetectableAutoRepeat(d.get(), True, &detectable);
  Grab g;
  if (Error e = Setup(d.get(), *p, g)) return fail(e);
  auto keys = std::make_shared<KeyState>(std::move(state_d));
  p->trigger->down = [keys](uint32_t code) { return keys->Down(code); };
  registration.set_value(Error());

  bool held = false;
  const int xfd = ConnectionNumber(d.get());
  for (;;) {
    while (XPending(d.get()) > 0) {
      XEvent ev;
      XNextEvent(d.get(), &ev);
      if (ev.type == MappingNotify) {
        XRefreshKeyboardMapping(&ev.xmapping);
        continue;
      }
      if ((ev.type != KeyPress && ev.type != KeyRelease) || ev.xkey.keycode != g.keycode) continue;
      if (ev.type == KeyPress) {
        if (held) continue;  // auto-repeat of a held key
        held = true;
        Deliver(*p);
        continue;
      }
      // Without detectable auto-repeat a repeat is a release and a press with the same time.
      if (!detectable && XEventsQueued(d.get(), QueuedAfterReading) > 0) {
        XEvent next;
        XPeekEvent(d.get(), &next);
        if (next.type == KeyPress && next.xkey.keycode == ev.xkey.keycode &&
            next.xkey.time == ev.xkey.time) {
          XNextEvent(d.get(), &next);
          continue;
        }
      }
      held = false;
    }
    pollfd fds[2] = {{xfd, POLLIN, 0}, {self->efd_, POLLIN, 0}};
    int r = poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || fds[1].revents) break;
  }
  ReleaseGrab(g);
  p->stop.Fire();
  p->done.Fire();
}

}  // namespace

Result<std::unique_ptr<Hotkey::Loop>> StartLoop(std::shared_ptr<LoopParams> params) {
  if (wayland::Current() == wayland::Session::kWayland) return StartPortalLoop(std::move(params));
  EnsureXThreads();
  auto loop = std::make_unique<XLoop>();
  if (loop->efd_ < 0) {
    return Error::Wrap("register hotkey " + Quote(params->combination),
                       Error::FromErrno("eventfd", errno));
  }
  std::promise<Error> registration;
  auto outcome = registration.get_future();
  XLoop* raw = loop.get();
  loop->thread_ = std::thread(Run, raw, params, std::move(registration));
  Error err = outcome.get();
  if (err) {
    loop->Join();
    return err;
  }
  return std::unique_ptr<Hotkey::Loop>(std::move(loop));
}

}  // namespace murmel::hotkey::internal
