// Context: cancellation with an optional deadline, shared between the code that asks for work
// and the code that does it. Copies are handles to the same context. Children end when their
// parent ends; cancelling a child leaves the parent alone.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace murmel {

// Sentinels: "context canceled" and "context deadline exceeded".
const Error& Canceled();
const Error& DeadlineExceeded();

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that never ends.
  static Context Background();

  Context WithCancel() const;
  Context WithTimeout(Clock::duration d) const;
  Context WithDeadline(Clock::time_point deadline) const;

  // Ends this context (and its children) with Canceled(); no effect once ended.
  void Cancel() const;

  bool IsDone() const;
  // Success while the context lives; Canceled() or DeadlineExceeded() once it has ended.
  Error Err() const;
  // Waits until the context ends or the timeout passes; true when it has ended.
  bool Wait(Clock::duration timeout) const;
  void Wait() const;
  std::optional<Clock::time_point> Deadline() const;

  // Runs fn once when the context ends, on the thread that ends it (at once, on this thread,
  // when it already has). The registration lasts as long as the returned handle.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();
    void Reset();

   private:
    friend class Context;
    struct Impl;
    std::shared_ptr<Impl> impl_;
  };
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// Sleeps for d unless ctx ends first; returns ctx.Err() when it did, else success.
Error SleepContext(const Context& ctx, Context::Clock::duration d);

}  // namespace murmel
