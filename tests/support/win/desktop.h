// Test helpers for the Windows suites that use the wine desktop (Xvfb): a process's windows
// found by class, keys pressed through SendInput, the tray's icon in the notification area.
#pragma once

#include <windows.h>
#include <shellapi.h>

#include <chrono>
#include <string_view>

#include <gtest/gtest.h>

#include "support/wait.h"

namespace murmel::testing {

// The tray's window and messages (src/host/tray_win.cpp).
inline constexpr wchar_t kTrayClass[] = L"murmel-tray";
inline constexpr UINT kTrayCallback = WM_APP + 1;
inline constexpr UINT kTrayIconId = 1;

// True when the notification area holds the tray icon of this window (NIM_MODIFY with nothing
// to change succeeds only for an icon that is there).
inline bool HasTrayIcon(HWND owner) {
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = owner;
  nid.uID = kTrayIconId;
  return ::Shell_NotifyIconW(NIM_MODIFY, &nid) != FALSE;
}

// A visible top-level window of the process with that class ("#32768" is a popup menu,
// "#32770" a dialog box); null when there is none.
inline HWND FindWindowOf(DWORD pid, std::wstring_view cls) {
  struct Query {
    DWORD pid;
    std::wstring_view cls;
    HWND hwnd = nullptr;
  } q{pid, cls};
  ::EnumWindows(
      [](HWND h, LPARAM p) -> BOOL {
        auto* q = reinterpret_cast<Query*>(p);
        DWORD owner = 0;
        ::GetWindowThreadProcessId(h, &owner);
        wchar_t name[64];
        int n = owner == q->pid && ::IsWindowVisible(h) ? ::GetClassNameW(h, name, 64) : 0;
        if (n > 0 && std::wstring_view(name, static_cast<size_t>(n)) == q->cls) {
          q->hwnd = h;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&q));
  return q.hwnd;
}

// Waits for such a window; null when none came within the limit.
inline HWND WaitForWindowOf(DWORD pid, std::wstring_view cls, std::chrono::milliseconds limit) {
  HWND found = nullptr;
  WaitUntil([&] { return (found = FindWindowOf(pid, cls)) != nullptr; }, limit,
            std::chrono::milliseconds(50));
  return found;
}

// A key pressed and released on the desktop (to the foreground window).
inline void PressKey(WORD key) {
  INPUT in[2] = {};
  in[0].type = in[1].type = INPUT_KEYBOARD;
  in[0].ki.wVk = in[1].ki.wVk = key;
  in[1].ki.dwFlags = KEYEVENTF_KEYUP;
  ASSERT_EQ(::SendInput(2, in, sizeof in[0]), 2u);
}

}  // namespace murmel::testing
