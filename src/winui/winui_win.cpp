// Windows: the Accessibility TextScaleFactor value and MessageBoxW.
#include <windows.h>

#include "base/win32.h"
#include "winui/winui.h"

namespace murmel::winui {

double TextScaleFactor() {
  DWORD value = 0, size = sizeof value;
  LSTATUS rc = ::RegGetValueW(HKEY_CURRENT_USER, win::Widen(kAccessibilityKey).c_str(),
                              win::Widen(kTextScaleValue).c_str(),
                              RRF_RT_REG_DWORD | RRF_RT_REG_QWORD, nullptr, &value, &size);
  // A missing value or one of another type leaves rc non-zero, and the scale falls back to 1.
  if (rc != ERROR_SUCCESS || size != sizeof value) return 1;
  // A stored 150 gives 1.5; 0 or 500 falls outside the range and gives 1.
  return ScaleFromPercent(static_cast<int64_t>(value));
}

void ShowError(std::string_view title, std::string_view message) {
  // Bound on first use, so a program that never fails never loads the dialog code.
  using MessageBoxFn = int(WINAPI*)(HWND, LPCWSTR, LPCWSTR, UINT);
  // The initialiser runs once, even with several threads calling. The library is never freed, so
  // the pointer stays valid for the life of the process.
  static MessageBoxFn box = [] {
    HMODULE user32 = ::LoadLibraryW(L"user32.dll");
    return user32 ? reinterpret_cast<MessageBoxFn>(
                        reinterpret_cast<void*>(::GetProcAddress(user32, "MessageBoxW")))
                  : nullptr;
  }();
  std::string t = BoxText(title), m = BoxText(message);
  if (!box) {
    std::string line = t + ": " + m + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return;
  }
  std::wstring wt = win::Widen(t), wm = win::Widen(m);
  // Empty text goes in as a null pointer; for the title, MessageBoxW then shows its default
  // caption.
  box(nullptr, wm.empty() && m.empty() ? nullptr : wm.c_str(),
      wt.empty() && t.empty() ? nullptr : wt.c_str(), kMessageBoxStyle);
}

}  // namespace murmel::winui
