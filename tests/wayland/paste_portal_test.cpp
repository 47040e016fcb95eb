// Auto-paste through the desktop's RemoteDesktop portal (GNOME, KDE), through the real
// xdg-desktop-portal with a backend double playing the desktop: asked once per run, every paste
// through that session; a refusal sends nothing and keeps no token. (Debian 12's frontend, 1.16,
// predates persistent remote-desktop grants: it passes neither persist_mode nor restore tokens on,
// so the token kept across runs is not exercised here.)
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <thread>

#include "autopaste/autopaste.h"
#include "autopaste/autopaste_internal.h"
#include "support/child.h"
#include "support/wait.h"
#include "wayland/portal_desktop.h"
#include "wayland/session.h"

namespace murmel::autopaste {
namespace {

using testing::PortalDesktop;

class PastePortal : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A Wayland session whose compositor offers no virtual keyboard (none answers here).
    setenv("WAYLAND_DISPLAY", "murmel-no-compositor", 1);
    setenv("GDK_BACKEND", "wayland", 1);
    ASSERT_EQ(wayland::Current(), wayland::Session::kWayland);
  }
  void SetUp() override {
    setenv("XDG_DATA_HOME", home_.path().c_str(), 1);
    internal::DropRemoteDesktopSession();
  }
  std::string Token() { return testing::ReadFile(home_.path() + "/murmel/remote-desktop-token"); }
  static std::vector<std::string> Matching(testing::Peer& p, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& l : p.Lines()) {
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    }
    return out;
  }
  testing::TempDir home_;
};

// Control_L down, v down, v up, Control_L up: keysyms, whatever the user's layout.
const std::vector<std::string> kCtrlV = {"keysym 0xffe3 1", "keysym 0x76 1", "keysym 0x76 0",
                                         "keysym 0xffe3 0"};

TEST_F(PastePortal, AskedOnceThenTheSessionServesEveryPaste) {
  PortalDesktop desktop;
  ASSERT_TRUE(desktop.ok());
  EXPECT_EQ(Method(), "remote-desktop");

  Error err = Send();
  ASSERT_TRUE(err.ok()) << err.message();
  auto& d = desktop.backend();
  ASSERT_FALSE(d.WaitFor("keysym 0xffe3 0").empty());
  EXPECT_EQ(Matching(d, "select_devices"),
            std::vector<std::string>{"select_devices types=1 persist=0 restore=-"});
  EXPECT_EQ(Matching(d, "key"), kCtrlV);

  // The same session serves the next paste: the desktop is not asked again.
  ASSERT_TRUE(Send().ok());
  ASSERT_FALSE(d.WaitFor("keysym 0xffe3 0", std::chrono::seconds(5)).empty());
  testing::WaitUntil([&] { return Matching(d, "key").size() >= 8; }, std::chrono::seconds(1),
                     std::chrono::milliseconds(20));
  EXPECT_EQ(Matching(d, "start").size(), 1u);
  EXPECT_EQ(Matching(d, "key").size(), 8u);
}

TEST_F(PastePortal, ARefusalSendsNothingAndKeepsNoToken) {
  PortalDesktop desktop({"--deny"});
  ASSERT_TRUE(desktop.ok());
  Error err = Send();
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(),
            "remote desktop sent 0 of 4 events: the desktop's remote keyboard access was refused");
  EXPECT_TRUE(Matching(desktop.backend(), "key").empty());
  EXPECT_EQ(Token(), "");
}

TEST_F(PastePortal, WithoutThePortalPastingIsNotAvailable) {
  PortalDesktop desktop({}, /*frontend=*/false);
  ASSERT_TRUE(desktop.ok());
  EXPECT_EQ(Method(), "none");
  EXPECT_TRUE(Is(Send(), ErrPasteUnavailable()));
}

}  // namespace
}  // namespace murmel::autopaste
