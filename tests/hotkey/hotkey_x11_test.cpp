// The X11 hotkey against a real X server (Xvfb), with chords typed by xdotool.
// gtest first: Xlib defines macros (None, True, False) that clash with its names.
#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "hotkey/hotkey.h"
#include "hotkey/hotkey_internal.h"
#include "hotkey/x11_keys.h"
#include "support/xvfb.h"

namespace murmel::hotkey {
namespace {

using namespace std::chrono_literals;
using testing::RunTool;

// Events as delivered, with the id of the delivering thread. Shared with the callback, which
// may outlive the test body for a moment.
struct Log {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;
  std::vector<uint32_t> threads;

  Callback Fn(std::shared_ptr<Log> self) {
    return [self](const Event& e) {
      std::lock_guard l(self->mu);
      self->events.push_back(e);
      self->threads.push_back(static_cast<uint32_t>(syscall(SYS_gettid)));
      self->cv.notify_all();
    };
  }
  // Waits until n events arrived; returns a copy of what is there.
  std::vector<std::string> WaitFor(size_t n, std::chrono::milliseconds timeout = 3s) {
    std::unique_lock l(mu);
    cv.wait_for(l, timeout, [&] { return events.size() >= n; });
    return events;
  }
  std::vector<std::string> Snapshot() {
    std::lock_guard l(mu);
    return events;
  }
};

void Xdo(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = RunTool(argv);
  ASSERT_EQ(r.status, 0) << "xdotool failed";
}

size_t ThreadCount() {
  // The first thread a process creates may bring helper threads of the runtime with it (the
  // ThreadSanitizer's background thread): create one before counting so they already exist.
  static const bool warmed = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)warmed;
  size_t n = 0;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') n++;
  }
  closedir(d);
  return n;
}

// A second X client of the test itself: grabs keys as "another program" would and inspects the
// server's state.
class OtherClient {
 public:
  OtherClient() : d_(XOpenDisplay(nullptr)) {}
  ~OtherClient() {
    if (d_) XCloseDisplay(d_);
  }
  Display* get() const { return d_; }
  KeyCode Code(KeySym s) const { return XKeysymToKeycode(d_, s); }
  // Grabs keycode with mods on the root window; true when the server accepted it.
  bool Grab(KeyCode kc, unsigned mods) {
    static int last_error;
    last_error = 0;
    auto old = XSetErrorHandler([](Display*, XErrorEvent* e) {
      last_error = e->error_code;
      return 0;
    });
    XGrabKey(d_, kc, mods, DefaultRootWindow(d_), False, GrabModeAsync, GrabModeAsync);
    XSync(d_, False);
    XSetErrorHandler(old);
    return last_error == 0;
  }
  // Releases and presses the key again in one request batch, faster than any poll.
  void ReleaseAndPressAgain(KeySym sym) {
    KeyCode kc = Code(sym);
    XTestFakeKeyEvent(d_, kc, False, CurrentTime);
    XTestFakeKeyEvent(d_, kc, True, CurrentTime);
    XSync(d_, False);
  }
  void Ungrab(KeyCode kc, unsigned mods) {
    XUngrabKey(d_, kc, mods, DefaultRootWindow(d_));
    XSync(d_, False);
  }

 private:
  Display* d_;
};

class HotkeyX11 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { xvfb_ = new testing::Xvfb(); }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(xvfb_->ok()); }

  std::shared_ptr<Log> log_ = std::make_shared<Log>();
  static testing::Xvfb* xvfb_;
};
testing::Xvfb* HotkeyX11::xvfb_ = nullptr;

