/*
 * Turns a paste request into one ordered batch of key events and passes it to the backend the
 * platform supplies. Send takes the lock, opens the backend and calls SendWith, which waits,
 * checks the focus, builds the records and sends them. If the backend takes only part of the
 * batch, the records it did take are replayed to work out which keys need a second batch of
 * releases.
 */
#include "autopaste/autopaste.h"

#include <mutex>
#include <string>
#include <thread>

#include "autopaste/autopaste_internal.h"
#include "base/try.h"

namespace murmel::autopaste {

const Error& ErrForegroundSelf() {
  static const Error e = Error::New("foreground window belongs to murmel");
  return e;
}

const Error& ErrPasteUnavailable() {
  static const Error e = Error::New("pasting is not available on this desktop");
  return e;
}

namespace internal {

namespace {

template <typename T>
void Put(std::array<uint8_t, kInputSize>& out, size_t at, T v) {
  // Shifting writes the low byte first whatever the host's byte order: 86 as uint16_t becomes 56
  // 00 in hex.
  for (size_t i = 0; i < sizeof(T); i++) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

std::array<uint8_t, kInputSize> Encode(const KeyboardInput& in) {
  std::array<uint8_t, kInputSize> out{};
  Put(out, 0, in.type_id);
  // The key data starts at 8 because the 64-bit extra_info aligns the union to eight bytes. Bytes
  // 4 to 7, 20 to 23 and 32 to 39 stay zero.
  Put(out, 8, in.virtual_key);
  Put(out, 10, in.scan);
  Put(out, 12, in.flags);
  Put(out, 16, in.time);
  Put(out, 24, in.extra_info);
  return out;
}

// A held Shift would turn the paste into Ctrl+Shift+V, so its release goes first, giving five
// records. Released modifiers are not pressed again afterwards.
std::vector<KeyboardInput> PasteRecords(const std::function<bool(uint16_t)>& held) {
  std::vector<KeyboardInput> out;
  for (uint16_t vk : kModifierOrder) {
    if (held(vk)) out.push_back(Release(vk));
  }
  for (const auto& r : {Press(kVkControl), Press(kVkV), Release(kVkV), Release(kVkControl)}) {
    out.push_back(r);
  }
  return out;
}

std::vector<KeyboardInput> StuckKeyReleases(const std::vector<KeyboardInput>& records,
                                            size_t sent) {
  std::vector<uint16_t> down;
  for (size_t i = 0; i < sent && i < records.size(); i++) {
    uint16_t vk = records[i].virtual_key;
    // Erasing first keeps each key in the list at most once. With no modifiers held and two
    // records sent, down is Ctrl, V, so V is released before Ctrl.
    std::erase(down, vk);
    if (!records[i].up()) down.push_back(vk);
  }
  std::vector<KeyboardInput> out;
  for (auto it = down.rbegin(); it != down.rend(); ++it) out.push_back(Release(*it));
  return out;
}

std::mutex& PasteLock() {
  static std::mutex mu;
  return mu;
}

Error SendWith(Backend& backend) {
  std::this_thread::sleep_for(kSettleDelay);
  // An unknown foreground process does not stop the paste; only a confirmed match with this
  // process does.
  if (auto pid = backend.ForegroundProcess(); pid && *pid == backend.CurrentProcess()) {
    return ErrForegroundSelf();
  }
  // Read after the delay, so modifiers let go in the meantime need no release.
  auto records = PasteRecords([&](uint16_t vk) { return backend.KeyHeld(vk); });
  Backend::Sent sent = backend.SendInput(records);
  if (sent.count == records.size()) return {};
  // Never leave Ctrl or V pressed behind a batch that stopped half way.
  if (auto release = StuckKeyReleases(records, sent.count); !release.empty()) {
    (void)backend.SendInput(release);
  }
  Error cause = sent.err ? sent.err : Error::New("the input was blocked");
  return Error::WrapWithMessage(std::string(backend.SenderName()) + " sent " +
                                    std::to_string(sent.count) + " of " +
                                    std::to_string(records.size()) + " events: " + cause.message(),
                                cause);
}

}  // namespace internal

Error Send() {
  // Held through the settle delay as well, and declared before the backend so that the backend is
  // destroyed while the lock is still held.
  std::lock_guard lock(internal::PasteLock());
  auto backend = TRY(internal::OpenBackend());
  return internal::SendWith(*backend);
}

}  // namespace murmel::autopaste
