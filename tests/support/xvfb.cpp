/*
 * Starts a private X server and runs client programs to their end, each time reading a pipe from
 * the child under a deadline. The constructor hands Xvfb the write end, waits for the display
 * number on the read end and only then changes DISPLAY, so a failed start leaves the environment
 * as it was. A non-empty display_ marks a start that has not been undone yet; Stop() goes by it.
 * RunTool knows no Xvfb object and reaches the server through DISPLAY alone, so the fixture has to
 * be up first.
 */
#include "support/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

namespace murmel::testing {

namespace {

// Reads the display number Xvfb writes to its -displayfd pipe ("N\n"), or -1.
int ReadDisplayNumber(int fd, std::chrono::milliseconds timeout) {
  std::string got;
  auto until = std::chrono::steady_clock::now() + timeout;
  // A read may return only part of the number, so "12" is not taken as complete until its newline
  // has come. The time left is worked out anew each round, so pieces and interrupted calls cannot
  // stretch the limit.
  while (got.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return -1;
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return -1;
    char buf[32];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;  // the server ended before naming its display
    got.append(buf, static_cast<size_t>(n));
  }
  char* end = nullptr;
  long v = std::strtol(got.c_str(), &end, 10);
  // No digits at all leave end at the start of the text; for "12\n" strtol stops at the newline
  // and gives 12.
  if (end == got.c_str() || v < 0) return -1;
  return static_cast<int>(v);
}

}  // namespace

Xvfb::Xvfb(const std::vector<std::string>& extra_args) {
  int fds[2];
  // The read end stays ours alone; the write end must reach Xvfb, so it is inheritable.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  // F_DUPFD returns a copy without the close-on-exec flag, numbered 3 or higher so that it stays
  // clear of the standard streams.
  int wfd = fcntl(fds[1], F_DUPFD, 3);
  close(fds[1]);
  if (wfd < 0) {
    close(fds[0]);
    ADD_FAILURE() << "dup: " << std::strerror(errno);
    return;
  }
  std::vector<std::string> argv = {"Xvfb",      "-displayfd", std::to_string(wfd),
                                   "-screen",   "0",          "1280x800x24",
                                   "-nolisten", "tcp",        "-noreset"};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  child_ = Child(argv);
  // While this process held a write end, the pipe would never report its end, and a server that
  // died early would cost the full wait.
  close(wfd);
  int n = child_.pid() > 0 ? ReadDisplayNumber(fds[0], std::chrono::seconds(10)) : -1;
  close(fds[0]);
  if (n < 0) {
    ADD_FAILURE() << "Xvfb did not report a display within 10 s";
    child_.Stop();
    return;
  }
  display_ = ":" + std::to_string(n);
  if (const char* prev = std::getenv("DISPLAY")) {
    had_previous_ = true;
    // Copied before setenv below, which may invalidate the pointer from getenv.
    previous_display_ = prev;
  }
  setenv("DISPLAY", display_.c_str(), 1);
}

Xvfb::~Xvfb() { Stop(); }

void Xvfb::Stop() {
  if (display_.empty()) return;
  child_.Stop();
  if (had_previous_) {
    setenv("DISPLAY", previous_display_.c_str(), 1);
  } else {
    unsetenv("DISPLAY");
  }
  display_.clear();
}

ToolResult RunTool(const std::vector<std::string>& argv, int timeout_ms,
                   const std::vector<std::string>& env) {
  ToolResult res;
  int fds[2];
  if (argv.empty() || pipe2(fds, O_CLOEXEC) != 0) return res;
  std::vector<std::string> envs = MergedEnvironment(env);
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  // These pointers refer into envs, which must stay unchanged until the spawn.
  for (auto& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // The copy on descriptor 1 survives exec, while both original pipe ends close there.
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return res;
  }
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  bool timed_out = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      // Only 0 means the time ran out; after a poll error the exit status is still awaited below.
      timed_out = r == 0;
      break;
    }
    char buf[4096];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of output
    res.out.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  if (timed_out) kill(pid, SIGKILL);
  int status = 0;
  // The output ended; a program that keeps running past the deadline is killed.
  while (!timed_out) {
    // Closing stdout is not exiting, so the wait polls without blocking and the same deadline
    // still holds.
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (std::chrono::steady_clock::now() >= until) {
      timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    usleep(2000);
  }
  if (timed_out) {
    // Reaps the killed child so no zombie stays; status remains -1 and out keeps what was read.
    waitpid(pid, &status, 0);
    return res;
  }
  res.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return res;
}

}  // namespace murmel::testing
