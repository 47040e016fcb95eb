// Windows: Unicode text (CF_UNICODETEXT) on the clipboard. The clipboard is opened with a
// message-only window of our own as its owner (with no owner, Windows may refuse the data), and
// a clipboard that another program holds open is tried again for a short while.
#include <windows.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "base/win32.h"
#include "clip/clip.h"
#include "clip/clip_internal.h"

namespace murmel::clip::internal {

namespace {

constexpr int kOpenAttempts = 20;
constexpr auto kOpenRetryDelay = std::chrono::milliseconds(25);

class OwnerWindow {
 public:
  OwnerWindow() {
    hwnd_ = ::CreateWindowExW(0, L"STATIC", L"murmel clipboard", 0, 0, 0, 0, 0, HWND_MESSAGE,
                              nullptr, ::GetModuleHandleW(nullptr), nullptr);
  }
  ~OwnerWindow() {
    if (hwnd_) ::DestroyWindow(hwnd_);
  }
  HWND get() const { return hwnd_; }

 private:
  HWND hwnd_ = nullptr;
};

}  // namespace

Error SetText(const std::string& utf8) {
  std::u16string text = UnicodeText(utf8);  // NUL-terminated
  size_t bytes = text.size() * sizeof(char16_t);
  HGLOBAL mem = ::GlobalAlloc(GMEM_MOVEABLE, bytes);
  if (!mem) return win::LastError("allocate clipboard memory");
  void* p = ::GlobalLock(mem);
  if (!p) {
    Error e = win::LastError("lock clipboard memory");
    ::GlobalFree(mem);
    return e;
  }
  std::memcpy(p, text.data(), bytes);
  ::GlobalUnlock(mem);

  OwnerWindow owner;
  DWORD last = 0;
  bool open = false;
  for (int i = 0; i < kOpenAttempts; i++) {
    if (::OpenClipboard(owner.get())) {
      open = true;
      break;
    }
    last = ::GetLastError();
    std::this_thread::sleep_for(kOpenRetryDelay);
  }
  if (!open) {
    ::GlobalFree(mem);
    return win::SystemError("open clipboard", last);
  }
  Error err;
  if (!::EmptyClipboard()) {
    err = win::LastError("empty clipboard");
  } else if (!::SetClipboardData(CF_UNICODETEXT, mem)) {
    err = win::LastError("set clipboard data");
  } else {
    mem = nullptr;  // the clipboard owns it now
  }
  ::CloseClipboard();
  if (mem) ::GlobalFree(mem);
  return err;
}

}  // namespace murmel::clip::internal
