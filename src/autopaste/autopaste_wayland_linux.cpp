// Auto-paste in a Wayland session. Clients cannot send keys to each other's windows, nor learn
// which window has the focus, so:
//
// - the keys go through the compositor's virtual-keyboard protocol where it offers it (wlroots
//   desktops): a keyboard of murmel's own with a US keymap of its own, so Ctrl+V is Ctrl+V
//   whatever the user's layout;
// - elsewhere there is no way to paste, and the paste is refused with ErrPasteUnavailable();
// - "the foreground window is murmel's" is whether one of this process's own GTK windows is the
//   active one (asked on the GTK main loop); the user's held modifiers cannot be seen and are not
//   in the way: the compositor applies the modifier state of the keyboard that sends the keys.
#include <gtk/gtk.h>
#include <linux/input-event-codes.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>

#include "autopaste/autopaste.h"
#include "autopaste/autopaste_internal.h"
#include "wayland/client.h"
#include "wayland/virtual-keyboard-unstable-v1-client.h"

namespace murmel::autopaste::internal {

namespace {

// Waits this long for the GTK main loop to say whether one of our windows is active.
constexpr std::chrono::milliseconds kActiveQueryTimeout{1000};

bool OwnWindowActive() {
  struct Query {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool active = false;
  };
  auto q = std::make_shared<Query>();
  auto check = [](gpointer data) -> gboolean {
    auto& q = **static_cast<std::shared_ptr<Query>*>(data);
    bool active = false;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
      if (gtk_window_is_active(GTK_WINDOW(l->data))) active = true;
    }
    g_list_free(all);
    std::lock_guard lock(q.mu);
    q.active = active;
    q.done = true;
    q.cv.notify_all();
    return G_SOURCE_REMOVE;
  };
  if (!gdk_display_get_default()) return false;  // no GTK here: no window of ours
  GMainContext* ctx = g_main_context_default();
  if (g_main_context_is_owner(ctx)) {
    auto holder = std::make_shared<Query>();
    auto* p = new std::shared_ptr<Query>(holder);
    check(p);
    delete p;
    return holder->active;
  }
  GSource* src = g_idle_source_new();
  g_source_set_callback(src, check, new std::shared_ptr<Query>(q),
                        [](gpointer p) { delete static_cast<std::shared_ptr<Query>*>(p); });
  g_source_attach(src, ctx);
  g_source_unref(src);
  std::unique_lock lock(q->mu);
  q->cv.wait_for(lock, kActiveQueryTimeout, [&] { return q->done; });
  return q->active;
}

uint32_t EvdevCode(uint16_t vk) {
  switch (vk) {
    case kVkShift: return KEY_LEFTSHIFT;
    case kVkControl: return KEY_LEFTCTRL;
    case kVkMenu: return KEY_LEFTALT;
    case kVkLWin: return KEY_LEFTMETA;
    case kVkRWin: return KEY_RIGHTMETA;
    case kVkV: return KEY_V;
    default: return 0;
  }
}

struct KeymapDeleter {
  void operator()(xkb_keymap* k) const { xkb_keymap_unref(k); }
};
struct ContextDeleter {
  void operator()(xkb_context* c) const { xkb_context_unref(c); }
};

class VirtualKeyboardBackend final : public Backend {
 public:
  explicit VirtualKeyboardBackend(std::unique_ptr<wayland::Connection> c) : conn_(std::move(c)) {}

  std::optional<int64_t> ForegroundProcess() override {
    if (OwnWindowActive()) return CurrentProcess();
    return std::nullopt;
  }
  int64_t CurrentProcess() override { return getpid(); }
  bool KeyHeld(uint16_t) override { return false; }
  std::string_view SenderName() const override { return "virtual keyboard"; }

