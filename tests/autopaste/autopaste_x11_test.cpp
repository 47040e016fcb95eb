// Auto-paste on a real X server (Xvfb): the clipboard is ours (clip), the paste target a GTK
// entry in another process, keys held by xdotool.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "autopaste/autopaste.h"
#include "autopaste/autopaste_internal.h"
#include "clip/clip.h"
#include "support/child.h"
#include "support/xvfb.h"

namespace murmel::autopaste {
namespace {

using namespace std::chrono_literals;
using internal::KeyboardInput;
using internal::Press;
using internal::Release;
using testing::RunTool;

// The GTK entry window of the paste_target helper.
class PasteTarget {
 public:
  // The child writes its log into dir_, so dir_ must be declared before child_. Destruction then
  // runs the other way round, and the child goes before its folder.
  PasteTarget() : child_({PASTE_TARGET}, {}, dir_ / "out.log") {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      std::string out = testing::ReadFile(dir_ / "out.log");
      // The newline is required as well, because the log may be read while the id is half written,
      // and a cut-off number would still parse.
      if (auto at = out.find("ready "); at != std::string::npos && out.find('\n', at) != out.npos) {
        window_ = std::stoul(out.substr(at + 6));
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "paste target did not come up";
  }
  pid_t pid() const { return child_.pid(); }
  void Focus() {
    // With --sync the tool returns once the focus has moved; keys sent earlier could go to another
    // window.
    auto r = RunTool({"xdotool", "windowfocus", "--sync", std::to_string(window_)});
    ASSERT_EQ(r.status, 0);
  }
  // The entry's last text.
  std::string Text() {
    // The whole log is read again on each call and the last "text:" line wins. Before the first
    // change of the entry the result is empty.
    std::string out = testing::ReadFile(dir_ / "out.log"), last, line;
    std::istringstream in(out);
    while (std::getline(in, line)) {
      if (line.rfind("text:", 0) == 0) last = line.substr(5);
    }
    return last;
  }
  // On timeout this returns the text seen last instead of failing, so the caller's comparison
  // prints what really arrived.
  std::string WaitText(const std::string& want, std::chrono::milliseconds timeout = 5s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    std::string got;
    while ((got = Text()) != want && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
    }
    return got;
  }

 private:
  testing::TempDir dir_;
  testing::Child child_;
  unsigned long window_ = 0;
};

// Passes everything to the real backend and keeps the batches it sends.
class Recording : public internal::Backend {
 public:
  explicit Recording(std::unique_ptr<Backend> real) : real_(std::move(real)) {}
  std::optional<int64_t> ForegroundProcess() override { return real_->ForegroundProcess(); }
  int64_t CurrentProcess() override { return real_->CurrentProcess(); }
  bool KeyHeld(uint16_t vk) override { return real_->KeyHeld(vk); }
  Sent SendInput(const std::vector<KeyboardInput>& r) override {
    // Stored before the call, so a batch counts as attempted even when the real backend fails to
    // send it.
    batches.push_back(r);
    return real_->SendInput(r);
  }
  std::string_view SenderName() const override { return real_->SenderName(); }
  std::vector<std::vector<KeyboardInput>> batches;

