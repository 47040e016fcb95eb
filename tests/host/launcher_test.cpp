// The `murmel` launcher, the real program in a temporary layout: it hands --toggle and a plain
// launch to a running instance itself, and otherwise becomes the window application (here a script
// standing in for murmel-app) with the same arguments and process id.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/process.h"
#include "host/host.h"
#include "host/instance.h"
#include "support/child.h"

namespace murmel::host {
namespace {

using namespace std::chrono_literals;
using murmel::testing::ReadFile;
using murmel::testing::TempDir;
using murmel::testing::WriteFile;

namespace fs = std::filesystem;

struct Ran {
  int status = -1;
  int pid = -1;
  std::string err;
};

class Launcher : public ::testing::Test {
 protected:
  // A layout: <root>/<launcher_dir>/murmel (a copy of the real launcher) and, unless app_dir is
  // empty, <root>/<app_dir>/murmel-app, a script that records "<pid> <arguments>".
  void Lay(const std::string& launcher_dir, const std::string& app_dir) {
    fs::create_directories(root_->path() + "/" + launcher_dir);
    launcher_ = root_->path() + "/" + launcher_dir + "/murmel";
    fs::copy_file(MURMEL_LAUNCHER, launcher_);
    if (app_dir.empty()) return;
    fs::create_directories(root_->path() + "/" + app_dir);
    std::string app = root_->path() + "/" + app_dir + "/murmel-app";
    WriteFile(app, "#!/bin/sh\necho \"$$ $*\" > \"$MURMEL_TEST_RECORD\"\n");
    ASSERT_EQ(chmod(app.c_str(), 0755), 0);
  }

  Ran Run(const std::vector<std::string>& args) {
    std::vector<std::string> argv{launcher_};
    argv.insert(argv.end(), args.begin(), args.end());
    Process::Options o;
    o.argv = argv;
    o.err = Process::Stdio::Pipe;
    o.env = murmel::testing::MergedEnvironment(
        {"XDG_RUNTIME_DIR=" + runtime_.path(), "MURMEL_TEST_RECORD=" + record(), "DISPLAY="});
    auto p = Process::Start(o);
    EXPECT_TRUE(p) << p.error().message();
    if (!p) return {};
    Ran r;
    r.pid = (*p)->Pid();
    r.err = (*p)->ReadToEnd().err;
    (void)(*p)->Wait();
    r.status = (*p)->ExitCode();
    return r;
  }

  std::string record() const { return root_->path() + "/record"; }
  std::string socket() const {
    return runtime_.path() + "/" + ApplicationIdFromGuid(kAppGuid) + ".sock";
  }

  std::unique_ptr<TempDir> root_ = std::make_unique<TempDir>();
  TempDir runtime_;
  std::string launcher_;
};

TEST_F(Launcher, HandsToggleAndShowToTheRunningInstanceWithoutStartingTheApp) {
  Lay("bin", "lib/murmel");
  std::vector<std::string> heard;
  std::mutex mu;
  auto listener = InstanceListener::Listen(socket(), [&](std::string_view r) {
    std::lock_guard lock(mu);
    heard.emplace_back(r);
  });
  ASSERT_TRUE(listener) << listener.error().message();
  Ran toggle = Run({"--toggle"});
  EXPECT_EQ(toggle.status, 0) << toggle.err;
  Ran show = Run({});
  EXPECT_EQ(show.status, 0) << show.err;
  std::lock_guard lock(mu);
  EXPECT_EQ(heard, (std::vector<std::string>{"toggle", "show"}));
  EXPECT_FALSE(fs::exists(record())) << "the window application was started";
}

TEST_F(Launcher, BecomesTheWindowApplication) {
  struct Case {
    const char* launcher_dir;
    const char* app_dir;
    std::vector<std::string> args;
  } cases[] = {
      {"bin", "lib/murmel", {"--toggle"}},  // nobody listens: the app starts and toggles
      {"bin", "lib/murmel", {}},
      {"build", "build", {"--toggle", "--automation"}},  // a build tree: side by side
  };
  for (const auto& c : cases) {
    root_ = std::make_unique<TempDir>();  // each case its own layout
    Lay(c.launcher_dir, c.app_dir);
    Ran r = Run(c.args);
    std::string args;
    for (const auto& a : c.args) args += (args.empty() ? "" : " ") + a;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(record()), std::to_string(r.pid) + " " + args + "\n")
        << c.launcher_dir << ": same process, same arguments";
  }
}

TEST_F(Launcher, SaysWhatIsMissingWithoutTheWindowApplication) {
  Lay("bin", "");
  Ran r = Run({});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("murmel could not start (app_exec)"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(root_->path() + "/lib/murmel/murmel-app"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("reinstall murmel"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace murmel::host
