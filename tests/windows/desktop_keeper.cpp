// Keeps the wine desktop up for the whole of a Windows suite run:
//
//   desktop_keeper.exe READY-FILE
//
// wine closes a desktop one second after the last program other than the desktop's own process
// (explorer) has left it. A test program that starts just then can end up on a desktop whose
// explorer has gone: it has no notification area (Shell_NotifyIcon fails) for the rest of its life,
// and one that starts a little later starts a new explorer, which holds that program's output.
// This program stays on the desktop (a hidden window and its message loop) until it is ended, so
// the desktop stays open between the suite's programs. Once the desktop's notification area is
// there it writes "ready" to READY-FILE ("no notification area" when it did not come within a
// minute), so the suite starts on a desktop that is up.
#include <windows.h>

#include <cstdio>

int main(int argc, char** argv) {
  // Asking for the desktop's window starts its process if it is not running yet.
  ::GetDesktopWindow();
  HWND keeper = ::CreateWindowExW(0, L"STATIC", L"murmel desktop keeper", WS_POPUP, 0, 0, 0, 0,
                                  nullptr, nullptr, ::GetModuleHandleW(nullptr), nullptr);
  bool tray = false;
  for (int i = 0; i < 600 && !(tray = ::FindWindowW(L"Shell_TrayWnd", nullptr) != nullptr); i++)
    ::Sleep(100);
  if (argc > 1) {
    if (std::FILE* f = std::fopen(argv[1], "wb")) {
      std::fputs(!keeper ? "no window\n" : tray ? "ready\n" : "no notification area\n", f);
      std::fclose(f);
    }
  }
  if (!keeper) return 1;
  MSG msg;
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) ::DispatchMessageW(&msg);
  return 0;
}
