/*
 * Starts a private compositor and steers this process's Wayland variables to it. The constructor
 * prepares the runtime folder, starts the program and waits for its socket; only then does it save
 * and replace the environment, so a failed start leaves that untouched. Stop() undoes both and may
 * run again from the destructor. RunWaylandTool starts client programs that inherit this
 * environment, so it belongs between the two.
 */
#include "wayland/compositor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "support/wait.h"

namespace murmel::testing {

namespace {

// Must match the numbers passed to setpriv below, or the compositor could not use the folder given
// to it.
constexpr uid_t kNobody = 65534;

std::vector<std::string> AsUnprivileged(std::vector<std::string> argv) {
  if (geteuid() != 0) return argv;
  std::vector<std::string> out = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

// The prefix alone is not enough, because libwayland puts a lock file with the same prefix beside
// the socket. An unreadable folder gives an empty name.
std::string FindSocket(const std::string& dir) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    if (name.rfind("wayland-", 0) == 0 && e.is_socket()) return name;
  }
  return "";
}

}  // namespace

Compositor::Compositor(Kind kind) {
  const std::string dir = dir_.path();
  chmod(dir.c_str(), 0700);
  if (geteuid() == 0 && chown(dir.c_str(), kNobody, kNobody) != 0) {
    ADD_FAILURE() << "chown " << dir;
    return;
  }
  std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + dir, "HOME=" + dir,
                                  "WAYLAND_DISPLAY=", "WAYLAND_SOCKET="};
  std::vector<std::string> argv;
  if (kind == Kind::kSway) {
    WriteFile(dir + "/sway.conf", "xwayland disable\noutput HEADLESS-1 resolution 1280x800\n");
    argv = {"sway", "-c", dir + "/sway.conf"};
    env.insert(env.end(), {"WLR_BACKENDS=headless", "WLR_LIBINPUT_NO_DEVICES=1",
                           "WLR_RENDERER=pixman", "DISPLAY="});
  } else {
    xvfb_ = std::make_unique<Xvfb>();
    if (!xvfb_->ok()) return;
    argv = {"weston",        "--backend=x11-backend.so",
            "--use-pixman",  "--socket=wayland-murmel",
            "--idle-time=0", "--width=1024",
            "--height=768"};
    env.push_back("DISPLAY=" + xvfb_->display());
  }
  child_ = Child(AsUnprivileged(argv), env, dir + "/compositor.log");
  WaitUntil(
      [&] {
        // Ends the wait at once if the compositor has exited, instead of using up the 15 seconds.
        if (!child_.Running()) return true;
        socket_ = FindSocket(dir);
        return !socket_.empty();
      },
      std::chrono::seconds(15), std::chrono::milliseconds(20));
  if (socket_.empty()) {
    ADD_FAILURE() << "the compositor did not come up:\n" << Log();
    return;
  }
  for (const char* name : {"WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "WAYLAND_SOCKET"}) {
    const char* v = std::getenv(name);
    // The added byte tells a variable that was set but empty from one that was not set: the first
    // is stored as one byte, the second as an empty string. Stop() cuts the byte off again.
    saved_env_.emplace_back(name, v ? std::string(v) + '\1' : "");
  }
  setenv("WAYLAND_DISPLAY", socket_.c_str(), 1);
  setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  unsetenv("WAYLAND_SOCKET");
}

Compositor::~Compositor() { Stop(); }

void Compositor::Stop() {
  // The compositor goes first, as weston still draws on the Xvfb display.
  child_.Stop();
  xvfb_.reset();
  for (const auto& [name, v] : saved_env_) {
    if (v.empty()) {
      unsetenv(name.c_str());
    } else {
      setenv(name.c_str(), v.substr(0, v.size() - 1).c_str(), 1);
    }
  }
  // With the list empty, a second Stop() cannot overwrite variables that were changed since.
  saved_env_.clear();
}

std::vector<std::string> Compositor::ClientEnv() const {
  return {"WAYLAND_DISPLAY=" + socket_, "XDG_RUNTIME_DIR=" + dir_.path(), "DISPLAY="};
}

std::string Compositor::Log() const { return ReadFile(dir_.path() + "/compositor.log"); }

WaylandToolResult RunWaylandTool(const std::vector<std::string>& argv, int timeout_ms) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(out[1], 1);
    dup2(out[1], 2);
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    execvp(a[0], a.data());
    _exit(127);
  }
  // The parent's copy of the write end must be closed, or read would never report the end of the
  // output.
  close(out[1]);
  WaylandToolResult r;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[4096];
  for (;;) {
    // The time left is worked out anew in each round, so a tool that keeps printing cannot extend
    // the deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    r.out.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  int status = 0;
  // The end of output does not mean that the tool has exited, so it gets the rest of the time.
  // After that it is killed and reaped, and the status stays -1.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace murmel::testing
