// The hotkey in a Wayland session: one shortcut of the desktop's GlobalShortcuts portal, through
// the real xdg-desktop-portal with a backend double that plays the desktop (and its user).
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "hotkey/hotkey.h"
#include "hotkey/hotkey_internal.h"
#include "wayland/portal_desktop.h"
#include "wayland/session.h"

namespace murmel::hotkey {
namespace {

using namespace std::chrono_literals;
using testing::PortalDesktop;

// Events as the callback saw them.
// Callbacks may run after Close() returned (the final "push_stop"): sinks share ownership.
class Events : public std::enable_shared_from_this<Events> {
 public:
  // The returned callback holds a shared pointer to this object, so the object must itself be
  // owned by a shared_ptr. That is why the tests create it with make_shared and not as a local
  // variable.
  Callback Sink() {
    return [self = shared_from_this()](const Event& e) {
      std::lock_guard l(self->mu_);
      self->seen_.push_back(e);
      self->cv_.notify_all();
    };
  }
  // Waits until n events have arrived; all of them.
  std::vector<Event> Wait(size_t n, std::chrono::milliseconds timeout = 5s) {
    // On a timeout this returns what has arrived so far, perhaps fewer than n events, so callers
    // compare the result and need no separate timeout check.
    std::unique_lock l(mu_);
    cv_.wait_for(l, timeout, [&] { return seen_.size() >= n; });
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> seen_;
};

class HotkeyPortal : public ::testing::Test {
 protected:
  // The display name is a made-up one that merely makes the session count as Wayland. The
  // variables are not put back afterwards and stay set for the rest of the process.
  static void SetUpTestSuite() {
    // A Wayland session as far as murmel can tell; the hotkey needs no compositor of its own.
    setenv("WAYLAND_DISPLAY", "murmel-portal-test", 1);
    setenv("GDK_BACKEND", "wayland", 1);
    ASSERT_EQ(wayland::Current(), wayland::Session::kWayland);
  }
};

// The modifiers come out in a fixed order whatever the user typed: "win+shift+f12" becomes
// SHIFT+LOGO+F12. Function keys are in capitals, while letters and named keys such as space stay
// in lower case.
TEST_F(HotkeyPortal, TriggerNotationOfTheDesktop) {
  struct Case {
    const char* combo;
    const char* trigger;
  };
  for (auto c : {Case{"ctrl+alt+space", "CTRL+ALT+space"}, Case{"win+shift+f12", "SHIFT+LOGO+F12"},
                 Case{"alt+a", "ALT+a"}, Case{"ctrl+7", "CTRL+7"}}) {
    auto combo = Parse(c.combo);
    ASSERT_TRUE(combo.ok());
    EXPECT_EQ(internal::PortalTrigger(*combo), c.trigger) << c.combo;
  }
}

TEST_F(HotkeyPortal, EachActivationTogglesAndClosingEndsTheSession) {
  PortalDesktop desktop;
  ASSERT_TRUE(desktop.ok());
  auto events_owner = std::make_shared<Events>();
  Events& events = *events_owner;
  auto hk = Register("ctrl+alt+space", "toggle", events.Sink());
  ASSERT_TRUE(hk.ok()) << hk.error().message();
  EXPECT_EQ(desktop.backend().WaitFor("bind "), "bind toggle-dictation CTRL+ALT+space");
  EXPECT_EQ(hk->Trigger(), "CTRL+ALT+space");

  // In toggle mode the press alone makes an event. Two full press and release pairs must therefore
  // give two events and not four.
  desktop.backend().Send("press");
  desktop.backend().Send("release");
  EXPECT_EQ(events.Wait(1), std::vector<Event>{"toggle"});
  desktop.backend().Send("press");
  desktop.backend().Send("release");
  EXPECT_EQ(events.Wait(2), (std::vector<Event>{"toggle", "toggle"}));

  ASSERT_TRUE(hk->Close().ok());
  // Waits until the desktop side has seen the session end, so that the next press surely comes
  // after the close.
  EXPECT_FALSE(desktop.backend().WaitFor("session_closed").empty());
  desktop.backend().Send("press");
  // The reply shows that the backend has handled the press; the pause below then gives a wrongly
  // delivered event time to arrive.
  EXPECT_FALSE(desktop.backend().WaitFor("did press").empty());
  std::this_thread::sleep_for(200ms);
  // Asks for a third event that must not come, so this wait is meant to time out and return the
  // two earlier ones.
  EXPECT_EQ(events.Wait(3, 100ms).size(), 2u);  // nothing after Close
}

TEST_F(HotkeyPortal, PushToTalkFollowsActivatedAndDeactivated) {
  PortalDesktop desktop;
  ASSERT_TRUE(desktop.ok());
  auto events_owner = std::make_shared<Events>();
  Events& events = *events_owner;
  auto hk = Register("ctrl+shift+space", "push", events.Sink());
  ASSERT_TRUE(hk.ok()) << hk.error().message();
  desktop.backend().Send("press");
  EXPECT_EQ(events.Wait(1), std::vector<Event>{"push_start"});
  desktop.backend().Send("press");  // a second activation while held
  EXPECT_EQ(events.Wait(2).back(), "push_dropped");
  desktop.backend().Send("release");
  // The dropped activation does not end the recording in progress: the one release still gives a
  // single "push_stop".
  EXPECT_EQ(events.Wait(3), (std::vector<Event>{"push_start", "push_dropped", "push_stop"}));
}

TEST_F(HotkeyPortal, TheUsersOwnKeyIsShownAndFollowed) {
  PortalDesktop desktop({"--assign", "Super+D"});
  ASSERT_TRUE(desktop.ok());
  std::mutex mu;
  std::condition_variable cv;
  std::string changed;
  Options o;
  // The callback may run on another thread, hence the lock. The variables it captures are declared
  // before hk and so outlive it.
  o.on_trigger_changed = [&](const std::string& t) {
    std::lock_guard l(mu);
    changed = t;
    cv.notify_all();
  };
  auto hk = Register("ctrl+alt+space", "toggle", nullptr, o);
  ASSERT_TRUE(hk.ok()) << hk.error().message();
  EXPECT_EQ(hk->Trigger(), "Super+D");

  desktop.backend().Send("rebind Super+F");
  std::unique_lock l(mu);
  // The predicate covers a change that came before the wait began. On a timeout the text is still
  // empty and the comparison below fails.
  cv.wait_for(l, 5s, [&] { return !changed.empty(); });
  EXPECT_EQ(changed, "Super+F");
  EXPECT_EQ(hk->Trigger(), "Super+F");
}

TEST_F(HotkeyPortal, ANewHotkeyIsBoundAfresh) {
  PortalDesktop desktop;
  ASSERT_TRUE(desktop.ok());
  auto first = Register("ctrl+alt+space", "toggle", nullptr);
  ASSERT_TRUE(first.ok()) << first.error().message();
  // The first registration is closed before the second is made, as an application would do when
  // its hotkey setting changes.
  ASSERT_TRUE(first->Close().ok());
  auto second = Register("ctrl+shift+f9", "toggle", nullptr);
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(second->Trigger(), "CTRL+SHIFT+F9");
  std::vector<std::string> binds;
  // Other messages of the backend are filtered out. Exactly two bind lines must remain, one for
  // each key in order, so the second key was not served from the first binding.
  for (const auto& l : desktop.backend().Lines()) {
    if (l.rfind("bind ", 0) == 0) binds.push_back(l);
  }
  EXPECT_EQ(binds, (std::vector<std::string>{"bind toggle-dictation CTRL+ALT+space",
                                             "bind toggle-dictation CTRL+SHIFT+F9"}));
}

TEST_F(HotkeyPortal, WithoutThePortalTheErrorSaysWhatToDo) {
  // The backend double runs without the portal in front of it, so registration must fail with
  // advice that the user can follow.
  PortalDesktop desktop({}, /*frontend=*/false);
  ASSERT_TRUE(desktop.ok());
  auto hk = Register("ctrl+alt+space", "toggle", nullptr);
  ASSERT_FALSE(hk.ok());
  EXPECT_EQ(hk.error().message(),
            "register hotkey \"ctrl+alt+space\": this desktop offers no global shortcuts to "
            "applications; bind \"murmel --toggle\" to a key in the desktop's keyboard settings");
}

}  // namespace
}  // namespace murmel::hotkey
