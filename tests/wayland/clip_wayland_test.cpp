// The clipboard in a Wayland session, on real compositors: sway (data-control) and weston
// (wl-copy), each time while another client's window holds the keyboard focus; read back by
// wl-paste, as any other program would.
#include <gtest/gtest.h>

#include "clip/clip.h"
#include "wayland/compositor.h"
#include "wayland/session.h"
#include "wayland/target.h"

namespace murmel::clip {
namespace {

using testing::Compositor;
using testing::RunWaylandTool;

std::string Paste() {
  auto r = RunWaylandTool({"wl-paste", "--no-newline"});
  return r.status == 0 ? r.out
                       : "<wl-paste failed (" + std::to_string(r.status) + "): " + r.out + ">";
}

template <Compositor::Kind K>
class ClipOn : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { compositor_ = new Compositor(K); }
  static void TearDownTestSuite() {
    delete compositor_;
    compositor_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(compositor_->ok());
    ASSERT_EQ(wayland::Current(), wayland::Session::kWayland);
  }
  static Compositor* compositor_;
};
template <Compositor::Kind K>
Compositor* ClipOn<K>::compositor_ = nullptr;

using ClipSway = ClipOn<Compositor::Kind::kSway>;
using ClipWeston = ClipOn<Compositor::Kind::kWeston>;

// The shared body: written while the target window has the focus, read again and again, replaced
// by another program's copy and then written once more.
void WriteWhileAnotherWindowHasFocus() {
  testing::KeyTarget target;
  ASSERT_FALSE(target.WaitFor("ready").empty()) << "the focused client did not come up";
  for (const char* text : {"hello from murmel", "Grüße — 你好 🎤", "two\nlines"}) {
    ASSERT_TRUE(Write(text).ok()) << text;
    EXPECT_EQ(Paste(), text);
    EXPECT_EQ(Paste(), text);  // served as long as nothing else is copied
  }
  auto other = RunWaylandTool({"sh", "-c", "printf other | wl-copy"});
  ASSERT_EQ(other.status, 0) << other.out;
  EXPECT_EQ(Paste(), "other");
  ASSERT_TRUE(Write("mine again").ok());
  EXPECT_EQ(Paste(), "mine again");
}

TEST_F(ClipSway, DataControlSetsTheClipboardWithoutFocus) {
  EXPECT_EQ(Method(), "data-control");
  WriteWhileAnotherWindowHasFocus();
}

TEST_F(ClipWeston, WlCopySetsTheClipboardWithoutDataControl) {
  EXPECT_EQ(Method(), "wl-copy");
  WriteWhileAnotherWindowHasFocus();
}

TEST_F(ClipSway, ALostCompositorIsReportedAsAFailure) {
  ASSERT_TRUE(Write("before").ok());
  compositor_->Stop();
  Error err = Write("after");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("clipboard unavailable: ", 0), 0u) << err.message();
}

}  // namespace
}  // namespace murmel::clip
