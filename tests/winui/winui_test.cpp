// The text-scale rule, the real GSettings read (keyfile backend in a temporary folder) and the
// error box with and without a display (Xvfb). GSettings and GTK keep process-wide state, so
// each case that touches them runs in a fresh process of its own (a gtest death test in the
// "threadsafe" style re-executes this binary for it).
#include "winui/winui.h"

#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <thread>

#include "support/child.h"
#include "support/xvfb.h"

// fontconfig (loaded by GTK) keeps its caches until the process ends; that is not ours to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

// GLib, fontconfig and GTK synchronise their threads with futexes and atomics of their own that
// the sanitizer cannot see, the libraries not being instrumented.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libglib-2.0.so.0\nrace:libglib-2.0.so.0\n"
         "called_from_lib:libgio-2.0.so.0\nrace:libgio-2.0.so.0\n"
         "called_from_lib:libgobject-2.0.so.0\nrace:libgobject-2.0.so.0\n"
         "mutex:libglib-2.0.so.0\nrace:libfontconfig.so.1\ncalled_from_lib:libfontconfig.so.1\n"
         "mutex:libfontconfig.so.1\nrace:libgtk-3.so.0\nrace:libgdk-3.so.0\nrace:libpango-1.0.so."
         "0\n"
         "mutex:libgtk-3.so.0\nmutex:libgdk-3.so.0\nmutex:libpangoft2-1.0.so.0\n";
}

namespace murmel::winui {
namespace {

using murmel::testing::TempDir;
using murmel::testing::WriteFile;

TEST(Scale, OnlyOneToFourCounts) {
  struct Case {
    double in, want;
  } cases[] = {{1, 1},
               {1.25, 1.25},
               {4, 4},
               {0.9, 1},
               {4.01, 1},
               {0, 1},
               {-2, 1},
               {std::numeric_limits<double>::quiet_NaN(), 1},
               {std::numeric_limits<double>::infinity(), 1}};
  for (const auto& c : cases) EXPECT_EQ(ValidScale(c.in), c.want) << c.in;
  struct PercentCase {
    int64_t in;
    double want;
  } percents[] = {{125, 1.25}, {100, 1}, {90, 1}, {500, 1}, {400, 4}, {0, 1}, {-125, 1}};
  for (const auto& c : percents) EXPECT_EQ(ScaleFromPercent(c.in), c.want) << c.in;
}

TEST(BoxText, NulMeansAbsentAndBadBytesAreReplaced) {
  EXPECT_EQ(BoxText("murmel could not start (log_open): x"),
            "murmel could not start (log_open): x");
  EXPECT_EQ(BoxText(std::string("a\0b", 3)), "");
  EXPECT_EQ(BoxText("bad \xff"), "bad \uFFFD");
}

// In the child: the keyfile backend reading <tmp>/glib-2.0/settings/keyfile.
double ScaleFromKeyfile(const char* keyfile) {
  TempDir dir;
  if (keyfile) {
    std::filesystem::create_directories(dir / "glib-2.0/settings");
    WriteFile(dir / "glib-2.0/settings/keyfile", keyfile);
  }
  setenv("GSETTINGS_BACKEND", "keyfile", 1);
  setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  return TextScaleFactor();
}

class GSettingsScale : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    GSettingsSchemaSource* src = g_settings_schema_source_get_default();
    GSettingsSchema* schema =
        src ? g_settings_schema_source_lookup(src, kInterfaceSchema, TRUE) : nullptr;
    if (!schema)
      GTEST_SKIP() << kInterfaceSchema << " is not installed (gsettings-desktop-schemas)";
    g_settings_schema_unref(schema);
  }
};

TEST_F(GSettingsScale, ReadsTheDesktopSetting) {
  struct Case {
    const char* keyfile;
    const char* want;
  } cases[] = {
      {"[org/gnome/desktop/interface]\ntext-scaling-factor=1.25\n", "scale=1.25\n"},
      {"[org/gnome/desktop/interface]\ntext-scaling-factor=2.5\n", "scale=2.5\n"},
      {"[org/gnome/desktop/interface]\ntext-scaling-factor=0.75\n", "scale=1\n"},  // below 1
      {"[org/gnome/desktop/interface]\ncursor-size=48\n", "scale=1\n"},            // not set
      {nullptr, "scale=1\n"},                                                      // no file
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          std::fprintf(stderr, "scale=%g\n", ScaleFromKeyfile(c.keyfile));
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), c.want)
        << (c.keyfile ? c.keyfile : "(no keyfile)");
  }
}

TEST_F(GSettingsScale, MissingSchemaGivesOneInsteadOfAborting) {
  EXPECT_EXIT(
      {
        TempDir empty;
        setenv("XDG_DATA_DIRS", empty.path().c_str(), 1);
        setenv("XDG_DATA_HOME", empty.path().c_str(), 1);
        unsetenv("GSETTINGS_SCHEMA_DIR");
        std::fprintf(stderr, "scale=%g\n", TextScaleFactor());
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "scale=1\n");
}

class ErrorBox : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ErrorBox, WithoutDisplayOnlyStandardError) {
  EXPECT_EXIT(
      {
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        ShowError("murmel", "murmel could not start (log_open): disk full");
        std::fprintf(stderr, "returned\n");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      "murmel: murmel could not start \\(log_open\\): disk full\nreturned\n");
}

std::atomic<bool> g_pressed{false};

// Waits for the box titled "murmel" and presses its button with the keyboard.
void DismissBox() {
  auto found = murmel::testing::RunTool({"xdotool", "search", "--sync", "--name", "^murmel$"});
  if (found.status != 0 || found.out.empty()) {
    std::fprintf(stderr, "no box\n");
    std::exit(2);
  }
  std::string id = found.out.substr(0, found.out.find('\n'));
  murmel::testing::RunTool({"xdotool", "windowfocus", "--sync", id});
  g_pressed = true;
  murmel::testing::RunTool({"xdotool", "key", "--window", id, "Return"});
}

void ReportReturn() {
  std::fprintf(stderr, g_pressed ? "returned once dismissed\n" : "returned early\n");
}

TEST_F(ErrorBox, WithDisplayShowsAModalBoxUntilDismissed) {
  EXPECT_EXIT(
      {
        murmel::testing::Xvfb x;
        if (!x.ok()) {
          x.Stop();
          std::exit(3);
        }
        std::thread closer(DismissBox);
        ShowError("murmel", "murmel could not start (store_init): database is locked");
        ReportReturn();
        closer.join();
        x.Stop();  // exit() skips destructors, and a live server would hold the test's pipe
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "returned once dismissed\n");
}

TEST_F(ErrorBox, FromAnotherThreadWhileTheMainLoopRuns) {
  EXPECT_EXIT(
      {
        murmel::testing::Xvfb x;
        if (!x.ok() || !gtk_init_check(nullptr, nullptr)) {
          x.Stop();
          std::exit(3);
        }
        std::thread closer(DismissBox);
        std::thread caller([] {
          ShowError("murmel",
                    "murmel could not start (tray_start): system tray did not become ready");
          ReportReturn();
          g_idle_add(
              [](gpointer) -> gboolean {
                gtk_main_quit();
                return G_SOURCE_REMOVE;
              },
              nullptr);
        });
        gtk_main();
        caller.join();
        closer.join();
        x.Stop();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "returned once dismissed\n");
}

}  // namespace
}  // namespace murmel::winui