 private:
  std::unique_ptr<Backend> real_;
};

std::unique_ptr<internal::Backend> Real() {
  auto b = internal::OpenBackend();
  EXPECT_TRUE(b.ok()) << b.error().message();
  return b.ok() ? std::move(*b) : nullptr;
}

// A window of this process, carrying our pid, with an inner child window.
class OwnWindow {
 public:
  OwnWindow() : d_(XOpenDisplay(nullptr)) {
    Window root = DefaultRootWindow(d_);
    top_ = XCreateSimpleWindow(d_, root, 10, 10, 200, 100, 0, 0, 0);
    inner_ = XCreateSimpleWindow(d_, top_, 0, 0, 100, 50, 0, 0, 0);
    // Xlib reads format-32 property data as an array of long, which is 8 bytes on 64-bit Linux, so
    // a plain pid_t would be too short here.
    long pid = getpid();
    XChangeProperty(d_, top_, XInternAtom(d_, "_NET_WM_PID", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(&pid), 1);
    XSelectInput(d_, top_, StructureNotifyMask | KeyPressMask | KeyReleaseMask);
    XSelectInput(d_, inner_, KeyPressMask | KeyReleaseMask);
    // The child is mapped first, so it becomes viewable together with its parent.
    XMapWindow(d_, inner_);
    XMapWindow(d_, top_);
    // Setting the focus to a window that is not yet viewable is an X error, so the constructor
    // waits until the server reports the mapping.
    XEvent ev;
    do XWindowEvent(d_, top_, StructureNotifyMask, &ev);
    while (ev.type != MapNotify);
  }
  ~OwnWindow() {
    // The property sits on the root window and would outlive this one, naming a destroyed window
    // to the tests that follow on the same server.
    SetActive(0);
    XDestroyWindow(d_, top_);
    XCloseDisplay(d_);
  }
  void FocusInner() {
    XSetInputFocus(d_, inner_, RevertToParent, CurrentTime);
    // XSync waits until the server has handled the request. The backend asks about the focus
    // separately, and could otherwise still see the old state.
    XSync(d_, False);
  }
  void FocusNone() {
    XSetInputFocus(d_, None, RevertToNone, CurrentTime);
    XSync(d_, False);
  }
  // Names a window as _NET_ACTIVE_WINDOW on the root, as a window manager would; 0 removes it.
  void SetActive(Window w) {
    Atom a = XInternAtom(d_, "_NET_ACTIVE_WINDOW", False);
    if (w) {
      XChangeProperty(d_, DefaultRootWindow(d_), a, XA_WINDOW, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&w), 1);
    } else {
      XDeleteProperty(d_, DefaultRootWindow(d_), a);
    }
    XSync(d_, False);
  }
  Window top() const { return top_; }
  int KeyEvents() {
    // Fetches events the server has already sent but this client has not read; without it the
    // count could be too low. Counting also removes the events from the queue.
    XSync(d_, False);
    int n = 0;
    XEvent ev;
    while (XCheckMaskEvent(d_, KeyPressMask | KeyReleaseMask, &ev)) n++;
    return n;
  }

 private:
  Display* d_;
  Window top_, inner_;
};

class AutopasteX11 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Server and loop are shared by the whole suite, and the server must be up before GTK connects
    // to it. If it does not start, loop_ stays null and SetUp fails each test.
    xvfb_ = new testing::Xvfb();
    if (!xvfb_->ok()) return;
    auto loop = clip::GtkLoop::Start();
    ASSERT_TRUE(loop.ok()) << loop.error().message();
    // Ownership passes to the raw static pointer, which TearDownTestSuite deletes.
    loop_ = std::move(*loop).release();
  }
  static void TearDownTestSuite() {
    // The loop goes before the server it is connected to.
    delete loop_;
    loop_ = nullptr;
    delete xvfb_;
    xvfb_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(loop_); }
  // Held keys are state of the shared server, so a test that stops early would otherwise leave
  // Ctrl or Shift down for the next one.
  void TearDown() override { RunTool({"xdotool", "keyup", "ctrl", "shift", "alt"}); }

