// Paste keystrokes on Windows (run under wine): the 40-byte records SendInput takes arrive at a
// window as the key messages of Ctrl+V, held modifiers are read with GetAsyncKeyState, and a
// paste into our own foreground window is refused.
#include <windows.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "autopaste/autopaste.h"
#include "autopaste/autopaste_internal.h"

namespace murmel::autopaste {
namespace {

using namespace std::chrono_literals;
using internal::KeyboardInput;

// A visible window in the foreground that records the key messages it receives.
class Target {
 public:
  Target() {
    // The class stays registered after a Target is gone. Registering it again for the next one
    // fails, and the window is then created from the class already there.
    WNDCLASSW wc{};
    wc.lpfnWndProc = Proc;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = L"murmel-paste-target";
    ::RegisterClassW(&wc);
    hwnd_ = ::CreateWindowExW(0, wc.lpszClassName, L"target", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0,
                              0, 200, 100, nullptr, nullptr, wc.hInstance, nullptr);
    ::SetForegroundWindow(hwnd_);
    ::SetFocus(hwnd_);
    // Activation and focus messages are handled here, before a test sends keys or asks for the
    // foreground window.
    Pump(200ms);
  }
  ~Target() { ::DestroyWindow(hwnd_); }
  HWND hwnd() const { return hwnd_; }
  // Runs for the full time even if keys have arrived, so that a test can also show that none came.
  // It must run on the thread that created the window, because the messages are queued there.
  void Pump(std::chrono::milliseconds d) {
    auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
      MSG m;
      while (::PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
        // Keys are logged as they leave the queue, as "+17" for down and "-17" for up.
        if (m.hwnd == hwnd_ && (m.message == WM_KEYDOWN || m.message == WM_KEYUP)) {
          keys.push_back((m.message == WM_KEYUP ? "-" : "+") + std::to_string(m.wParam));
        }
        ::TranslateMessage(&m);
        ::DispatchMessageW(&m);
      }
      std::this_thread::sleep_for(5ms);
    }
  }
  std::vector<std::string> keys;

 private:
  static LRESULT CALLBACK Proc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    return ::DefWindowProcW(h, msg, w, l);
  }
  HWND hwnd_ = nullptr;
};

TEST(AutopasteWindows, RecordsArriveAsCtrlV) {
  Target t;
  ASSERT_EQ(::GetForegroundWindow(), t.hwnd()) << "the test window did not get the foreground";
  auto backend = internal::OpenBackend();
  ASSERT_TRUE(backend.ok());
  // A predicate that reports no held key yields the bare four records, whatever the real keyboard
  // state is.
  auto records = internal::PasteRecords([](uint16_t) { return false; });
  auto sent = (*backend)->SendInput(records);
  EXPECT_EQ(sent.count, records.size()) << sent.err.message();
  t.Pump(300ms);
  EXPECT_EQ(t.keys, (std::vector<std::string>{"+17", "+86", "-86", "-17"}));
}

TEST(AutopasteWindows, HeldModifiersAreReadAndReleasedFirst) {
  Target t;
  auto backend = internal::OpenBackend();
  ASSERT_TRUE(backend.ok());
  INPUT shift{};
  shift.type = INPUT_KEYBOARD;
  shift.ki.wVk = VK_SHIFT;
  // Shift goes down through the system call itself, so KeyHeld has to read real key state. The
  // release at the head of the paste batch lets it up again.
  ASSERT_EQ(::SendInput(1, &shift, sizeof shift), 1u);
  t.Pump(100ms);
  EXPECT_TRUE((*backend)->KeyHeld(16));
  EXPECT_FALSE((*backend)->KeyHeld(17));
  auto records = internal::PasteRecords([&](uint16_t vk) { return (*backend)->KeyHeld(vk); });
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[0], internal::Release(16));
  EXPECT_EQ((*backend)->SendInput(records).count, 5u);
  t.Pump(200ms);
  EXPECT_FALSE((*backend)->KeyHeld(16)) << "the paste released Shift";
}

TEST(AutopasteWindows, OwnForegroundWindowIsRefused) {
  Target t;
  ASSERT_EQ(::GetForegroundWindow(), t.hwnd());
  auto backend = internal::OpenBackend();
  ASSERT_TRUE(backend.ok());
  // This settles the precondition: the backend sees our own process in front, so the refusal below
  // has the expected cause.
  EXPECT_EQ((*backend)->ForegroundProcess(), static_cast<int64_t>(::GetCurrentProcessId()));
  Error err = Send();
  EXPECT_TRUE(Is(err, ErrForegroundSelf())) << err.message();
  // Sent keys would arrive through the queue, so an empty list means something only after pumping.
  t.Pump(100ms);
  EXPECT_TRUE(t.keys.empty()) << "nothing was sent";
}

}  // namespace
}  // namespace murmel::autopaste
