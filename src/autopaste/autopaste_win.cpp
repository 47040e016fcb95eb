// Windows: the foreground window's process, GetAsyncKeyState and one SendInput call.
#include <windows.h>

#include <cstring>

#include "autopaste/autopaste.h"
#include "autopaste/autopaste_internal.h"
#include "base/win32.h"

namespace murmel::autopaste::internal {

// SendInput copies kInputSize bytes into each INPUT and passes the same number as the record size,
// so a build where the two differ has to stop here.
static_assert(sizeof(INPUT) == kInputSize, "SendInput records are 40 bytes on 64-bit Windows");

namespace {

class WinBackend : public Backend {
 public:
  std::optional<int64_t> ForegroundProcess() override {
    HWND w = ::GetForegroundWindow();
    if (!w) return std::nullopt;
    DWORD pid = 0;
    ::GetWindowThreadProcessId(w, &pid);
    // The window can vanish between the two calls; pid then keeps its 0, which counts as no
    // foreground process.
    if (pid == 0) return std::nullopt;
    return static_cast<int64_t>(pid);
  }
  int64_t CurrentProcess() override { return static_cast<int64_t>(::GetCurrentProcessId()); }
  // Only the top bit says the key is down now; the mask drops the others.
  bool KeyHeld(uint16_t vk) override { return (::GetAsyncKeyState(vk) & 0x8000) != 0; }
  Sent SendInput(const std::vector<KeyboardInput>& records) override {
    // The records exactly as Encode lays them out.
    std::vector<INPUT> inputs(records.size());
    for (size_t i = 0; i < records.size(); i++) {
      auto bytes = Encode(records[i]);
      std::memcpy(&inputs[i], bytes.data(), kInputSize);
    }
    UINT n =
        ::SendInput(static_cast<UINT>(inputs.size()), inputs.data(), static_cast<int>(kInputSize));
    Sent s;
    s.count = n;
    // A short count means some records were not inserted; the error is read at once, before
    // another call can replace it.
    if (n != inputs.size()) s.err = win::LastError("");
    return s;
  }
  std::string_view SenderName() const override { return "SendInput"; }
};

}  // namespace

Result<std::unique_ptr<Backend>> OpenBackend() {
  return std::unique_ptr<Backend>(new WinBackend());
}

}  // namespace murmel::autopaste::internal
