/*
 * Runs a child program with pipes on its standard input and output, so a test can send it lines
 * and wait for its replies. Output collects in buf_, which is never trimmed: Pump adds at most one
 * read, and Lines splits the whole text again at each call. WaitFor therefore also finds a line
 * printed before it was called.
 */
#include "wayland/target.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

extern char** environ;

namespace murmel::testing {

Peer::Peer(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  int out[2], in[2];
  if (pipe2(out, O_CLOEXEC) != 0) return;
  if (pipe2(in, O_CLOEXEC) != 0) return;
  std::vector<std::string> envs;
  for (char** e = environ; *e; e++) envs.emplace_back(*e);
  for (const auto& kv : env) {
    // The name keeps its "=", so "DISPLAY=:5" replaces "DISPLAY=:0" but leaves "DISPLAY_X=1" in
    // place.
    auto name = kv.substr(0, kv.find('=') + 1);
    std::erase_if(envs, [&](const std::string& s) { return s.rfind(name, 0) == 0; });
    envs.push_back(kv);
  }
  std::vector<char*> a, e;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (const auto& s : envs) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    execvpe(a[0], a.data(), e.data());
    _exit(127);
  }
  // The child's ends must be closed here, or reading out_ would never reach end of file after the
  // child exits.
  close(out[1]);
  close(in[0]);
  out_ = out[0];
  in_ = in[1];
}

Peer::~Peer() {
  if (in_ >= 0) close(in_);
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    // Without the wait the killed child would stay behind as a zombie.
    waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) close(out_);
}

void Peer::Send(const std::string& line) {
  std::string l = line + "\n";
  (void)!write(in_, l.data(), l.size());
}

void Peer::Pump(int timeout_ms) {
  pollfd p{out_, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return;
  char b[4096];
  ssize_t n = read(out_, b, sizeof b);
  if (n > 0) buf_.append(b, static_cast<size_t>(n));
}

std::vector<std::string> Peer::Lines() {
  // Drains what is already waiting; the zero timeout keeps this from blocking.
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

std::string Peer::WaitFor(const std::string& prefix, std::chrono::milliseconds timeout) {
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

KeyTarget::KeyTarget() : Peer({KEY_TARGET}) {}

}  // namespace murmel::testing
