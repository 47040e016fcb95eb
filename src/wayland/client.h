// A connection of murmel's own to the Wayland compositor (Linux only), for the backends that
// work beside the toolkit's connection: the clipboard without focus, the virtual keyboard.
//
// Not thread-safe: one thread uses a connection at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

struct wl_display;
struct wl_interface;
struct wl_registry;
struct wl_seat;

namespace murmel::wayland {

class Connection {
 public:
  // Connects to the compositor named by WAYLAND_DISPLAY (or WAYLAND_SOCKET) and reads the
  // globals it offers. Error: "connect to the Wayland compositor <name>: <system error>".
  static Result<std::unique_ptr<Connection>> Open();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  wl_display* display() const { return display_; }
  // The highest version of an interface the compositor offers; 0 when it offers none.
  uint32_t Offered(std::string_view interface) const;
  // Binds the first global of that interface at min(offered, max_version); null when not
  // offered. The proxy belongs to the caller.
  void* Bind(const wl_interface* interface, uint32_t max_version);
  // The first seat (bound once, owned by the connection); null when there is none.
  wl_seat* Seat();

  // Sends what is queued and waits until the compositor has handled it, dispatching events.
  // A protocol error or a lost connection gives an error naming it.
  Error Roundtrip();
  // The connection's failure so far, if any ("Wayland protocol error ..." or a system error).
  Error Failure() const;

  struct Global {
    uint32_t name;
    std::string interface;
    uint32_t version;
  };

 private:
  Connection() = default;
  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  wl_seat* seat_ = nullptr;
  std::vector<Global> globals_;
};

// The protocols beyond the core that the compositor offers murmel's backends.
struct Offers {
  bool seat = false;
  bool data_control = false;      // zwlr_data_control_manager_v1
  bool virtual_keyboard = false;  // zwp_virtual_keyboard_manager_v1
};
// One look at the compositor's globals. Error as for Connection::Open.
Result<Offers> Probe();

}  // namespace murmel::wayland
