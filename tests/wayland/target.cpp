#include "wayland/target.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

namespace murmel::testing {

KeyTarget::KeyTarget() {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    dup2(p[1], 1);
    execl(KEY_TARGET, KEY_TARGET, nullptr);
    _exit(127);
  }
  close(p[1]);
  out_ = p[0];
}

KeyTarget::~KeyTarget() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) close(out_);
}

void KeyTarget::Pump(int timeout_ms) {
  pollfd p{out_, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return;
  char b[4096];
  ssize_t n = read(out_, b, sizeof b);
  if (n > 0) buf_.append(b, static_cast<size_t>(n));
}

std::vector<std::string> KeyTarget::Lines() {
  while (out_ >= 0) {
    size_t before = buf_.size();
    Pump(0);
    if (buf_.size() == before) break;
  }
  std::vector<std::string> out;
  std::istringstream in(buf_);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string KeyTarget::WaitFor(const std::string& prefix, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (const auto& l : Lines()) {
      if (l.rfind(prefix, 0) == 0) return l;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || out_ < 0) return "";
    Pump(static_cast<int>(std::min<long>(left.count(), 100)));
  }
}

}  // namespace murmel::testing
