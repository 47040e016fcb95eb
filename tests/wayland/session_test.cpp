/*
 * Walks all four combinations of display and toolkit through Decide, of which only true with true
 * may give kWayland, then pins the exact strings Name returns for the two sessions.
 */
#include <gtest/gtest.h>

#include "wayland/session.h"

namespace murmel::wayland {
namespace {

TEST(Session, WaylandOnlyWithADisplayAndTheToolkitOnIt) {
  struct Case {
    bool display, toolkit;
    Session want;
  };
  for (auto c : {Case{true, true, Session::kWayland}, Case{true, false, Session::kX11},
                 Case{false, true, Session::kX11}, Case{false, false, Session::kX11}}) {
    EXPECT_EQ(Decide(c.display, c.toolkit), c.want) << c.display << c.toolkit;
  }
  EXPECT_EQ(Name(Session::kWayland), "wayland");
  EXPECT_EQ(Name(Session::kX11), "x11");
}

}  // namespace
}  // namespace murmel::wayland
