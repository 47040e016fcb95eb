/*
 * Holds the parts of child process handling that need no system calls of their own: collecting
 * output, waiting, killing and command-line quoting. Waiting alternates between a poll under the
 * state's mutex and a block outside it, so other threads can query or signal the child meanwhile.
 * Whichever thread first sees the exit records the outcome, and later callers get that stored
 * result.
 */
#include "base/process.h"

#include <algorithm>
#include <climits>
#include <thread>

#include "base/process_internal.h"

namespace murmel {

namespace {

// A read error ends the loop just as end of stream does, so the caller gets the text collected so
// far and no error.
template <typename ReadFn>
std::string Drain(ReadFn read) {
  std::string text;
  char buf[8192];
  for (;;) {
    auto n = read(buf, sizeof buf);
    if (!n.ok() || *n == 0) break;
    text.append(buf, *n);
  }
  return text;
}

}  // namespace

Process::Output Process::ReadToEnd() {
  Output o;
  // The two threads fill different members of o, so they need no lock; the join must come before o
  // is returned.
  std::thread err_reader(
      [&] { o.err = Drain([&](char* b, size_t n) { return ReadStderr(b, n); }); });
  o.out = Drain([&](char* b, size_t n) { return ReadStdout(b, n); });
  err_reader.join();
  return o;
}

namespace internal {

std::optional<Error> ChildState::WaitUntil(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  for (;;) {
    {
      std::lock_guard lock(mu);
      PollLocked();
      if (reaped) return result;
    }
    int64_t ms = -1;
    if (deadline) {
      // Rounding up turns 0.4 ms left into a 1 ms block; rounding down would give 0 and spin until
      // the deadline. A deadline already past clamps to 0.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline -
                                                               std::chrono::steady_clock::now());
      ms = std::clamp<int64_t>(left.count(), 0, INT_MAX);
    }
    switch (BlockFor(ms)) {
      case Block::kInterrupted: continue;
      case Block::kTimedOut:
        // A block cut short by the INT_MAX clamp can time out before the deadline, so the clock
        // decides.
        if (deadline && std::chrono::steady_clock::now() >= *deadline) return std::nullopt;
        continue;
      case Block::kEnded: {
        std::lock_guard lock(mu);
        ReapEndedLocked();
        return result;
      }
    }
  }
}

void ChildState::WatchContext(const Context& ctx) {
  ctx_reg = ctx.OnDone([this, ctx] {
    std::lock_guard lock(mu);
    PollLocked();
    if (reaped) return;
    // Set before the signal and under the same lock, so whoever reaps the child finds the cause.
    ctx_err = ctx.Err();
    (void)SignalLocked(Signal::kKill);  // it can only fail for a child that has already ended
  });
}

void ChildState::KillAndReap() {
  ctx_reg.Reset();
  bool running;
  {
    std::lock_guard lock(mu);
    PollLocked();
    running = !reaped;
    // A kill fails only for a child that has already ended; the wait below reaps it.
    if (running) (void)SignalLocked(Signal::kKill);
  }
  // Called with mu released, because WaitUntil locks it again.
  if (running) WaitUntil(std::nullopt);
}

}  // namespace internal

int Process::ExitCode() const {
  auto& s = State();
  std::lock_guard lock(s.mu);
  s.PollLocked();
  return s.exit_code;
}

bool Process::Exited() const {
  auto& s = State();
  std::lock_guard lock(s.mu);
  s.PollLocked();
  return s.reaped;
}

Error Process::Terminate() {
  auto& s = State();
  std::lock_guard lock(s.mu);
  s.PollLocked();
  return s.SignalLocked(internal::ChildState::Signal::kTerminate);
}

Error Process::Kill() {
  auto& s = State();
  std::lock_guard lock(s.mu);
  s.PollLocked();
  return s.SignalLocked(internal::ChildState::Signal::kKill);
}

// Without a deadline WaitUntil never returns nullopt, so the dereference holds.
Error Process::Wait() { return *State().WaitUntil(std::nullopt); }

std::optional<Error> Process::WaitFor(std::chrono::milliseconds timeout) {
  return State().WaitUntil(std::chrono::steady_clock::now() + timeout);
}

std::string WindowsCommandLine(const std::vector<std::string>& argv) {
  std::string line;
  for (size_t i = 0; i < argv.size(); i++) {
    const std::string& arg = argv[i];
    if (i > 0) line += ' ';
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
      line += arg;
      continue;
    }
    line += '"';
    // Length of the current backslash run, written out once the next character is known: a\"b
    // becomes "a\\\"b", while the backslash in a\b c stays single.
    size_t backslashes = 0;
    for (char c : arg) {
      if (c == '\\') {
        backslashes++;
        continue;
      }
      if (c == '"') {
        // Each backslash before a quote is doubled, and the quote itself escaped.
        line.append(backslashes * 2 + 1, '\\');
      } else {
        line.append(backslashes, '\\');
      }
      backslashes = 0;
      line += c;
    }
    // Backslashes before the closing quote are doubled so that it stays a closing quote.
    line.append(backslashes * 2, '\\');
    line += '"';
  }
  return line;
}

}  // namespace murmel
