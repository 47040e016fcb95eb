// Test fixture: a real Wayland compositor of its own for each test suite, with a private runtime
// folder, started and stopped by PID.
//
//   sway   — wlroots, headless backend, no input devices: offers data-control and the virtual
//            keyboard protocol (a virtual keyboard is the seat's only keyboard).
//   weston — the reference compositor, on its X11 backend inside a private Xvfb (its headless
//            backend has no seat at all, so no client could ever own the clipboard or get keys);
//            offers neither data-control nor a virtual keyboard.
//
// Both refuse to run as root: when the tests run as root, the compositor runs as nobody and owns
// its runtime folder; this process (root) still connects to its socket.
//
// While the object lives, WAYLAND_DISPLAY and XDG_RUNTIME_DIR in this process name the
// compositor (set with setenv: start it before threads that read the environment); the previous
// values come back when it is stopped.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/xvfb.h"

namespace murmel::testing {

class Compositor {
 public:
  enum class Kind { kSway, kWeston };
  explicit Compositor(Kind kind);
  ~Compositor();
  Compositor(const Compositor&) = delete;
  Compositor& operator=(const Compositor&) = delete;

  // False when the compositor did not come up (the test has failed then).
  bool ok() const { return !socket_.empty(); }
  const std::string& runtime_dir() const { return dir_.path(); }
  const std::string& socket() const { return socket_; }
  // "WAYLAND_DISPLAY=...", "XDG_RUNTIME_DIR=..." and an empty DISPLAY, for a Child.
  std::vector<std::string> ClientEnv() const;
  // The compositor's own output so far.
  std::string Log() const;
  void Stop();

 private:
  TempDir dir_;
  std::unique_ptr<Xvfb> xvfb_;
  Child child_;
  std::string socket_;
  std::vector<std::pair<std::string, std::string>> saved_env_;
};

// Runs a Wayland client tool (wl-paste, ...) to completion against the current compositor. As
// RunTool, but standard error is kept too.
struct WaylandToolResult {
  int status = -1;
  std::string out;
};
WaylandToolResult RunWaylandTool(const std::vector<std::string>& argv, int timeout_ms = 5000);

}  // namespace murmel::testing