  static testing::Xvfb* xvfb_;
  static clip::GtkLoop* loop_;
};
testing::Xvfb* AutopasteX11::xvfb_ = nullptr;
clip::GtkLoop* AutopasteX11::loop_ = nullptr;

const std::vector<KeyboardInput> kPaste = {Press(17), Press(86), Release(86), Release(17)};

TEST_F(AutopasteX11, PasteArrivesInTheFocusedWindowOfAnotherProgram) {
  ASSERT_TRUE(clip::Write("pasted – ü text").ok());
  PasteTarget target;
  target.Focus();
  // The target's pid, not ours, must be found here, or Send would refuse to type.
  EXPECT_EQ(Real()->ForegroundProcess(), std::optional<int64_t>(target.pid()));

  EXPECT_TRUE(Send().ok());
  EXPECT_EQ(target.WaitText("pasted – ü text"), "pasted – ü text");
}

TEST_F(AutopasteX11, NoModifierHeldSendsTheFourRecords) {
  ASSERT_TRUE(clip::Write("four").ok());
  PasteTarget target;
  target.Focus();
  Recording rec(Real());
  {
    // SendWith is called directly to pass in the recorder, so the test itself holds the paste lock
    // around it.
    std::lock_guard l(internal::PasteLock());
    EXPECT_TRUE(internal::SendWith(rec).ok());
  }
  ASSERT_EQ(rec.batches.size(), 1u);
  EXPECT_EQ(rec.batches[0], kPaste);
  EXPECT_EQ(target.WaitText("four"), "four");
}

TEST_F(AutopasteX11, HeldCtrlAndShiftAreReleasedBeforeThePaste) {
  ASSERT_TRUE(clip::Write("after release").ok());
  PasteTarget target;
  target.Focus();
  ASSERT_EQ(RunTool({"xdotool", "keydown", "ctrl+shift"}).status, 0);
  // A second backend watches the keys before and after, since the recorder owns the one that
  // sends.
  auto probe = Real();
  ASSERT_TRUE(probe->KeyHeld(17) && probe->KeyHeld(16));

  Recording rec(Real());
  {
    std::lock_guard l(internal::PasteLock());
    EXPECT_TRUE(internal::SendWith(rec).ok());
  }
  ASSERT_EQ(rec.batches.size(), 1u);
  // Ctrl is released before Shift, in the order PasteRecords asks about them, followed by the
  // usual four records.
  std::vector<KeyboardInput> want = {Release(17), Release(16)};
  want.insert(want.end(), kPaste.begin(), kPaste.end());
  EXPECT_EQ(rec.batches[0], want);
  EXPECT_FALSE(probe->KeyHeld(17));
  EXPECT_FALSE(probe->KeyHeld(16));
  EXPECT_EQ(target.WaitText("after release"), "after release");
}

TEST_F(AutopasteX11, OurOwnWindowIsRefusedAndGetsNoKeys) {
  ASSERT_TRUE(clip::Write("must not arrive").ok());
  OwnWindow own;
  own.FocusInner();  // the pid sits on the top-level window, the focus on its child
  Recording rec(Real());
  Error err;
  {
    std::lock_guard l(internal::PasteLock());
    // The guard's block ends before the plain Send below, which has to take its own turn.
    err = internal::SendWith(rec);
  }
  EXPECT_TRUE(Is(err, ErrForegroundSelf()));
  EXPECT_TRUE(rec.batches.empty());
  EXPECT_EQ(Send().message(), "foreground window belongs to murmel");
  // Stray keys would need a moment to arrive, so the count of zero is taken after a pause.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(own.KeyEvents(), 0);
}

TEST_F(AutopasteX11, ActiveWindowNamedByTheWindowManagerCountsWithoutFocus) {
  OwnWindow own;
  // With neither focus nor property there is no foreground process; setting the property alone is
  // then enough to find ours.
  own.FocusNone();
  EXPECT_EQ(Real()->ForegroundProcess(), std::nullopt);
  own.SetActive(own.top());
  EXPECT_EQ(Real()->ForegroundProcess(), std::optional<int64_t>(getpid()));
  EXPECT_TRUE(Is(Send(), ErrForegroundSelf()));
}

TEST_F(AutopasteX11, ConcurrentPastesQueueAndBothArrive) {
  // Each paste adds one "x", so "xx" shows that both went through and neither broke up the other's
  // key sequence.
  ASSERT_TRUE(clip::Write("x").ok());
  PasteTarget target;
  target.Focus();
  auto start = std::chrono::steady_clock::now();
  // Each thread writes its own result, and both are read after the joins.
  Error a, b;
  std::thread t1([&] { a = Send(); });
  std::thread t2([&] { b = Send(); });
  t1.join();
  t2.join();
  EXPECT_TRUE(a.ok()) << a.message();
  EXPECT_TRUE(b.ok()) << b.message();
  // Each paste waits 80 ms inside the lock, so two take at least 160 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2 * internal::kSettleDelay);
  EXPECT_EQ(target.WaitText("xx"), "xx");
}

}  // namespace
}  // namespace murmel::autopaste
