// Where the launcher finds the window application, and which program autostart entries and key
// bindings name.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/program.h"

namespace murmel::program {
namespace {

TEST(Program, AppCandidates) {
  struct Case {
    const char* launcher;
    std::vector<std::string> want;
  } cases[] = {
      {"/work/build/dev/murmel", {"/work/build/dev/murmel-app"}},
      {"/usr/bin/murmel", {"/usr/bin/murmel-app", "/usr/lib/murmel/murmel-app"}},
      {"/opt/m/bin/murmel", {"/opt/m/bin/murmel-app", "/opt/m/lib/murmel/murmel-app"}},
      {"murmel", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(AppCandidates(c.launcher), c.want) << c.launcher;
}

TEST(Program, LauncherFor) {
  struct Case {
    const char* exe;
    std::set<std::string> programs;  // what exists
    const char* want;
  } cases[] = {
      // The window application names its launcher: beside it, or <prefix>/bin when installed.
      {"/b/dev/murmel-app", {"/b/dev/murmel"}, "/b/dev/murmel"},
      {"/usr/lib/murmel/murmel-app", {"/usr/bin/murmel"}, "/usr/bin/murmel"},
      {"/opt/x/lib/murmel/murmel-app", {"/opt/x/bin/murmel"}, "/opt/x/bin/murmel"},
      // No launcher to be found: the application itself still works, only slower to toggle.
      {"/usr/lib/murmel/murmel-app", {}, "/usr/lib/murmel/murmel-app"},
      {"/tmp/murmel-app", {"/bin/murmel"}, "/tmp/murmel-app"},
      // Any other program (the launcher itself, a test, the Windows layout) is what it is.
      {"/usr/bin/murmel", {"/usr/bin/murmel"}, "/usr/bin/murmel"},
      {"/b/tests/autostart_test", {"/b/tests/murmel"}, "/b/tests/autostart_test"},
  };
  for (const auto& c : cases) {
    auto exists = [&](const std::string& p) { return c.programs.count(p) > 0; };
    EXPECT_EQ(LauncherFor(c.exe, exists), c.want) << c.exe;
  }
}

}  // namespace
}  // namespace murmel::program