TEST_F(HotkeyX11, ChordPressGivesOneToggleOffTheLoopThread) {
  auto hk = Register("ctrl+shift+space", "toggle", log_->Fn(log_));
  ASSERT_TRUE(hk.ok()) << hk.error().message();
  EXPECT_NE(hk->ThreadID(), 0u);

  Xdo({"key", "ctrl+shift+space"});
  EXPECT_EQ(log_->WaitFor(1), std::vector<std::string>{"toggle"});
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(log_->Snapshot().size(), 1u);
  {
    std::lock_guard l(log_->mu);
    EXPECT_NE(log_->threads[0], hk->ThreadID());
    EXPECT_NE(log_->threads[0], static_cast<uint32_t>(syscall(SYS_gettid)));
  }
  // Other keys and the bare key do not count.
  Xdo({"key", "ctrl+a", "space", "ctrl+space"});
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(log_->Snapshot().size(), 1u);
  EXPECT_TRUE(hk->Close().ok());
}

TEST_F(HotkeyX11, HeldChordWithAutoRepeatIsOneEvent) {
  OtherClient x;
  ASSERT_TRUE(x.get());
  // Fast repeat so that many repeats happen while the chord is held.
  ASSERT_TRUE(XkbSetAutoRepeatRate(x.get(), XkbUseCoreKbd, 100, 20));
  XKeyboardState ks;
  XGetKeyboardControl(x.get(), &ks);
  ASSERT_EQ(ks.global_auto_repeat, AutoRepeatModeOn);
  XSync(x.get(), False);

  auto hk = Register("ctrl+shift+space", "toggle", log_->Fn(log_));
  ASSERT_TRUE(hk.ok()) << hk.error().message();
  Xdo({"keydown", "ctrl+shift+space"});
  std::this_thread::sleep_for(600ms);
  Xdo({"keyup", "space"});
  Xdo({"keyup", "ctrl+shift"});
  EXPECT_EQ(log_->WaitFor(1), std::vector<std::string>{"toggle"});
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(log_->Snapshot().size(), 1u);
  // After the release the next press counts again.
  Xdo({"key", "ctrl+shift+space"});
  EXPECT_EQ(log_->WaitFor(2).size(), 2u);
}

TEST_F(HotkeyX11, ChordWorksWithCapsLockAndNumLockOn) {
  auto hk = Register("alt+f5", "toggle", log_->Fn(log_));
  ASSERT_TRUE(hk.ok()) << hk.error().message();
  size_t n = 0;
  for (const char* lock : {"Caps_Lock", "Num_Lock", "Caps_Lock"}) {
    Xdo({"key", lock});  // caps on; caps and num on; num on
    Xdo({"key", "alt+F5"});
    EXPECT_EQ(log_->WaitFor(++n).size(), n) << "after " << lock;
  }
  Xdo({"key", "Num_Lock"});
}

TEST_F(HotkeyX11, RootWindowNeverSelectsKeyEvents) {
  auto hk = Register("ctrl+alt+k", "toggle", log_->Fn(log_));
  ASSERT_TRUE(hk.ok()) << hk.error().message();
  OtherClient x;
  XWindowAttributes attrs;
  ASSERT_TRUE(XGetWindowAttributes(x.get(), DefaultRootWindow(x.get()), &attrs));
  EXPECT_EQ(attrs.all_event_masks & (KeyPressMask | KeyReleaseMask), 0);
}

TEST_F(HotkeyX11, PushPressHoldRelease) {
  auto hk = Register("ctrl+shift+space", "push", log_->Fn(log_));
  ASSERT_TRUE(hk.ok()) << hk.error().message();
  Xdo({"keydown", "ctrl+shift+space"});
  EXPECT_EQ(log_->WaitFor(1), std::vector<std::string>{"push_start"});
  Xdo({"keyup", "shift"});  // Ctrl and Space still held: the push goes on
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(log_->Snapshot().size(), 1u);
  Xdo({"keyup", "ctrl"});
  EXPECT_EQ(log_->WaitFor(2), (std::vector<std::string>{"push_start", "push_stop"}));
  Xdo({"keyup", "space"});
  std::lock_guard l(log_->mu);
  EXPECT_EQ(log_->threads[0], log_->threads[1]);  // one poller thread per push
  EXPECT_NE(log_->threads[0], hk->ThreadID());
}

