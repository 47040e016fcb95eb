/*
 * Checks how a start-at-login entry is written, compared with a program path and removed, as a
 * Windows Run value and as a Linux desktop entry. The first tests pass strings to the portable
 * functions, so both formats are covered on one system. The AutostartDir tests then drive
 * SetValue, StatusFor and Status against real files, with the configuration and home folders
 * redirected into a temporary folder and the environment restored afterwards. Results come down to
 * three states: enabled, stale and absent.
 */
#include "autostart/autostart.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <filesystem>

#include "base/process.h"
#include "support/child.h"

namespace murmel::autostart {
namespace {

using murmel::testing::ReadFile;
using murmel::testing::TempDir;
using murmel::testing::WriteFile;

// The first member is enabled, the second stale. Stale means that an entry exists but does not
// start exactly this program; with both false there is no entry in effect.
constexpr State kEnabled{true, false};
constexpr State kStale{false, true};
constexpr State kAbsent{false, false};

std::string Show(const State& s) { return ToJSON(s); }

// ---- The Windows Run value (portable rules) ----

TEST(RunValue, ComparesLikeTheSignInEntry) {
  const std::string exe = "C:\\Program Files\\murmel\\murmel.exe";
  // A value matches when it is the program's path after trimming, unquoting and path cleaning:
  // "x\..\murmel" becomes "murmel". Extra arguments make it stale. An empty value or a lone quote
  // is stale too, not absent, because the value itself exists.
  struct Case {
    const char* data;
    State want;
  } cases[] = {
      {"\"C:\\Program Files\\murmel\\murmel.exe\"", kEnabled},
      {"C:\\Program Files\\murmel\\murmel.exe", kEnabled},             // no quotes
      {"\"c:\\program files\\MURMEL\\Murmel.EXE\"", kEnabled},         // other letter case
      {"\"C:\\Program Files\\\\murmel\\.\\murmel.exe\"", kEnabled},    // redundant separators
      {"  \"C:\\Program Files\\murmel\\murmel.exe\" \t", kEnabled},    // white space around
      {"\"C:\\Program Files\\x\\..\\murmel\\murmel.exe\"", kEnabled},  // ".." cleaned
      {"\"D:\\Old\\murmel.exe\"", kStale},                             // a copy elsewhere
      {"\"C:\\Program Files\\murmel\\murmel.exe\" --flag", kStale},    // arguments
      {"\"", kStale},
      {"", kStale},
  };
  for (const auto& c : cases) {
    // The last argument asks for letter case to be ignored.
    EXPECT_EQ(CompareRunValue(c.data, exe, true), c.want) << c.data;
  }
  // Case matters where the file system says so.
  EXPECT_EQ(CompareRunValue("\"/opt/Murmel/murmel\"", "/opt/murmel/murmel", false), kStale);
  // Cleaning does not depend on the case rule: "/opt//murmel/./murmel" still equals
  // "/opt/murmel/murmel".
  EXPECT_EQ(CompareRunValue("\"/opt//murmel/./murmel\"", "/opt/murmel/murmel", false), kEnabled);
}

TEST(RunValue, QuotesThePath) {
  EXPECT_EQ(RunValue("C:\\Apps\\murmel.exe"), "\"C:\\Apps\\murmel.exe\"");
  EXPECT_EQ(CompareRunValue(RunValue("C:\\A b\\murmel.exe"), "C:\\A b\\murmel.exe", true),
            kEnabled);
  EXPECT_EQ(ToJSON(kStale), "{\"enabled\":false,\"stale\":true}");
}

// ---- The desktop entry (portable rules) ----

TEST(DesktopEntry, EveryPathSurvivesTheRoundTrip) {
  // The paths carry characters that are special in the Exec quoting, in the file's string escapes
  // or as % field codes, so each layer must be undone exactly.
  for (std::string exe :
       {"/usr/bin/murmel", "/opt/my apps/murmel", "/tmp/a\"b/murmel", "/tmp/$HOME/`id`/murmel",
        "/tmp/back\\slash/murmel", "/tmp/100%/%f/murmel", "/tmp/it's/murmel",
        "/tmp/tab\there/murmel", "/tmp/line\nbreak/murmel", "/tmp/ünïcode/murmel"}) {
    std::string entry = DesktopEntry(exe);
    EXPECT_EQ(CompareDesktopEntry(entry, exe), kEnabled) << entry;
    EXPECT_EQ(CompareDesktopEntry(entry, "/usr/bin/other"), kStale) << entry;
    // One line per key: nothing in the path can start a new line or key.
    size_t lines = std::count(entry.begin(), entry.end(), '\n');
    EXPECT_EQ(lines, 7u) << entry;
  }
}

TEST(DesktopEntry, ExecQuotingFollowsTheFormat) {
  EXPECT_EQ(QuoteExecArg("/a b/c"), "\"/a b/c\"");
  EXPECT_EQ(QuoteExecArg("/x\"$`\\%"), "\"/x\\\"\\$\\`\\\\%%\"");
  // Two layers of escaping add up: quoting turns the one backslash into two, and the string
  // escapes of the file double those to four.
  EXPECT_NE(DesktopEntry("/a\\b").find("Exec=\"/a\\\\\\\\b\"\n"), std::string::npos)
      << DesktopEntry("/a\\b");
}

TEST(DesktopEntry, ParsesExecLines) {
  // Field codes such as %U are dropped and %% becomes %. A backslash before an ordinary letter is
  // kept, so the quoted "keep\n" still holds a backslash and an n. An empty line gives an empty
  // list, not an error.
  struct Case {
    const char* exec;
    std::vector<std::string> want;
  } cases[] = {
      {"/usr/bin/murmel", {"/usr/bin/murmel"}},
      {"\"/opt/a b/murmel\" %U", {"/opt/a b/murmel"}},
      {"env A=1   murmel --x", {"env", "A=1", "murmel", "--x"}},
      {"\"a\\\"b\" c%%d", {"a\"b", "c%d"}},
      {"\"keep\\n\"", {"keep\\n"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    auto got = ParseExec(c.exec);
    ASSERT_TRUE(got.ok()) << c.exec;
    EXPECT_EQ(*got, c.want) << c.exec;
  }
  // An unclosed quote is an error here; the comparison in the next test turns the same defect into
  // a stale state.
  EXPECT_FALSE(ParseExec("\"/usr/bin/murmel").ok());
}

TEST(DesktopEntry, ReadsOnlyTheMainGroupAndItsSwitches) {
  const std::string exe = "/usr/bin/murmel";
  // Exec counts only inside [Desktop Entry], so the same line under an action group leaves the
  // entry stale. A switch that turns the entry off wins over a matching Exec and gives absent,
  // which respects the user's choice.
  struct Case {
    const char* text;
    State want;
  } cases[] = {
      {"[Desktop Entry]\nExec=/usr/bin/murmel\n", kEnabled},
      {"[Desktop Entry]\r\nType=Application\r\nExec = \"/usr//bin/murmel\"\r\n", kEnabled},
      {"# comment\n[Desktop Entry]\nExec=/usr/bin/murmel --minimized\n", kStale},
      {"[Desktop Entry]\nExec=/opt/old/murmel\n", kStale},
      {"[Desktop Entry]\nName=murmel\n", kStale},             // no Exec
      {"[Desktop Entry]\nExec=\"/usr/bin/murmel\n", kStale},  // broken quoting
      {"[Desktop Action x]\nExec=/usr/bin/murmel\n[Desktop Entry]\n", kStale},
      {"[Desktop Entry]\nExec=/usr/bin/murmel\nHidden=true\n", kAbsent},  // removed by the user
      {"[Desktop Entry]\nExec=/usr/bin/murmel\nX-GNOME-Autostart-enabled=false\n", kAbsent},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Show(CompareDesktopEntry(c.text, exe)), Show(c.want)) << c.text;
}

// ---- The autostart folder (real files) ----

class AutostartDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both values must be saved before the first setenv, or TearDown would restore the test's own
    // folders.
    Save("XDG_CONFIG_HOME");
    Save("HOME");
    setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    setenv("HOME", (dir_ / "home").c_str(), 1);
  }
  void TearDown() override {
    for (auto& [name, value] : saved_) {
      // A variable that was unset is removed again, not set to empty.
      value ? (void)setenv(name.c_str(), value->c_str(), 1) : (void)unsetenv(name.c_str());
    }
  }
  void Save(const std::string& name) {
    const char* v = getenv(name.c_str());
    // The value is copied because the pointer from getenv may not survive a later setenv.
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::string Entry() const { return dir_ / "config/autostart/murmel.desktop"; }

  TempDir dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// desktop-file-validate's verdict on a file: empty when valid.
std::string Validate(const std::string& path) {
  Process::Options o;
  o.argv = {"desktop-file-validate", path};
  o.out = Process::Stdio::Pipe;
  auto p = Process::Start(o);
  // If the validator cannot start, its error text is returned, so the callers' comparison with an
  // empty string fails instead of passing unchecked.
  if (!p.ok()) return p.error().message();
  std::string out;
  char buf[4096];
  // The output is read to its end before Wait, since a child blocked on a full pipe would not
  // exit.
  for (auto n = (*p)->ReadStdout(buf, sizeof buf); n.ok() && *n > 0;
       n = (*p)->ReadStdout(buf, sizeof buf)) {
    out.append(buf, *n);
  }
  Error err = (*p)->Wait();
  return err ? err.message() + ": " + out : out;
}

TEST_F(AutostartDir, EnableStaleRepairDisable) {
  const std::string exe = "/opt/murmel dir/murmel";
  EXPECT_EQ(StatusFor(kName, exe), kAbsent);

  // An Error is true when it holds a failure, so ASSERT_FALSE here means that the call succeeded.
  ASSERT_FALSE(SetValue(kName, true, exe));
  EXPECT_EQ(StatusFor(kName, exe), kEnabled);
  EXPECT_EQ(Validate(Entry()), "");
  struct stat st;
  ASSERT_EQ(stat(Entry().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // An entry left by a copy of the program in another folder.
  WriteFile(Entry(), DesktopEntry("/home/u/old/murmel"));
  EXPECT_EQ(StatusFor(kName, exe), kStale);
  // Enabling again is the repair: it overwrites the entry of the other copy with the current path.
  ASSERT_FALSE(SetValue(kName, true, exe));
  EXPECT_EQ(StatusFor(kName, exe), kEnabled);

  ASSERT_FALSE(SetValue(kName, false, exe));
  EXPECT_FALSE(std::filesystem::exists(Entry()));
  EXPECT_EQ(StatusFor(kName, exe), kAbsent);
  // Disabling when nothing is there succeeds.
  EXPECT_FALSE(SetValue(kName, false, exe));
  // Nothing else is left in the folder (no temporary files).
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "config/autostart"));
}

TEST_F(AutostartDir, EntriesForAwkwardPathsAreValid) {
  for (std::string exe : {"/opt/my apps/murmel", "/tmp/a\"b/murmel", "/tmp/$HOME/`id`/murmel",
                          "/tmp/back\\slash/murmel", "/tmp/100%/%f/murmel", "/tmp/it's/murmel",
                          "/tmp/ünïcode/murmel"}) {
    ASSERT_FALSE(SetValue(kName, true, exe));
    EXPECT_EQ(Validate(Entry()), "") << exe;
    EXPECT_EQ(StatusFor(kName, exe), kEnabled) << exe;
  }
}

TEST_F(AutostartDir, StatusNamesTheRunningExecutable) {
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe.ok()) << exe.error().message();
  // This compares file identity, not spelling, so another path to the same file would pass.
  EXPECT_TRUE(std::filesystem::equivalent(*exe, "/proc/self/exe"));
  // Status takes no path; it has to find the running executable and the entry name by itself.
  EXPECT_EQ(Status(), kAbsent);
  ASSERT_FALSE(SetValue(kName, true, *exe));
  EXPECT_EQ(Status(), kEnabled);
  EXPECT_EQ(Validate(Entry()), "");
}

TEST_F(AutostartDir, FallsBackToHomeConfig) {
  // The XDG rules ignore an empty or relative XDG_CONFIG_HOME, so both values must lead to .config
  // under HOME.
  for (const char* xdg : {"", "relative/config"}) {
    setenv("XDG_CONFIG_HOME", xdg, 1);
    ASSERT_FALSE(SetValue(kName, true, "/usr/bin/murmel"));
    EXPECT_TRUE(std::filesystem::exists(dir_ / "home/.config/autostart/murmel.desktop")) << xdg;
    EXPECT_EQ(StatusFor(kName, "/usr/bin/murmel"), kEnabled);
    // Removed in each round, so that the file of the first cannot satisfy the check of the second.
    ASSERT_FALSE(SetValue(kName, false, "/usr/bin/murmel"));
  }
}

TEST_F(AutostartDir, FailuresSayWhatFailed) {
  Error err = SetValue(kName, true, "");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "executable path is empty");

  // The autostart folder cannot be made: a file stands in its way.
  std::filesystem::create_directories(dir_ / "config");
  WriteFile(dir_ / "config/autostart", "not a folder");
  err = SetValue(kName, true, "/usr/bin/murmel");
  ASSERT_TRUE(err);
  // rfind with position 0 tests for a prefix; the rest of the message is left open because it
  // varies with the system.
  EXPECT_EQ(err.message().rfind("open autostart folder: ", 0), 0u) << err.message();
  // The blocking file must go before a folder can be made under the same name.
  std::filesystem::remove(dir_ / "config/autostart");

  // The entry's name is taken by a folder: it can be neither replaced nor removed.
  std::filesystem::create_directories(Entry() + "/inside");
  // The folder has a child because an empty one could be removed like a file, and the removal
  // below would then succeed.
  err = SetValue(kName, true, "/usr/bin/murmel");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("write startup entry: ", 0), 0u) << err.message();
  err = SetValue(kName, false, "/usr/bin/murmel");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("remove startup entry: ", 0), 0u) << err.message();
  // A folder under the entry's name cannot be read as an entry, and this counts as absent, not
  // stale.
  EXPECT_EQ(StatusFor(kName, "/usr/bin/murmel"), kAbsent);
}

}  // namespace
}  // namespace murmel::autostart
