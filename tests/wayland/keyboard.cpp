/*
 * Adds a keyboard to the compositor's seat through the virtual-keyboard protocol and gives it a US
 * keymap compiled by xkbcommon. The constructor returns early when a step yields nothing, which
 * leaves kb null, and that pointer is all that ok() looks at. The destructor takes apart whatever
 * was reached.
 */
#include "wayland/keyboard.h"

#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdlib>
#include <cstring>

#include "wayland/client.h"
#include "wayland/virtual-keyboard-unstable-v1-client.h"

namespace murmel::testing {

struct SeatKeyboard::Impl {
  std::unique_ptr<wayland::Connection> conn;
  zwp_virtual_keyboard_manager_v1* manager = nullptr;
  zwp_virtual_keyboard_v1* kb = nullptr;
};

SeatKeyboard::SeatKeyboard() : impl_(std::make_unique<Impl>()) {
  auto c = wayland::Connection::Open();
  if (!c) return;
  impl_->conn = std::move(*c);
  impl_->manager = static_cast<zwp_virtual_keyboard_manager_v1*>(
      impl_->conn->Bind(&zwp_virtual_keyboard_manager_v1_interface, 1));
  if (!impl_->manager || !impl_->conn->Seat()) return;
  xkb_context* ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  xkb_rule_names names{"evdev", "pc105", "us", "", ""};
  xkb_keymap* km = xkb_keymap_new_from_names(ctx, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
  char* text = xkb_keymap_get_as_string(km, XKB_KEYMAP_FORMAT_TEXT_V1);
  // The size counts the terminating NUL, which is written to the memfd with the text.
  size_t size = std::strlen(text) + 1;
  int fd = memfd_create("test-keymap", MFD_CLOEXEC);
  (void)!write(fd, text, size);
  std::free(text);
  xkb_keymap_unref(km);
  xkb_context_unref(ctx);
  impl_->kb =
      zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(impl_->manager, impl_->conn->Seat());
  zwp_virtual_keyboard_v1_keymap(impl_->kb, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd,
                                 static_cast<uint32_t>(size));
  // libwayland duplicates a descriptor when it queues the request, so this copy can be closed
  // before the round trip.
  close(fd);
  if (impl_->conn->Roundtrip()) impl_->kb = nullptr;
}

SeatKeyboard::~SeatKeyboard() {
  if (impl_->kb) zwp_virtual_keyboard_v1_destroy(impl_->kb);
  if (impl_->manager) wl_proxy_destroy(reinterpret_cast<wl_proxy*>(impl_->manager));
  // Destroy requests are only queued; this round trip sends them before the connection goes.
  if (impl_->conn) (void)impl_->conn->Roundtrip();
}

bool SeatKeyboard::ok() const { return impl_->kb != nullptr; }

}  // namespace murmel::testing
