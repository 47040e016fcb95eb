// Auto-paste in a Wayland session on real compositors: through sway's virtual-keyboard protocol
// into another client's focused window (which then pastes murmel's clipboard), never into
// murmel's own active window; on weston, which offers no way to send keys, a refusal that types
// nothing.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <future>
#include <thread>

#include "autopaste/autopaste.h"
#include "clip/clip.h"
#include "wayland/compositor.h"
#include "wayland/keyboard.h"
#include "wayland/session.h"
#include "wayland/target.h"

namespace murmel::autopaste {
namespace {

using namespace std::chrono_literals;
using testing::Compositor;

bool Typed(testing::KeyTarget& t) {
  for (const auto& l : t.Lines()) {
    if (l.rfind("key:", 0) == 0 || l.rfind("text:", 0) == 0) return true;
  }
  return false;
}

TEST(PasteSway, CtrlVReachesTheFocusedWindowOfAnotherClient) {
  Compositor sway(Compositor::Kind::kSway);
  ASSERT_TRUE(sway.ok());
  ASSERT_EQ(wayland::Current(), wayland::Session::kWayland);
  testing::SeatKeyboard keyboard;
  ASSERT_TRUE(keyboard.ok());
  EXPECT_EQ(Method(), "virtual-keyboard");

  testing::KeyTarget target;
  ASSERT_FALSE(target.WaitFor("focus").empty()) << "the target never got the focus";
  ASSERT_TRUE(clip::Write("dictated text").ok());
  Error err = Send();
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(target.WaitFor("key:v"), "key:v+ctrl");
  EXPECT_EQ(target.WaitFor("text:"), "text:dictated text");

  // A second paste lands too (a fresh keyboard each time, the same keymap).
  ASSERT_TRUE(clip::Write(" and more").ok());
  ASSERT_TRUE(Send().ok());
  EXPECT_EQ(target.WaitFor("text:dictated text and"), "text:dictated text and more");
}

TEST(PasteSway, NothingIsTypedWhileMurmelsOwnWindowIsActive) {
  Compositor sway(Compositor::Kind::kSway);
  ASSERT_TRUE(sway.ok());
  testing::SeatKeyboard keyboard;
  ASSERT_TRUE(keyboard.ok());
  testing::KeyTarget target;
  ASSERT_FALSE(target.WaitFor("focus").empty());

  // This process's own window, shown last, takes the focus from the target.
  auto loop = clip::GtkLoop::Start();
  ASSERT_TRUE(loop.ok()) << loop.error().message();
  g_idle_add(
      [](gpointer) -> gboolean {
        GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(w), 200, 100);
        gtk_widget_show_all(w);
        gtk_window_present(GTK_WINDOW(w));
        return G_SOURCE_REMOVE;
      },
      nullptr);
  bool active = false;
  for (int i = 0; i < 50 && !active; i++) {  // until the compositor has given it the focus
    std::promise<bool> p;
    auto f = p.get_future();
    g_idle_add(
        [](gpointer data) -> gboolean {
          bool any = false;
          GList* all = gtk_window_list_toplevels();
          for (GList* l = all; l; l = l->next)
            any = any || gtk_window_is_active(GTK_WINDOW(l->data));
          g_list_free(all);
          static_cast<std::promise<bool>*>(data)->set_value(any);
          return G_SOURCE_REMOVE;
        },
        &p);
    active = f.get();
    if (!active) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(active);
  Error err = Send();
  EXPECT_TRUE(Is(err, ErrForegroundSelf())) << err.message();
  EXPECT_EQ(err.message(), "foreground window belongs to murmel");
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(Typed(target));
  loop->reset();
}

TEST(PasteWeston, NoWayToPasteIsSaidAndNothingIsTyped) {
  Compositor weston(Compositor::Kind::kWeston);
  ASSERT_TRUE(weston.ok());
  ASSERT_EQ(wayland::Current(), wayland::Session::kWayland);
  EXPECT_EQ(Method(), "none");
  testing::KeyTarget target;
  ASSERT_FALSE(target.WaitFor("focus").empty());
  Error err = Send();
  EXPECT_TRUE(Is(err, ErrPasteUnavailable())) << err.message();
  EXPECT_EQ(err.message(), "pasting is not available on this desktop");
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(Typed(target));
}

}  // namespace
}  // namespace murmel::autopaste
