// RegisterHotKey on its own message loop (run under wine): keys injected into the wine desktop
// with SendInput fire the hotkey, push-to-talk follows the key state, a combination held by
// someone else is refused, and Close ends the loop.
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "hotkey/hotkey.h"
#include "hotkey/hotkey_internal.h"

namespace murmel::hotkey {
namespace {

using namespace std::chrono_literals;

class Events {
 public:
  Callback Sink() {
    return [this](const Event& e) {
      std::lock_guard lock(mu_);
      got_.push_back(e);
      cv_.notify_all();
    };
  }
  bool WaitFor(size_t n, std::chrono::milliseconds d = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return got_.size() >= n; });
  }
  std::vector<std::string> Got() {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> got_;
};

void Key(WORD vk, bool up) {
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  in.ki.wVk = vk;
  in.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
  ASSERT_EQ(::SendInput(1, &in, sizeof in), 1u);
}

void Chord(std::initializer_list<WORD> keys, bool up) {
  for (WORD k : keys) Key(k, up);
}

TEST(HotkeyWindows, ToggleFiresOncePerPress) {
  Events ev;
  auto hk = Register("ctrl+alt+f9", "toggle", ev.Sink());
  ASSERT_TRUE(hk.ok()) << hk.error().message();
  EXPECT_NE(hk->ThreadID(), 0u);
  Chord({VK_CONTROL, VK_MENU, VK_F9}, false);
  Chord({VK_F9, VK_MENU, VK_CONTROL}, true);
  ASSERT_TRUE(ev.WaitFor(1)) << "no WM_HOTKEY arrived";
  Chord({VK_CONTROL, VK_MENU, VK_F9}, false);
  Chord({VK_F9, VK_MENU, VK_CONTROL}, true);
  ASSERT_TRUE(ev.WaitFor(2));
  EXPECT_EQ(ev.Got(), (std::vector<std::string>{"toggle", "toggle"}));

  // The same combination again is refused while this one holds it.
  auto second = Register("Ctrl+Alt+F9", "toggle", nullptr);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message().rfind("register hotkey \"Ctrl+Alt+F9\": ", 0), 0u)
      << second.error().message();

  EXPECT_TRUE(hk->Close().ok());
  EXPECT_TRUE(hk->Close().ok()) << "a second Close does nothing";
  // Released at close: it can be taken again.
  auto again = Register("ctrl+alt+f9", "toggle", nullptr);
  EXPECT_TRUE(again.ok()) << again.error().message();
}

TEST(HotkeyWindows, PushFollowsTheHeldKeys) {
  Events ev;
  Options o;
  o.poll_interval = 20ms;
  auto hk = Register("ctrl+shift+f10", "push", ev.Sink(), o);
  ASSERT_TRUE(hk.ok()) << hk.error().message();
  Chord({VK_CONTROL, VK_SHIFT, VK_F10}, false);
  ASSERT_TRUE(ev.WaitFor(1));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(ev.Got(), (std::vector<std::string>{"push_start"})) << "still held";
  Key(VK_F10, true);
  ASSERT_TRUE(ev.WaitFor(2));
  Chord({VK_SHIFT, VK_CONTROL}, true);
  EXPECT_EQ(ev.Got(), (std::vector<std::string>{"push_start", "push_stop"}));

  // A push still being polled when the hotkey closes ends with push_stop.
  Chord({VK_CONTROL, VK_SHIFT, VK_F10}, false);
  ASSERT_TRUE(ev.WaitFor(3));
  EXPECT_TRUE(hk->Close().ok());
  ASSERT_TRUE(ev.WaitFor(4));
  Chord({VK_F10, VK_SHIFT, VK_CONTROL}, true);
  EXPECT_EQ(ev.Got().back(), "push_stop");
}

}  // namespace
}  // namespace murmel::hotkey
