// The tray on Windows, in this process, on the notification area of the wine desktop (Xvfb): Run
// adds the icon and Quit removes it, a right click on the icon opens a menu built from the model
// as it is at that moment (hidden items left out, disabled ones greyed, separators kept), and an
// item picked in that menu or a left click on the icon runs its handler.
#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/signal.h"
#include "base/win32.h"
#include "host/tray.h"
#include "support/wait.h"
#include "support/win/desktop.h"

namespace murmel::host {
namespace {

using namespace std::chrono_literals;

using testing::HasTrayIcon;
using testing::kTrayCallback;
using testing::kTrayClass;
using testing::kTrayIconId;
using testing::PressKey;
using testing::WaitUntil;

constexpr UINT_PTR kCommandBase = 1000;  // a menu item's command: base + item id (tray_win.cpp)

// This process's open popup menu window, if any.
HWND OpenMenuWindow() { return testing::FindWindowOf(::GetCurrentProcessId(), L"#32768"); }

// A menu's items as "title", "title (greyed)" or "-" for a separator.
std::vector<std::string> MenuItems(HMENU menu) {
  std::vector<std::string> out;
  int n = ::GetMenuItemCount(menu);
  for (int i = 0; i < n; i++) {
    UINT state = ::GetMenuState(menu, static_cast<UINT>(i), MF_BYPOSITION);
    if (state & MF_SEPARATOR) {
      out.push_back("-");
      continue;
    }
    wchar_t text[128];
    int len = ::GetMenuStringW(menu, static_cast<UINT>(i), text, 128, MF_BYPOSITION);
    std::string item = win::Narrow(std::wstring_view(text, static_cast<size_t>(len)));
    if (state & MF_GRAYED) item += " (greyed)";
    out.push_back(item);
  }
  return out;
}

class TrayWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    menu_ = AddStandardMenu(
        tray_, [this] { shown_++; }, [this] { toggled_++; }, [this] { quit_++; });
    tray_.SetIconClickItem(menu_.show);
    runner_ = std::jthread([this] {
      run_error_ = tray_.Run([this] { ready_.Fire(); }, [this] { exited_.Fire(); });
      ended_.Fire();
    });
    // Run ends at once with an error when the icon cannot be added: wait for either.
    ASSERT_TRUE(WaitUntil([&] { return ready_.Fired() || ended_.Fired(); }, 30s))
        << "Run neither showed the tray nor ended";
    ASSERT_TRUE(ready_.Fired()) << "the tray was not shown: " << run_error_.message()
                                << " (the notification area's window Shell_TrayWnd is "
                                << (::FindWindowW(L"Shell_TrayWnd", nullptr) ? "there)"
                                                                             : "missing)");
    window_ = ::FindWindowW(kTrayClass, nullptr);
    ASSERT_NE(window_, nullptr);
  }
  void TearDown() override {
    tray_.Quit();
    EXPECT_TRUE(ended_.Wait(30s)) << "Run did not end after Quit";
  }

  // Opens the menu with a right click on the icon and gives its window.
  HWND OpenMenu() {
    ::PostMessageW(window_, kTrayCallback, kTrayIconId, WM_RBUTTONUP);
    return testing::WaitForWindowOf(::GetCurrentProcessId(), L"#32768", 10s);
  }

  Tray tray_{Tray::Options{}};
  StandardMenu menu_;
  std::atomic<int> shown_{0}, toggled_{0}, quit_{0};
  Signal ready_, exited_, ended_;
  Error run_error_;
  HWND window_ = nullptr;
  std::jthread runner_;
};

TEST_F(TrayWindows, IconComesAndGoesWithRun) {
  EXPECT_TRUE(HasTrayIcon(window_)) << "no notification-area icon";
  tray_.Quit();
  ASSERT_TRUE(ended_.Wait(30s));
  EXPECT_FALSE(run_error_) << run_error_.message();
  EXPECT_TRUE(exited_.Fired());
  EXPECT_FALSE(HasTrayIcon(window_)) << "the icon outlived Run";
  tray_.Quit();  // a second Quit is harmless
}

TEST_F(TrayWindows, MenuShowsTheModelAndRunsThePickedItem) {
  TrayItemId hidden = tray_.AddItem("Not shown", "", [] {});
  tray_.SetHidden(hidden, true);
  ApplyLook(tray_, menu_.start_stop, LookForWord("transcribing", ""));
  AddHotkeyUnavailable(tray_, "taken by another program");

  HWND menu = OpenMenu();
  ASSERT_NE(menu, nullptr) << "the menu did not open";
  auto handle = reinterpret_cast<HMENU>(::SendMessageW(menu, MN_GETHMENU, 0, 0));
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(MenuItems(handle),
            (std::vector<std::string>{"Show window", "Transcribing\u2026 (greyed)", "-", "Quit",
                                      "Hotkey unavailable (greyed)"}));

  // The first item, picked with the keyboard.
  PressKey(VK_DOWN);
  PressKey(VK_RETURN);
  ASSERT_TRUE(WaitUntil([&] { return shown_ == 1; }, 10s)) << "the picked item did not run";
  EXPECT_TRUE(WaitUntil([] { return OpenMenuWindow() == nullptr; }, 5s));

  // The menu follows the model as it is when it opens.
  ApplyLook(tray_, menu_.start_stop, LookForWord("idle", ""));
  menu = OpenMenu();
  ASSERT_NE(menu, nullptr);
  handle = reinterpret_cast<HMENU>(::SendMessageW(menu, MN_GETHMENU, 0, 0));
  ASSERT_NE(handle, nullptr);
  ASSERT_GE(MenuItems(handle).size(), 2u);
  EXPECT_EQ(MenuItems(handle)[1], "Start dictation");
  PressKey(VK_ESCAPE);
  EXPECT_TRUE(WaitUntil([] { return OpenMenuWindow() == nullptr; }, 5s));
  EXPECT_EQ(toggled_, 0);
  EXPECT_EQ(quit_, 0);
}

TEST_F(TrayWindows, LeftClickOnTheIconRunsTheIconItem) {
  ::PostMessageW(window_, kTrayCallback, kTrayIconId, WM_LBUTTONUP);
  ASSERT_TRUE(WaitUntil([&] { return shown_ == 1; }, 10s));
  // A disabled icon item does nothing. The clicks have been handled once the command of a
  // marker item posted after them has run.
  std::atomic<int> marker{0};
  TrayItemId marker_item = tray_.AddItem("Marker", "", [&] { marker++; });
  tray_.SetEnabled(menu_.show, false);
  ::PostMessageW(window_, kTrayCallback, kTrayIconId, WM_LBUTTONUP);
  ::PostMessageW(window_, kTrayCallback, kTrayIconId, NIN_SELECT);
  ::PostMessageW(window_, WM_COMMAND, kCommandBase + static_cast<UINT_PTR>(marker_item), 0);
  ASSERT_TRUE(WaitUntil([&] { return marker == 1; }, 10s));
  EXPECT_EQ(shown_, 1);
  tray_.SetEnabled(menu_.show, true);
  ::PostMessageW(window_, kTrayCallback, kTrayIconId, NIN_SELECT);
  ASSERT_TRUE(WaitUntil([&] { return shown_ == 2; }, 10s));
  EXPECT_EQ(toggled_, 0);
}

}  // namespace
}  // namespace murmel::host
