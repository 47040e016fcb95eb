// murmel's own GNOME custom shortcut, against the real GNOME schema in a private settings backend
// (GSETTINGS_BACKEND=keyfile in a scratch config folder), read back by the gsettings tool as the
// desktop would see it.
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <cstdlib>
#include <memory>
#include <thread>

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

// In the app the toolkit's loop runs on the main thread and the settings backend watches its file
// there, while a tray click or a page call changes the shortcut from a worker thread. Every change
// made from the worker must reach the desktop whole.
TEST_F(GnomeShortcut, ChangesFromAWorkerWhileTheMainLoopRunsAreKeptWhole) {
  std::unique_ptr<GMainLoop, decltype(&g_main_loop_unref)> owned(g_main_loop_new(nullptr, FALSE),
                                                                 g_main_loop_unref);
  GMainLoop* loop = owned.get();
  struct Quit {
    GMainLoop* loop;
    ~Quit() { g_main_loop_quit(loop); }
  };
  std::jthread main_thread([&] {
    // The backend (and its file watch) is made where the loop runs, as the toolkit does at
    // start-up.
    g_object_unref(g_settings_new(kMediaKeys));
    g_main_loop_run(loop);
  });
  while (!g_main_loop_is_running(loop)) std::this_thread::yield();
  Quit quit{loop};  // also when an assertion below returns early

  // What the desktop reads: the settings file itself, after every change.
  const std::string file = dir_.path() + "/glib-2.0/settings/keyfile";
  const std::string group = std::string(kOurPath).substr(1, std::string(kOurPath).size() - 2);
  auto read = [&](const char* g, const char* key) {
    GKeyFile* kf = g_key_file_new();
    std::string out = "<no file>";
    if (g_key_file_load_from_file(kf, file.c_str(), G_KEY_FILE_NONE, nullptr)) {
      gchar* v = g_key_file_get_value(kf, g, key, nullptr);
      out = v ? v : "<none>";
      g_free(v);
    }
    g_key_file_free(kf);
    return out;
  };
  const std::string media = "org/gnome/settings-daemon/plugins/media-keys";
  for (int i = 0; i < 40; i++) {
    std::string command = "murmel-" + std::to_string(i) + " --toggle";
    ASSERT_TRUE(Add("ctrl+alt+space", command).ok());
    ASSERT_NE(read(media.c_str(), "custom-keybindings").find(kOurPath), std::string::npos)
        << "round " << i;
    ASSERT_EQ(read(group.c_str(), "command"), "'" + command + "'") << "round " << i;
    ASSERT_EQ(read(group.c_str(), "binding"), "'<Control><Alt>space'") << "round " << i;
    ASSERT_TRUE(Remove().ok());
    ASSERT_EQ(read(media.c_str(), "custom-keybindings").find(kOurPath), std::string::npos)
        << "round " << i;
  }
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
