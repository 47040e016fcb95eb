// murmel's own GNOME custom shortcut, against the real GNOME schema in a private settings backend
// (GSETTINGS_BACKEND=keyfile in a scratch config folder), read back by the gsettings tool as the
// desktop would see it.
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <cstdlib>

#include "shortcut/shortcut.h"
#include "support/child.h"
#include "support/xvfb.h"

namespace murmel::shortcut {
namespace {

constexpr const char* kMediaKeys = "org.gnome.settings-daemon.plugins.media-keys";
constexpr const char* kCustom = "org.gnome.settings-daemon.plugins.media-keys.custom-keybinding";
constexpr const char* kUserPath =
    "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/custom0/";
constexpr const char* kOurPath =
    "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/murmel-toggle/";

std::string Gsettings(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"gsettings"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = testing::RunTool(argv, 5000);
  while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.status == 0 ? r.out : "<gsettings failed>";
}

class GnomeShortcut : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("GSETTINGS_BACKEND", "keyfile", 1);
    setenv("XDG_CONFIG_HOME", dir_.path().c_str(), 1);
    setenv("XDG_CURRENT_DESKTOP", "ubuntu:GNOME", 1);
  }
  testing::TempDir dir_;
};

TEST_F(GnomeShortcut, AcceleratorNotation) {
  struct Case {
    const char* combo;
    const char* accel;
  };
  for (auto c :
       {Case{"ctrl+alt+space", "<Control><Alt>space"}, Case{"win+shift+f12", "<Super><Shift>F12"},
        Case{"alt+a", "<Alt>a"}, Case{"ctrl+7", "<Control>7"}}) {
    auto a = Accelerator(c.combo);
    ASSERT_TRUE(a.ok()) << c.combo;
    EXPECT_EQ(*a, c.accel);
  }
  EXPECT_FALSE(Accelerator("space").ok());
}

TEST_F(GnomeShortcut, AddedShownAndRemovedWithTheUsersOwnShortcutsKept) {
  {  // the user's own shortcut, made as GNOME's settings panel makes it
    GSettings* user = g_settings_new_with_path(kCustom, kUserPath);
    g_settings_set_string(user, "name", "Terminal");
    g_settings_set_string(user, "command", "gnome-terminal");
    g_settings_set_string(user, "binding", "<Super>t");
    g_object_unref(user);
    GSettings* keys = g_settings_new(kMediaKeys);
    const gchar* list[] = {kUserPath, nullptr};
    g_settings_set_strv(keys, "custom-keybindings", list);
    g_object_unref(keys);
    g_settings_sync();
  }
  EXPECT_TRUE(Current().offered);
  EXPECT_FALSE(Current().added);

  ASSERT_TRUE(Add("ctrl+alt+space", "'/opt/my apps/murmel' --toggle").ok());
  State st = Current();
  EXPECT_TRUE(st.added);
  EXPECT_EQ(st.binding, "<Control><Alt>space");
  EXPECT_EQ(st.command, "'/opt/my apps/murmel' --toggle");
  // What the desktop reads:
  EXPECT_EQ(Gsettings({"get", kMediaKeys, "custom-keybindings"}),
            std::string("['") + kUserPath + "', '" + kOurPath + "']");
  EXPECT_EQ(Gsettings({"get", std::string(kCustom) + ":" + kOurPath, "binding"}),
            "'<Control><Alt>space'");

  // A changed hotkey updates the one entry.
  ASSERT_TRUE(Add("ctrl+shift+f9", "murmel --toggle").ok());
  EXPECT_EQ(Current().binding, "<Control><Shift>F9");
  EXPECT_EQ(Gsettings({"get", kMediaKeys, "custom-keybindings"}),
            std::string("['") + kUserPath + "', '" + kOurPath + "']");

  ASSERT_TRUE(Remove().ok());
  EXPECT_FALSE(Current().added);
  EXPECT_EQ(Gsettings({"get", kMediaKeys, "custom-keybindings"}),
            std::string("['") + kUserPath + "']");
  EXPECT_EQ(Gsettings({"get", std::string(kCustom) + ":" + kUserPath, "binding"}), "'<Super>t'");
  EXPECT_EQ(Gsettings({"get", std::string(kCustom) + ":" + kUserPath, "command"}),
            "'gnome-terminal'");
  EXPECT_EQ(Gsettings({"get", std::string(kCustom) + ":" + kOurPath, "binding"}), "''");
  EXPECT_TRUE(Remove().ok());  // nothing left to remove
}

TEST_F(GnomeShortcut, OtherDesktopsAreNotOffered) {
  setenv("XDG_CURRENT_DESKTOP", "KDE", 1);
  EXPECT_FALSE(Current().offered);
  Error err = Add("ctrl+alt+space", "murmel --toggle");
  EXPECT_EQ(err.message(), "this desktop has no custom shortcut settings");
  EXPECT_EQ(Gsettings({"get", kMediaKeys, "custom-keybindings"}), "@as []");
}

TEST_F(GnomeShortcut, TheToggleCommandQuotesThisExecutable) {
  std::string cmd = ToggleCommand();
  EXPECT_EQ(cmd.front(), '\'');
  EXPECT_TRUE(cmd.ends_with("' --toggle")) << cmd;
  EXPECT_NE(cmd.find("shortcut_test"), std::string::npos) << cmd;
}

}  // namespace
}  // namespace murmel::shortcut
