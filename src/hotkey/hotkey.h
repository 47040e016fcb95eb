// Global hotkey: a key combination written as text ("ctrl+shift+space") held system-wide, with
// its presses reported as events.
//
// Two modes: "toggle" reports each press as one "toggle" event; "push" (push-to-talk) reports
// "push_start" on a press and then polls the keys every 30 ms until they are released
// ("push_stop"), the hotkey is closed ("push_stop") or 60 s have passed ("push_deadline"). A press
// while a push is still being polled gives "push_dropped". Holding the keys never repeats an
// event: one physical press is one event.
//
// Each registered hotkey has one loop thread of its own. Events are delivered on short-lived
// threads, never on the loop thread: a "toggle" on a thread of its own, all events of one push on
// that push's poller thread. Two "toggle" events may therefore run concurrently, and a callback
// may still be running (or receive the final "push_stop") after Close() returned: keep whatever it
// uses alive through shared ownership.
//
// Linux (X11): the combination is grabbed on the root window (also with Caps Lock and Num Lock
// on); presses are read on the hotkey's own X connection and key state comes from XQueryKeymap.
// As for every Xlib client, losing the X server ends the process (GTK's handler does the same).
//
// Linux (Wayland): no client may grab keys. The hotkey is one shortcut of the desktop's
// GlobalShortcuts portal, bound with the combination as its preferred trigger; the desktop may
// let the user pick another key (Trigger() tells which, on_trigger_changed tells of later
// changes). Its Activated and Deactivated signals stand for press and release. Without the portal
// Register fails, and its error says to bind `murmel --toggle` in the desktop's keyboard settings.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace murmel::hotkey {

// An event delivered to the callback; one of the texts below.
using Event = std::string;
inline constexpr std::string_view kToggle = "toggle";
inline constexpr std::string_view kPushStart = "push_start";
inline constexpr std::string_view kPushStop = "push_stop";
inline constexpr std::string_view kPushDeadline = "push_deadline";
inline constexpr std::string_view kPushDropped = "push_dropped";

// Modifier flags, with the values of the Windows RegisterHotKey flags.
inline constexpr uint32_t kModAlt = 0x0001;
inline constexpr uint32_t kModControl = 0x0002;
inline constexpr uint32_t kModShift = 0x0004;
inline constexpr uint32_t kModWin = 0x0008;

// A parsed combination: modifier flags and one Windows virtual-key code.
struct Combination {
  uint32_t flags = 0;
  uint32_t code = 0;
  bool operator==(const Combination&) const = default;
};

// Parses a combination such as "ctrl+shift+space" (case and surrounding spaces do not matter;
// "ctrl++" and "ctrl+" mean Ctrl with the plus key). Errors: "hotkey must contain a modifier and
// key", "hotkey must contain exactly one key", "unsupported hotkey key %q".
Result<Combination> Parse(std::string_view text);

// True when both texts parse to the same combination; the first parse error (of a, then of b)
// otherwise.
Result<bool> Equivalent(std::string_view a, std::string_view b);

using Callback = std::function<void(const Event&)>;

// Push-to-talk timing (the defaults are the product's; tests shorten them), and where the desktop
// owns the key (Wayland), who hears of the user choosing another one there.
struct Options {
  std::chrono::milliseconds poll_interval{30};
  int max_polls = 2000;  // 0 or less also means 2000
  // Called with the new trigger text (see Hotkey::Trigger) on the hotkey's loop thread.
  std::function<void(const std::string& trigger)> on_trigger_changed;
};

// A registered hotkey. Move-only; destroying a registered hotkey closes it.
class Hotkey {
 public:
  class Loop;  // the platform's loop thread

  Hotkey() = default;  // absent: Close() does nothing
  Hotkey(Hotkey&&) noexcept = default;
  Hotkey& operator=(Hotkey&& o) noexcept;
  Hotkey(const Hotkey&) = delete;
  Hotkey& operator=(const Hotkey&) = delete;
  ~Hotkey();

  explicit operator bool() const { return state_ != nullptr; }
  // The operating-system id of the loop thread (0 when absent).
  uint32_t ThreadID() const;
  // What the desktop says triggers the hotkey ("Ctrl+Alt+Space", or the key the user chose in the
  // desktop's settings) where the desktop owns the key; empty where the registered combination
  // itself is the trigger (X11, Windows) or the hotkey is absent.
  std::string Trigger() const;

  // Stops the loop, releases the combination and waits for the loop to end. A push being polled
  // gets its "push_stop". Safe from any thread and more than once; only the first call acts.
  // Error: "stop hotkey message loop: %w" when the loop cannot be told to stop.
  Error Close() const;

  struct State;
  explicit Hotkey(std::shared_ptr<State> s) : state_(std::move(s)) {}

 private:
  std::shared_ptr<State> state_;
};

// Registers the combination in mode "toggle" or "push" (exactly these, case-sensitive; else
// "unsupported hotkey mode %q"). The callback may be empty: presses are then ignored. A parse
// error is returned as is; a combination the system refuses (another program holds it, no
// display) gives "register hotkey %q: %w" and leaves no thread behind.
Result<Hotkey> Register(std::string_view combination, std::string_view mode, Callback callback,
                        Options options = {});

}  // namespace murmel::hotkey
