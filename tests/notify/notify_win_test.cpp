// The toast's hidden PowerShell fallback under wine, with a stand-in PowerShell.exe found on PATH
// (the real one is not part of wine): the command line it receives, the script file it reads,
// the file's removal and the error when PowerShell fails. The temporary folder has a space in
// its name, so the script's path must arrive quoted as one argument.
#include <windows.h>

#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/process.h"
#include "notify/notify.h"
#include "support/child.h"
#include "support/win/wine_path.h"
#include "support/env.h"

namespace murmel::notify {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

class HiddenPowerShell : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(fs::u8path(temp_));
    fs::create_directories(fs::u8path(notes_.path()));
  }

  // The script files of the fallback still in the temporary folder.
  int ScriptsLeft() const {
    int n = 0;
    for (const auto& e : fs::directory_iterator(fs::u8path(temp_))) {
      std::string name = e.path().filename().string();
      if (name.rfind("murmel-toast-", 0) == 0 && name.size() > 4 &&
          name.compare(name.size() - 4, 4, ".ps1") == 0)
        n++;
    }
    return n;
  }

  testing::TempDir root_;
  testing::TempDir notes_;
  const std::string temp_ = root_.path() + "\\temp folder";
  ScopedEnv path_{"PATH",
                  testing::WinePath(testing::BuildPathFromEnv("MURMEL_FAKE_POWERSHELL_DIR"))};
  ScopedEnv tmp_{"TMP", temp_};
  ScopedEnv temp_env_{"TEMP", temp_};
  ScopedEnv notes_env_{"MURMEL_FAKE_PS_NOTES", notes_.path()};
};

TEST_F(HiddenPowerShell, RunsTheScriptFileAndRemovesIt) {
  ScopedEnv status("MURMEL_FAKE_PS_EXIT", "0");
  const std::string xml = ToastXML("Copied \"quote\" 'it' ]]> $(x)", "line\r\nnext");
  ASSERT_FALSE(PushHiddenPowerShell(kAppID, xml));

  const std::string line = testing::ReadFile(notes_.path() + "\\cmdline.txt");
  ASSERT_FALSE(line.empty()) << "PowerShell was not started";
  const std::string prefix = "PowerShell -NoProfile -NonInteractive -ExecutionPolicy Bypass -File ";
  ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
  // The path: quoted (it holds a space), in the temporary folder, after the name pattern.
  const std::string quoted = line.substr(prefix.size());
  ASSERT_GE(quoted.size(), 2u);
  EXPECT_EQ(quoted.front(), '"') << line;
  EXPECT_EQ(quoted.back(), '"') << line;
  const std::string path = quoted.substr(1, quoted.size() - 2);
  EXPECT_EQ(line, WindowsCommandLine(FallbackArgs(path)));
  const std::string dir = temp_ + "\\";
  ASSERT_EQ(path.rfind(dir, 0), 0u) << path;
  const std::string name = path.substr(dir.size());
  EXPECT_EQ(name.rfind("murmel-toast-", 0), 0u) << name;
  EXPECT_EQ(name.substr(name.size() - 4), ".ps1") << name;
  EXPECT_GT(name.size(), std::string("murmel-toast-.ps1").size()) << "no random part: " << name;

  EXPECT_EQ(testing::ReadFile(notes_.path() + "\\script.ps1"), FallbackScriptFile(kAppID, xml));
  EXPECT_EQ(ScriptsLeft(), 0) << "the script file outlived the toast";
}

TEST_F(HiddenPowerShell, FailureCarriesPowerShellsOutputAndStillRemovesTheFile) {
  ScopedEnv status("MURMEL_FAKE_PS_EXIT", "1");
  ScopedEnv say("MURMEL_FAKE_PS_SAY", "\r\nAccess is denied.\r\n");
  Error e = PushHiddenPowerShell(kAppID, ToastXML("title", ""));
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "hidden PowerShell toast: Access is denied.: exit status 1");
  EXPECT_EQ(ScriptsLeft(), 0);

  // Two fallbacks at once each get a file of their own.
  ScopedEnv ok("MURMEL_FAKE_PS_EXIT", "0");
  Error a, b;
  std::thread other([&] { a = PushHiddenPowerShell(kAppID, ToastXML("a", "")); });
  b = PushHiddenPowerShell(kAppID, ToastXML("b", ""));
  other.join();
  EXPECT_FALSE(a) << a.message();
  EXPECT_FALSE(b) << b.message();
  EXPECT_EQ(ScriptsLeft(), 0);
}

TEST_F(HiddenPowerShell, MissingPowerShellIsAnErrorNotASuccess) {
  ScopedEnv path("PATH", root_.path());
  Error e = PushHiddenPowerShell(kAppID, ToastXML("title", ""));
  ASSERT_TRUE(e);
  EXPECT_NE(e.message().find("start PowerShell: executable file not found"), std::string::npos)
      << e.message();
  EXPECT_EQ(ScriptsLeft(), 0);
}

}  // namespace
}  // namespace murmel::notify