  Sent SendInput(const std::vector<KeyboardInput>& records) override {
    std::unique_ptr<xkb_context, ContextDeleter> ctx(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
    if (!ctx) return {0, Error::New("no keymap support (xkbcommon)")};
    xkb_rule_names names{"evdev", "pc105", "us", "", ""};
    std::unique_ptr<xkb_keymap, KeymapDeleter> km(
        xkb_keymap_new_from_names(ctx.get(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS));
    if (!km) return {0, Error::New("cannot build the US keymap")};
    char* text = xkb_keymap_get_as_string(km.get(), XKB_KEYMAP_FORMAT_TEXT_V1);
    if (!text) return {0, Error::New("cannot write the keymap")};
    const size_t size = std::strlen(text) + 1;
    int fd = memfd_create("murmel-keymap", MFD_CLOEXEC);
    bool written = fd >= 0 && write(fd, text, size) == static_cast<ssize_t>(size);
    std::free(text);
    if (!written) {
      if (fd >= 0) close(fd);
      return {0, Error::FromErrno("keymap file", errno)};
    }

    auto* manager = static_cast<zwp_virtual_keyboard_manager_v1*>(
        conn_->Bind(&zwp_virtual_keyboard_manager_v1_interface, 1));
    wl_seat* seat = conn_->Seat();
    if (!manager || !seat) {
      close(fd);
      if (manager) wl_proxy_destroy(reinterpret_cast<wl_proxy*>(manager));
      return {0, Error::New("the compositor has no seat for a virtual keyboard")};
    }
    auto* kb = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(manager, seat);
    zwp_virtual_keyboard_v1_keymap(kb, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd,
                                   static_cast<uint32_t>(size));
    close(fd);

    auto mask = [&](const char* name) -> uint32_t {
      xkb_mod_index_t i = xkb_keymap_mod_get_index(km.get(), name);
      return i == XKB_MOD_INVALID ? 0 : 1u << i;
    };
    uint32_t mods = 0;
    const uint32_t t0 =
        static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now().time_since_epoch())
                                  .count());
    uint32_t t = t0;
    for (const auto& r : records) {
      uint32_t code = EvdevCode(r.virtual_key);
      uint32_t bit = 0;
      switch (r.virtual_key) {
        case kVkControl: bit = mask(XKB_MOD_NAME_CTRL); break;
        case kVkShift: bit = mask(XKB_MOD_NAME_SHIFT); break;
        case kVkMenu: bit = mask(XKB_MOD_NAME_ALT); break;
        case kVkLWin:
        case kVkRWin: bit = mask(XKB_MOD_NAME_LOGO); break;
        default: break;
      }
      zwp_virtual_keyboard_v1_key(
          kb, t++, code, r.up() ? WL_KEYBOARD_KEY_STATE_RELEASED : WL_KEYBOARD_KEY_STATE_PRESSED);
      if (bit) {
        mods = r.up() ? (mods & ~bit) : (mods | bit);
        zwp_virtual_keyboard_v1_modifiers(kb, mods, 0, 0, 0);
      }
    }
    Error err = conn_->Roundtrip();
    zwp_virtual_keyboard_v1_destroy(kb);
    wl_proxy_destroy(reinterpret_cast<wl_proxy*>(manager));
    if (!err) err = conn_->Roundtrip();
    if (err) return {0, err};
    return {records.size(), Error()};
  }

 private:
  std::unique_ptr<wayland::Connection> conn_;
};

}  // namespace

Result<std::unique_ptr<Backend>> OpenWaylandBackend() {
  auto conn = wayland::Connection::Open();
  if (conn && (*conn)->Offered("zwp_virtual_keyboard_manager_v1") && (*conn)->Offered("wl_seat")) {
    return std::unique_ptr<Backend>(new VirtualKeyboardBackend(std::move(*conn)));
  }
  if (RemoteDesktopOffered()) return MakePortalBackend(OwnWindowActive);
  return ErrPasteUnavailable();
}

std::string_view WaylandMethod() {
  auto offers = wayland::Probe();
  if (offers && offers->virtual_keyboard && offers->seat) return "virtual-keyboard";
  return RemoteDesktopOffered() ? "remote-desktop" : "none";
}

}  // namespace murmel::autopaste::internal
