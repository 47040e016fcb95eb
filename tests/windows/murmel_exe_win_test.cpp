// The real murmel.exe under wine, on the wine desktop (Xvfb): it starts without the WebView2
// runtime (and says so when the window is asked for), puts its icon into the notification area,
// takes a second launch's "--toggle" and plain show through the instance window, opens the tray
// menu and quits from it, and logs every step. wine has no WebView2 runtime and no DirectShow
// microphone, so the window cannot show its page and a dictation fails at the capture: both must be
// told clearly.
#include <windows.h>
#include <shellapi.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/process.h"
#include "base/win32.h"
#include "support/child.h"
#include "support/wait.h"
#include "support/win/desktop.h"
#include "support/win/wine_path.h"

namespace murmel {
namespace {

using namespace std::chrono_literals;

using testing::FindWindowOf;
using testing::HasTrayIcon;
using testing::kTrayCallback;
using testing::kTrayClass;
using testing::kTrayIconId;
using testing::PressKey;
using testing::WaitForWindowOf;
using testing::WaitUntil;

std::string ReadLog(const std::string& dir) {
  std::ifstream in(std::filesystem::u8path(dir + "\\murmel\\murmel.log"), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The lines of the log that carry an event, as "event=... pairs" without the time.
std::vector<std::string> Events(const std::string& log) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t at = line.find(" event=");
    if (at != std::string::npos) out.push_back(line.substr(at + 1));
  }
  return out;
}

// Every text of the window's children (a message box's message is a static control).
std::string ChildTexts(HWND parent) {
  std::string all;
  ::EnumChildWindows(
      parent,
      [](HWND h, LPARAM p) -> BOOL {
        wchar_t text[1024];
        int n = ::GetWindowTextW(h, text, 1024);
        *reinterpret_cast<std::string*>(p) += win::Narrow(std::wstring_view(text, n)) + "\n";
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&all));
  return all;
}

class MurmelExe : public ::testing::Test {
 protected:
  void SetUp() override {
    // The app's data folder is %LOCALAPPDATA%\murmel: a fresh one for this run.
    env_ = testing::MergedEnvironment({"LOCALAPPDATA=" + data_.path()});
  }

  // murmel dies with the test (a job object), however the test ends.
  Result<std::unique_ptr<Process>> Launch(std::vector<std::string> args) {
    Process::Options o;
    o.argv = {testing::BuildPathFromEnv("MURMEL_EXE")};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = env_;
    o.kill_with_parent = true;
    return Process::Start(o);
  }

  // A second launch that hands its arguments to the running instance and ends at once, cleanly.
  void SecondLaunch(std::vector<std::string> args) {
    auto second = Launch(std::move(args));
    ASSERT_TRUE(second.ok()) << second.error().message();
    auto status = (*second)->WaitFor(30s);
    ASSERT_TRUE(status.has_value()) << "the second launch did not end";
    EXPECT_FALSE(*status) << status->message();
  }

  std::string Log() const { return ReadLog(data_.path()); }
  bool LogHas(const std::string& text) const { return Log().find(text) != std::string::npos; }

  testing::TempDir data_;
  std::vector<std::string> env_;
};

TEST_F(MurmelExe, StartsHandsOverLaunchesAndQuitsFromTheTray) {
  auto app = Launch({});
  ASSERT_TRUE(app.ok()) << app.error().message();
  Process& first = **app;

  // Start-up: the log, the tray, the hotkey.
  ASSERT_TRUE(WaitUntil([&] { return LogHas("event=hotkey_registered"); }, 60s, 100ms)) << Log();
  auto events = Events(Log());
  ASSERT_GE(events.size(), 3u) << Log();
  EXPECT_EQ(events[0], "event=startup");
  EXPECT_EQ(events[1], "event=session kind=windows");
  EXPECT_NE(Log().find("event=hotkey_registered combo=ctrl+alt+space mode=toggle"),
            std::string::npos)
      << Log();

  HWND tray = nullptr;
  ASSERT_TRUE(WaitUntil(
      [&] {
        tray = ::FindWindowW(kTrayClass, nullptr);
        return tray != nullptr;
      },
      10s));
  EXPECT_TRUE(HasTrayIcon(tray)) << "no notification-area icon for the tray window";

  // A second launch with --toggle hands over and ends at once; the first starts a dictation,
  // which fails at the capture (wine has no ffmpeg and no DirectShow microphone) and says why.
  ASSERT_NO_FATAL_FAILURE(SecondLaunch({"--toggle"}));
  ASSERT_TRUE(WaitUntil([&] { return LogHas("stage=record_start"); }, 30s, 100ms)) << Log();
  EXPECT_NE(Log().find("ffmpeg"), std::string::npos) << Log();

  // A plain second launch asks for the window: without the runtime, a message box says what to
  // install (and the window itself stays hidden).
  ASSERT_NO_FATAL_FAILURE(SecondLaunch({}));
  const auto pid = static_cast<DWORD>(first.Pid());
  HWND box = WaitForWindowOf(pid, L"#32770", 30s);
  ASSERT_NE(box, nullptr) << "no message box about the missing runtime";
  std::string box_text = ChildTexts(box);
  EXPECT_NE(box_text.find("WebView2 Runtime is not installed"), std::string::npos) << box_text;
  EXPECT_NE(box_text.find("https://developer.microsoft.com/microsoft-edge/webview2/"),
            std::string::npos)
      << box_text;
  EXPECT_NE(box_text.find("Dictation still works"), std::string::npos) << box_text;
  EXPECT_EQ(FindWindowOf(pid, L"murmel-window"), nullptr) << "the empty window was shown";
  ::PostMessageW(box, WM_COMMAND, IDOK, 0);
  ASSERT_TRUE(WaitUntil([&] { return !::IsWindow(box); }, 10s));

  // The tray menu: a right click on the icon opens it; "Quit", its last item, is picked with
  // the keyboard (wine keeps a menu's items in its own process, so they cannot be read here).
  ::PostMessageW(tray, kTrayCallback, kTrayIconId, WM_RBUTTONUP);
  ASSERT_NE(WaitForWindowOf(pid, L"#32768", 10s), nullptr) << "the tray menu did not open";
  PressKey(VK_UP);
  PressKey(VK_RETURN);

  auto status = first.WaitFor(30s);
  ASSERT_TRUE(status.has_value()) << "murmel did not quit from the tray\n" << Log();
  EXPECT_FALSE(*status) << status->message();
  events = Events(Log());
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2], "event=tray_exit") << Log();
  EXPECT_EQ(events.back(), "event=shutdown") << Log();
  EXPECT_FALSE(HasTrayIcon(tray)) << "the icon outlived the process";
}

}  // namespace
}  // namespace murmel
