// Threads for work that may block: a task runs on an idle worker, or a new one up to a limit,
// else waits in a queue. Workers are reused; they end when the pool stops.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace murmel::host {

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t max_threads = 16);
  ~WorkerPool();  // Stop(5 s)
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues a task; false once the pool is stopping.
  bool Post(std::function<void()> task);
  // Refuses new tasks, lets queued and running ones finish, and waits up to timeout for every
  // worker to end. Workers still busy after that are left to finish on their own (they keep the
  // pool's state alive). True when all ended.
  bool Stop(std::chrono::milliseconds timeout);

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;       // work or stop
    std::condition_variable ended_cv;  // a worker ended
    std::deque<std::function<void()>> queue;
    std::size_t threads = 0;
    std::size_t idle = 0;
    bool stopping = false;
  };
  static void Work(std::shared_ptr<State> s);
  std::shared_ptr<State> s_;
  std::size_t max_threads_;
};

}  // namespace murmel::host
