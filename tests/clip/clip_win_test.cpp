// The Windows clipboard (run under wine): what Write puts there reads back as the same Unicode
// text, and a clipboard another window holds open is waited for, for a while.
#include <windows.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/win32.h"
#include "clip/clip.h"
#include "clip/clip_internal.h"

namespace murmel::clip {
namespace {

using namespace std::chrono_literals;

// Tries for about half a second to open the clipboard, as another program may hold it briefly. The
// marker text comes back when no Unicode text could be read, which keeps that case apart from an
// empty string.
std::string ReadBack() {
  std::string out = "<no text>";
  for (int i = 0; i < 50 && !::OpenClipboard(nullptr); i++) std::this_thread::sleep_for(10ms);
  // The handle stays the clipboard's property, so it is locked and read but not freed.
  if (HANDLE h = ::GetClipboardData(CF_UNICODETEXT)) {
    if (auto* p = static_cast<const wchar_t*>(::GlobalLock(h))) {
      out = win::Narrow(p);
      ::GlobalUnlock(h);
    }
  }
  ::CloseClipboard();
  return out;
}

// Holds the clipboard open from another thread for a while.
class Holder {
 public:
  // Returns only once the thread has tried to open the clipboard, so a test can call Write right
  // away and be sure to meet the holder.
  explicit Holder(std::chrono::milliseconds hold) {
    // Started in the body, after ready_ and opened_ have their initial values.
    thread_ = std::thread([this, hold] {
      // The window is made and destroyed on the same thread because Windows lets only the creating
      // thread destroy it.
      HWND w = ::CreateWindowExW(0, L"STATIC", L"holder", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                 nullptr, nullptr);
      opened_ = ::OpenClipboard(w) != 0;
      // Set after opened_, so whoever sees ready_ as true also sees the final opened_, which is
      // not atomic itself.
      ready_.store(true);
      std::this_thread::sleep_for(hold);
      if (opened_) ::CloseClipboard();
      ::DestroyWindow(w);
    });
    while (!ready_.load()) std::this_thread::sleep_for(1ms);
  }
  // Blocks until the hold time is over and the clipboard is closed, so code after the holder's
  // scope can open it.
  ~Holder() { thread_.join(); }
  bool opened() const { return opened_; }

 private:
  std::thread thread_;
  std::atomic<bool> ready_{false};
  bool opened_ = false;
};

TEST(ClipWindows, RoundTripOfUnicodeText) {
  for (std::string text : {"hello", "Grüße aus Köln — “quoted”",
                           "emoji 🎙️ outside the basic plane", "two\r\nlines"}) {
    ASSERT_TRUE(Write(text).ok()) << text;
    EXPECT_EQ(ReadBack(), text);
  }
  EXPECT_EQ(Write("").message(), "clipboard text is empty");
  EXPECT_EQ(ReadBack(), "two\r\nlines") << "a refused text leaves the clipboard alone";
  // The broken byte arrives as U+FFFD, which is EF BF BD in UTF-8.
  ASSERT_TRUE(Write(std::string("bad \xff byte")).ok());
  EXPECT_EQ(ReadBack(), "bad \xEF\xBF\xBD byte");
}

TEST(ClipWindows, BusyClipboardIsWaitedForThenReported) {
  {
    // Short enough for Write to outlast.
    Holder h(150ms);
    ASSERT_TRUE(h.opened());
    Error err = Write("after a short wait");
    EXPECT_TRUE(err.ok()) << err.message();
  }
  EXPECT_EQ(ReadBack(), "after a short wait");
  {
    // Longer than Write is willing to wait, so it must give up with an error.
    Holder h(3s);
    ASSERT_TRUE(h.opened());
    Error err = Write("never");
    // Only the start is compared, since the rest describes the system's own error.
    EXPECT_EQ(err.message().rfind("clipboard unavailable: open clipboard: ", 0), 0u)
        << err.message();
  }
  EXPECT_EQ(ReadBack(), "after a short wait");
}

}  // namespace
}  // namespace murmel::clip
