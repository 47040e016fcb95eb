/*
 * Opens a separate connection to the compositor, keeps a list of the globals it announces, and
 * answers version lookups and binds from that list. Open attaches the registry listener and then
 * makes one round trip, so the list is filled before the caller gets the connection; later
 * additions and removals are applied when events are dispatched. Probe does the same on a
 * short-lived connection.
 */
#include <wayland-client.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/text.h"
#include "base/try.h"
#include "wayland/client.h"

namespace murmel::wayland {

namespace {

void OnGlobal(void* data, wl_registry*, uint32_t name, const char* interface, uint32_t version) {
  static_cast<std::vector<Connection::Global>*>(data)->push_back({name, interface, version});
}

void OnGlobalRemove(void* data, wl_registry*, uint32_t name) {
  std::erase_if(*static_cast<std::vector<Connection::Global>*>(data),
                [name](const Connection::Global& g) { return g.name == name; });
}

const wl_registry_listener kRegistryListener = {OnGlobal, OnGlobalRemove};

std::string DisplayName() {
  const char* name = std::getenv("WAYLAND_DISPLAY");
  return name && *name ? name : "wayland-0";
}

}  // namespace

Result<std::unique_ptr<Connection>> Connection::Open() {
  std::unique_ptr<Connection> c(new Connection());
  c->display_ = wl_display_connect(nullptr);
  if (!c->display_) {
    return Error::Wrap("connect to the Wayland compositor " + Quote(DisplayName()),
                       Error::FromErrno("wl_display_connect", errno));
  }
  c->registry_ = wl_display_get_registry(c->display_);
  // The listener keeps the address of globals_, which stays valid because the Connection is on the
  // heap and cannot be copied.
  wl_registry_add_listener(c->registry_, &kRegistryListener, &c->globals_);
  TRY(c->Roundtrip());
  return c;
}

Connection::~Connection() {
  // Proxies go before the display they belong to. An Open that failed halfway also ends here,
  // hence the null checks.
  if (seat_) wl_seat_destroy(seat_);
  if (registry_) wl_registry_destroy(registry_);
  if (display_) wl_display_disconnect(display_);
}

uint32_t Connection::Offered(std::string_view interface) const {
  uint32_t v = 0;
  for (const auto& g : globals_) {
    if (g.interface == interface && g.version > v) v = g.version;
  }
  return v;
}

void* Connection::Bind(const wl_interface* interface, uint32_t max_version) {
  for (const auto& g : globals_) {
    if (g.interface != interface->name) continue;
    // Binding above the announced version is a protocol error, so the lower one wins: offered 7
    // with a maximum of 1 binds version 1.
    uint32_t v = g.version < max_version ? g.version : max_version;
    return wl_registry_bind(registry_, g.name, interface, v);
  }
  return nullptr;
}

wl_seat* Connection::Seat() {
  // A missing seat is not remembered: the next call searches the list again.
  if (!seat_) seat_ = static_cast<wl_seat*>(Bind(&wl_seat_interface, 1));
  return seat_;
}

Error Connection::Failure() const {
  int err = wl_display_get_error(display_);
  if (err == 0) return {};
  if (err == EPROTO) {
    const wl_interface* iface = nullptr;
    uint32_t id = 0;
    uint32_t code = wl_display_get_protocol_error(display_, &iface, &id);
    return Error::New("Wayland protocol error " + std::to_string(code) + " on " +
                      (iface ? iface->name : "an unknown object"));
  }
  return Error::FromErrno("Wayland connection", err);
}

Error Connection::Roundtrip() {
  if (wl_display_roundtrip(display_) < 0) {
    Error f = Failure();
    return f ? f : Error::FromErrno("Wayland connection", errno);
  }
  return {};
}

Result<Offers> Probe() {
  auto c = TRY(Connection::Open());
  Offers o;
  o.seat = c->Offered("wl_seat") > 0;
  o.data_control = c->Offered("zwlr_data_control_manager_v1") > 0;
  o.virtual_keyboard = c->Offered("zwp_virtual_keyboard_manager_v1") > 0;
  return o;
}

}  // namespace murmel::wayland
