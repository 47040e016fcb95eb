// Signal: a one-shot event that any number of threads can wait for. Copies share the event; a
// newly constructed Signal is a new event, so its identity (operator==) can serve as a
// generation token.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace murmel {

class Signal {
 public:
  Signal() : s_(std::make_shared<State>()) {}

  // Fires the signal; later calls do nothing. Returns true for the call that fired it.
  bool Fire() const {
    {
      std::lock_guard lock(s_->mu);
      if (s_->fired) return false;
      s_->fired = true;
    }
    s_->cv.notify_all();
    return true;
  }
  bool Fired() const {
    std::lock_guard lock(s_->mu);
    return s_->fired;
  }
  // True when the signal fired within the timeout.
  template <typename Rep, typename Period>
  bool Wait(std::chrono::duration<Rep, Period> timeout) const {
    std::unique_lock lock(s_->mu);
    return s_->cv.wait_for(lock, timeout, [&] { return s_->fired; });
  }
  void Wait() const {
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, [&] { return s_->fired; });
  }

  bool operator==(const Signal& o) const { return s_ == o.s_; }
  bool operator!=(const Signal& o) const { return s_ != o.s_; }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool fired = false;
  };
  std::shared_ptr<State> s_;
};

}  // namespace murmel
