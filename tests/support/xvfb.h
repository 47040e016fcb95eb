// Test fixture: a private X server (Xvfb) for tests that need a real display: hotkeys, clipboard,
// paste, tray, notifications, windows.
//
// The server picks a free display number itself (-displayfd), so tests running in parallel never
// collide. While the object lives, DISPLAY in this process names the server (children started
// later inherit it); the previous value comes back when it is stopped. The server is stopped by
// its PID.
//
// DISPLAY is changed with setenv(): start the server before the test starts threads that read
// the environment (a gtest Environment's SetUp or SetUpTestSuite is the right place), and stop
// every X client of this process (a GTK main loop in particular) before stopping the server —
// GTK ends the process when its display goes away.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/child.h"

namespace murmel::testing {

class Xvfb {
 public:
  // Starts Xvfb with one 1280x800x24 screen and extra_args appended. Fails the current test
  // (ADD_FAILURE) when the server does not come up within 10 s; ok() then says false.
  explicit Xvfb(const std::vector<std::string>& extra_args = {});
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  bool ok() const { return !display_.empty(); }
  // ":N"
  const std::string& display() const { return display_; }
  pid_t pid() const { return child_.pid(); }
  // Stops the server (SIGTERM, then SIGKILL) and restores DISPLAY. Later calls do nothing.
  void Stop();

 private:
  Child child_;
  std::string display_;
  std::string previous_display_;
  bool had_previous_ = false;
};

// Runs an X client program (xdotool, xclip, ...) to completion on the current DISPLAY, with
// stdin from /dev/null. Returns its exit status (-1 when it could not start, was killed or ran
// past the timeout, in which case it is killed) and what it wrote to stdout. A program that
// leaves a background child holding its stdout (xclip -i) is read until the timeout: give such
// programs a null stdout through Child instead.
struct ToolResult {
  int status = -1;
  std::string out;
};
// env: "NAME=value" entries in place of (or added to) this process's variables.
ToolResult RunTool(const std::vector<std::string>& argv, int timeout_ms = 10000,
                   const std::vector<std::string>& env = {});

}  // namespace murmel::testing