TEST_F(HotkeyX11, PushEndsWhenTheKeyIsReleased) {
  auto hk = Register("ctrl+y", "push", log_->Fn(log_));
  ASSERT_TRUE(hk.ok()) << hk.error().message();
  Xdo({"keydown", "ctrl+y"});
  EXPECT_EQ(log_->WaitFor(1), std::vector<std::string>{"push_start"});
  Xdo({"keyup", "y"});
  EXPECT_EQ(log_->WaitFor(2), (std::vector<std::string>{"push_start", "push_stop"}));
  Xdo({"keyup", "ctrl"});
}

TEST_F(HotkeyX11, SecondPressWhileHeldIsDropped) {
  auto hk = Register("ctrl+shift+space", "push", log_->Fn(log_));
  ASSERT_TRUE(hk.ok()) << hk.error().message();
  Xdo({"keydown", "ctrl+shift+space"});
  EXPECT_EQ(log_->WaitFor(1), std::vector<std::string>{"push_start"});
  OtherClient x;
  x.ReleaseAndPressAgain(XK_space);
  EXPECT_EQ(log_->WaitFor(2), (std::vector<std::string>{"push_start", "push_dropped"}));
  Xdo({"keyup", "space", "keyup", "ctrl+shift"});
  EXPECT_EQ(log_->WaitFor(3),
            (std::vector<std::string>{"push_start", "push_dropped", "push_stop"}));
}

TEST_F(HotkeyX11, DeadlineWhileHeldThenANewPush) {
  // The deadline (1 s) is long enough for the second push's release to come before it even on a
  // busy machine, where starting xdotool alone can take hundreds of milliseconds.
  Options opts;
  opts.poll_interval = 20ms;
  opts.max_polls = 50;
  auto hk = Register("ctrl+shift+space", "push", log_->Fn(log_), opts);
  ASSERT_TRUE(hk.ok()) << hk.error().message();
  Xdo({"keydown", "ctrl+shift+space"});
  EXPECT_EQ(log_->WaitFor(2), (std::vector<std::string>{"push_start", "push_deadline"}));
  Xdo({"keyup", "space", "keyup", "ctrl+shift"});
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(log_->Snapshot().size(), 2u);
  Xdo({"keydown", "ctrl+shift+space"});
  EXPECT_EQ(log_->WaitFor(3).back(), "push_start");
  Xdo({"keyup", "space", "keyup", "ctrl+shift"});
  EXPECT_EQ(log_->WaitFor(4).back(), "push_stop");
}

TEST_F(HotkeyX11, CloseDuringPushGivesPushStop) {
  auto hk = Register("ctrl+shift+space", "push", log_->Fn(log_));
  ASSERT_TRUE(hk.ok()) << hk.error().message();
  Xdo({"keydown", "ctrl+shift+space"});
  EXPECT_EQ(log_->WaitFor(1), std::vector<std::string>{"push_start"});
  EXPECT_TRUE(hk->Close().ok());
  EXPECT_EQ(log_->WaitFor(2), (std::vector<std::string>{"push_start", "push_stop"}));
  Xdo({"keyup", "space", "keyup", "ctrl+shift"});
}

