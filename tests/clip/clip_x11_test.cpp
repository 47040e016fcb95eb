// The clipboard on a real X server (Xvfb), read back by another program (xclip).
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "clip/clip.h"
#include "support/child.h"
#include "support/wait.h"
#include "support/xvfb.h"

namespace murmel::clip {
namespace {

using namespace std::chrono_literals;
using testing::RunTool;

std::string ReadClipboard() {
  auto r = RunTool({"xclip", "-o", "-selection", "clipboard"}, 5000);
  return r.status == 0 ? r.out : "<xclip failed with status " + std::to_string(r.status) + ">";
}

class ClipX11 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    xvfb_ = new testing::Xvfb();
    if (!xvfb_->ok()) return;
    auto loop = GtkLoop::Start();
    ASSERT_TRUE(loop.ok()) << loop.error().message();
    loop_ = std::move(*loop).release();
  }
  static void TearDownTestSuite() {
    delete loop_;  // GTK must be done with the display before the server goes
    loop_ = nullptr;
    delete xvfb_;
    xvfb_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(loop_); }

  static testing::Xvfb* xvfb_;
  static GtkLoop* loop_;
};
testing::Xvfb* ClipX11::xvfb_ = nullptr;
GtkLoop* ClipX11::loop_ = nullptr;

TEST_F(ClipX11, AnotherProgramReadsWhatWasWritten) {
  for (const char* text : {"hello world", "Grüße — 你好 🎤", "two\nlines\ttab"}) {
    ASSERT_TRUE(Write(text).ok()) << text;
    EXPECT_EQ(ReadClipboard(), text);
    EXPECT_EQ(ReadClipboard(), text);  // served again and again
  }
}

TEST_F(ClipX11, BrokenBytesArriveAsReplacementCharacters) {
  ASSERT_TRUE(Write("ok\xff").ok());
  EXPECT_EQ(ReadClipboard(), "ok\uFFFD");
}

TEST_F(ClipX11, WriteTakesTheClipboardFromAnotherOwner) {
  testing::TempDir dir;
  testing::WriteFile(dir / "in.txt", "from xclip");
  // -quiet keeps xclip in the foreground, so it is the process we stop by PID.
  testing::Child owner({"xclip", "-quiet", "-selection", "clipboard", "-i", dir / "in.txt"});
  testing::WaitUntil([] { return ReadClipboard() == "from xclip"; }, 5s, 20ms);
  ASSERT_EQ(ReadClipboard(), "from xclip");

  ASSERT_TRUE(Write("from murmel").ok());
  EXPECT_EQ(ReadClipboard(), "from murmel");
  // xclip ends once it has lost the selection.
  EXPECT_TRUE(testing::WaitUntil([&] { return !owner.Running(); }, 5s, 20ms));
}

TEST_F(ClipX11, WritesFromManyThreadsAndFromTheLoopThread) {
  std::vector<std::thread> writers;
  for (int i = 0; i < 4; i++) {
    writers.emplace_back([i] {
      Error err = Write("writer " + std::to_string(i));
      EXPECT_TRUE(err.ok()) << err.message();
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(ReadClipboard().rfind("writer ", 0), 0u);

  // On the loop's own thread Write acts at once instead of waiting for itself.
  std::promise<Error> done;
  g_idle_add(
      [](gpointer p) -> gboolean {
        static_cast<std::promise<Error>*>(p)->set_value(Write("from the loop thread"));
        return G_SOURCE_REMOVE;
      },
      &done);
  auto f = done.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(f.get().ok());
  EXPECT_EQ(ReadClipboard(), "from the loop thread");
}

}  // namespace
}  // namespace murmel::clip
