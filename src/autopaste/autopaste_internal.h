// Internals of the autopaste module shared by its portable code, its platform files and its
// tests.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace murmel::autopaste::internal {

// Virtual-key codes.
inline constexpr uint16_t kVkShift = 16;
inline constexpr uint16_t kVkControl = 17;
inline constexpr uint16_t kVkMenu = 18;  // Alt
inline constexpr uint16_t kVkLWin = 91;
inline constexpr uint16_t kVkRWin = 92;
inline constexpr uint16_t kVkV = 86;

inline constexpr uint32_t kInputKeyboard = 1;   // INPUT_KEYBOARD
inline constexpr uint32_t kKeyEventFKeyUp = 2;  // KEYEVENTF_KEYUP

// The modifiers released before the paste, in the order they are tested.
inline constexpr std::array<uint16_t, 5> kModifierOrder = {kVkControl, kVkMenu, kVkShift, kVkLWin,
                                                           kVkRWin};

inline constexpr std::chrono::milliseconds kSettleDelay{80};

// One key event: the content of a Windows INPUT record holding a KEYBDINPUT.
struct KeyboardInput {
  uint32_t type_id = kInputKeyboard;
  uint16_t virtual_key = 0;
  uint16_t scan = 0;
  uint32_t flags = 0;  // 0 press, kKeyEventFKeyUp release
  uint32_t time = 0;
  uint64_t extra_info = 0;

  bool up() const { return flags & kKeyEventFKeyUp; }
  bool operator==(const KeyboardInput&) const = default;
};

inline constexpr size_t kInputSize = 40;
// The record as SendInput reads it on 64-bit Windows (little-endian, padding zero).
std::array<uint8_t, kInputSize> Encode(const KeyboardInput& in);

inline KeyboardInput Press(uint16_t vk) { return {.virtual_key = vk}; }
inline KeyboardInput Release(uint16_t vk) { return {.virtual_key = vk, .flags = kKeyEventFKeyUp}; }

// The batch for one paste: a release for each held modifier (in kModifierOrder), then Ctrl down,
// V down, V up, Ctrl up.
std::vector<KeyboardInput> PasteRecords(const std::function<bool(uint16_t)>& held);

// Releases for the keys a partly sent batch left pressed (the first `sent` records), last pressed
// first.
std::vector<KeyboardInput> StuckKeyReleases(const std::vector<KeyboardInput>& records, size_t sent);

// The system side of a paste.
class Backend {
 public:
  virtual ~Backend() = default;
  // The process that owns the foreground window; none when there is no such window or its
  // owner cannot be told.
  virtual std::optional<int64_t> ForegroundProcess() = 0;
  virtual int64_t CurrentProcess() = 0;
  virtual bool KeyHeld(uint16_t vk) = 0;
  struct Sent {
    size_t count = 0;  // records the system took, in order
    Error err;         // why it stopped short
  };
  virtual Sent SendInput(const std::vector<KeyboardInput>& records) = 0;
  // The sender's name for the partial-send error ("XTest", "SendInput").
  virtual std::string_view SenderName() const = 0;
};

// The platform's backend, connected to the desktop.
Result<std::unique_ptr<Backend>> OpenBackend();

#ifdef __linux__
// The Wayland session's backend: the virtual keyboard, else ErrPasteUnavailable().
Result<std::unique_ptr<Backend>> OpenWaylandBackend();
// "virtual-keyboard", "remote-desktop" or "none".
std::string_view WaylandMethod();
// The desktop's RemoteDesktop portal offers a keyboard.
bool RemoteDesktopOffered();
// Keys through the RemoteDesktop portal (one session kept for the process's life).
std::unique_ptr<Backend> MakePortalBackend(std::function<bool()> own_window_active);
// Forgets the portal session (as a new process would start without one).
void DropRemoteDesktopSession();
#endif

// One paste after the settle delay, without the paste lock (Send takes it).
Error SendWith(Backend& backend);

// The paste lock.
std::mutex& PasteLock();

}  // namespace murmel::autopaste::internal
