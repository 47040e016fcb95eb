// Short-lived threads the application starts (a tray click's toggle, the microphone prewarm,
// the quit from the tray), owned so that shutdown can wait for them before anything they use is
// destroyed. Their bookkeeping lives in shared state, so a thread finishing while the group is
// being destroyed touches nothing that has gone.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace murmel::app {

class TaskGroup {
 public:
  TaskGroup() : s_(std::make_shared<State>()) {}
  // Waits for the tasks (see Wait).
  ~TaskGroup() { Wait(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs fn on a thread of its own. After Close, fn is not run.
  void Go(std::function<void()> fn) {
    std::lock_guard l(s_->mu);
    if (s_->closed) return;
    s_->running++;
    std::thread([s = s_, fn = std::move(fn)] {
      {
        std::lock_guard l(s->mu);
        s->ids.push_back(std::this_thread::get_id());
      }
      fn();
      std::lock_guard l(s->mu);
      s->running--;
      std::erase(s->ids, std::this_thread::get_id());
      s->cv.notify_all();
    }).detach();
  }

  // No new tasks from now on.
  void Close() {
    std::lock_guard l(s_->mu);
    s_->closed = true;
  }

  // Closes and waits until every task has returned, except the calling thread's own (a task
  // that ends up in the shutdown itself, like the quit from the tray).
  void Wait() {
    Close();
    std::unique_lock l(s_->mu);
    const auto self = std::this_thread::get_id();
    s_->cv.wait(l, [&] {
      if (s_->running == 0) return true;
      if (s_->running != 1) return false;
      return s_->ids.size() == 1 && s_->ids[0] == self;
    });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;
    std::vector<std::thread::id> ids;  // of the tasks that have begun
    bool closed = false;
  };
  std::shared_ptr<State> s_;
};

}  // namespace murmel::app
