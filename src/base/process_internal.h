// What a started child looks like to both platforms: its outcome under one lock, and the
// shapes of waiting (with or without a deadline), killing and reaping that Process builds on.
// Each platform supplies the steps that touch the system: a non-blocking reap, a signal, and a
// bounded block until the child may have ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/error.h"

namespace murmel::internal {

class ChildState {
 public:
  virtual ~ChildState() = default;

  enum class Signal { kTerminate, kKill };
  enum class Block { kEnded, kTimedOut, kInterrupted };

  std::mutex mu;  // guards everything below
  bool reaped = false;
  int exit_code = -1;
  Error result;
  Error ctx_err;  // set when the context's end killed the child
  Context::Registration ctx_reg;

  // Waits for the outcome; with a deadline, nullopt once it has passed and the child still runs.
  std::optional<Error> WaitUntil(std::optional<std::chrono::steady_clock::time_point> deadline);
  // Kills the child when ctx ends before it has exited (the outcome then wraps ctx's error).
  void WatchContext(const Context& ctx);
  // Kills a child still running and waits for it (the destructor's shape).
  void KillAndReap();

  // ---- The platform's steps ----
  // With mu held: records the outcome when the child has ended; never blocks.
  virtual void PollLocked() = 0;
  // With mu held, after Block said the child ended: records the outcome, which is certain now.
  virtual void ReapEndedLocked() = 0;
  // Without the lock: blocks until the child may have ended or ms passed (-1: no limit).
  virtual Block BlockFor(int64_t ms) = 0;
  // With mu held: asks the child to end, or ends it; no effect once it has been reaped.
  virtual Error SignalLocked(Signal s) = 0;
};

}  // namespace murmel::internal