TEST_F(HotkeyX11, ChordHeldByAnotherClientIsRefusedAndLeavesNothingBehind) {
  OtherClient other;
  ASSERT_TRUE(other.get());
  const KeyCode space = other.Code(XK_space);
  struct Case {
    const char* name;
    unsigned mods;
  };
  // Another program holding the plain chord, or only its Num Lock variant.
  for (Case c : {Case{"plain", ControlMask | ShiftMask},
                 Case{"num lock", ControlMask | ShiftMask | Mod2Mask}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(other.Grab(space, c.mods));
    size_t threads = ThreadCount();
    auto hk = Register("Ctrl+Shift+Space", "toggle", log_->Fn(log_));
    ASSERT_FALSE(hk.ok());
    EXPECT_EQ(hk.error().message(),
              "register hotkey \"Ctrl+Shift+Space\": the key combination is already in use by "
              "another program");
    EXPECT_EQ(ThreadCount(), threads);
    other.Ungrab(space, c.mods);
    // Every variant is free again: nothing of the failed registration stayed grabbed.
    for (unsigned lock :
         {0u, unsigned{LockMask}, unsigned{Mod2Mask}, unsigned{LockMask | Mod2Mask}}) {
      EXPECT_TRUE(other.Grab(space, ControlMask | ShiftMask | lock));
      other.Ungrab(space, ControlMask | ShiftMask | lock);
    }
  }
}

TEST_F(HotkeyX11, CloseReleasesTheChordAndActsOnce) {
  OtherClient other;
  const KeyCode f9 = other.Code(XK_F9);
  auto hk = Register("win+f9", "toggle", nullptr);
  ASSERT_TRUE(hk.ok()) << hk.error().message();
  EXPECT_FALSE(other.Grab(f9, Mod4Mask));
  Xdo({"key", "super+F9"});  // no callback: ignored
  EXPECT_TRUE(hk->Close().ok());
  EXPECT_TRUE(hk->Close().ok());
  EXPECT_TRUE(other.Grab(f9, Mod4Mask));
  other.Ungrab(f9, Mod4Mask);
  // A closed hotkey can be registered again.
  auto again = Register("win+f9", "toggle", log_->Fn(log_));
  ASSERT_TRUE(again.ok()) << again.error().message();
  Xdo({"key", "super+F9"});
  EXPECT_EQ(log_->WaitFor(1), std::vector<std::string>{"toggle"});
}

TEST_F(HotkeyX11, DestroyingTheHotkeyReleasesTheChord) {
  OtherClient other;
  const KeyCode kc = other.Code(XK_equal);
  size_t threads = ThreadCount();
  {
    auto hk = Register("ctrl+shift+", "toggle", nullptr);
    ASSERT_TRUE(hk.ok()) << hk.error().message();
    EXPECT_FALSE(other.Grab(kc, ControlMask | ShiftMask));
  }
  EXPECT_TRUE(other.Grab(kc, ControlMask | ShiftMask));
  other.Ungrab(kc, ControlMask | ShiftMask);
  EXPECT_EQ(ThreadCount(), threads);
}

TEST_F(HotkeyX11, NoDisplayIsARegistrationError) {
  std::string display = std::getenv("DISPLAY");
  setenv("DISPLAY", ":59999", 1);
  auto hk = Register("ctrl+a", "toggle", nullptr);
  setenv("DISPLAY", display.c_str(), 1);
  ASSERT_FALSE(hk.ok());
  EXPECT_EQ(hk.error().message(), "register hotkey \"ctrl+a\": cannot open X display \":59999\"");
}

// F13 to F24 are missing from most keyboards; the others must all be found.
TEST_F(HotkeyX11, EveryParsableKeyHasAKeyOnTheKeyboard) {
  OtherClient x;
  for (uint32_t code = 0; code < 256; code++) {
    auto syms = x11::KeysymsFor(code);
    bool parsable = false;
    for (const char* name :
         {"space", "tab",  "enter", "esc",    "backspace", "delete", "left", "up", "right",
          "down",  "home", "end",   "pageup", "pagedown",  ";",      "=",    ",",  "-",
          ".",     "/",    "`",     "[",      "\\",        "]",      "'"}) {
      if (internal::ParseKey(name) == code) parsable = true;
    }
    if ((code >= 'A' && code <= 'Z') || (code >= '0' && code <= '9') ||
        (code >= 112 && code <= 123)) {
      parsable = true;
    }
    if (!parsable) continue;
    ASSERT_FALSE(syms.empty()) << code;
    EXPECT_NE(XKeysymToKeycode(x.get(), syms[0]), 0) << "virtual key " << code;
  }
}

TEST_F(HotkeyX11, KeyMissingFromTheKeyboardIsARegistrationError) {
  // Xvfb's keyboard, like most, has no F24 key.
  auto hk = Register("ctrl+f24", "toggle", nullptr);
  ASSERT_FALSE(hk.ok());
  EXPECT_EQ(hk.error().message(),
            "register hotkey \"ctrl+f24\": the keyboard has no key for this combination");
}

}  // namespace
}  // namespace murmel::hotkey
