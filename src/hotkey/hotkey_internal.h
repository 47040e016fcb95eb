// Internals of the hotkey module shared by its portable code, its platform loops and its tests.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/signal.h"
#include "hotkey/hotkey.h"

namespace murmel::hotkey::internal {

// Windows data, used by the Windows loop and checked on every platform.
inline constexpr int kHotkeyID = 1;               // id passed to RegisterHotKey
inline constexpr uint32_t kModNoRepeat = 0x4000;  // added to every registration
inline constexpr uint32_t kWmHotkey = 0x0312;
inline constexpr uint32_t kWmQuit = 0x0012;
// The flags handed to RegisterHotKey for a parsed combination.
inline constexpr uint32_t RegistrationFlags(uint32_t flags) { return flags | kModNoRepeat; }

// Virtual-key codes of the modifier keys.
inline constexpr uint32_t kVkShift = 16;
inline constexpr uint32_t kVkControl = 17;
inline constexpr uint32_t kVkMenu = 18;  // Alt
inline constexpr uint32_t kVkLWin = 91;
inline constexpr uint32_t kVkRWin = 92;

inline constexpr std::chrono::milliseconds kPollInterval{30};
inline constexpr int kMaxPolls = 2000;

// Checks the parts of a split combination (see Parse).
Result<Combination> ParseParts(const std::vector<std::string>& parts);
// The virtual-key code of a lower-case key name, if it is one.
std::optional<uint32_t> ParseKey(std::string_view name);

// Is the key with this virtual-key code held?
using KeyDown = std::function<bool(uint32_t code)>;

// True when one of the modifiers in flags is held. Tested in this order, stopping at the first
// held key: Ctrl (17), Alt (18), Shift (16), Win (91, then 92).
bool AnyModifierDown(uint32_t flags, const KeyDown& down);

// The push-to-talk poller of one hotkey.
struct PushTrigger {
  std::atomic<bool> active{false};  // a push is being polled
  KeyDown down;
  // Waits that long and returns true, or returns false early when the hotkey is being closed.
  std::function<bool(std::chrono::milliseconds)> wait;
  int max_polls = kMaxPolls;  // 0 or less means kMaxPolls
  std::chrono::milliseconds poll_interval = kPollInterval;

  // Runs one push on the calling thread: "push_start", then polls until release ("push_stop"),
  // the close ("push_stop") or the last poll ("push_deadline"); "push_dropped" alone when a push
  // is already being polled.
  void Fire(uint32_t flags, uint32_t code, const Callback& callback);
};

// What Register hands to the platform loop.
struct LoopParams {
  std::string combination;  // as given to Register, for error texts
  std::string mode;         // "toggle" or "push"
  Combination combo;
  Callback callback;
  std::function<void(const std::string&)> on_trigger_changed;
  std::shared_ptr<PushTrigger> trigger;  // its down is set by the platform
  Signal stop;                           // fired when the loop ends
  Signal done;                           // fired after stop, once the combination is released
};

// Called by the platform loop for each press: starts the delivery thread (never delivers on the
// caller's thread). Does nothing without a callback.
void Deliver(const LoopParams& p);

}  // namespace murmel::hotkey::internal

namespace murmel::hotkey {

// The platform's loop thread, owned by the hotkey's state.
class Hotkey::Loop {
 public:
  virtual ~Loop() = default;
  virtual uint32_t ThreadID() const = 0;
  // Asks the loop to end; does not wait.
  virtual Error Quit() = 0;
  // Waits for the loop thread to end (after done fired).
  virtual void Join() = 0;
  // See Hotkey::Trigger.
  virtual std::string Trigger() const { return ""; }
};

namespace internal {
// Starts the platform loop: it registers the combination, reports the outcome here, and on
// success runs until Quit(). On failure the error is "register hotkey %q: %w", done has fired and
// no thread is left running.
Result<std::unique_ptr<Hotkey::Loop>> StartLoop(std::shared_ptr<LoopParams> params);

#ifdef __linux__
// The Wayland session's loop: one shortcut of the GlobalShortcuts portal. Same contract.
Result<std::unique_ptr<Hotkey::Loop>> StartPortalLoop(std::shared_ptr<LoopParams> params);
// The combination in the portal's trigger notation: "CTRL+ALT+space", "LOGO+SHIFT+F12".
std::string PortalTrigger(const Combination& c);
#endif
}  // namespace internal

}  // namespace murmel::hotkey
