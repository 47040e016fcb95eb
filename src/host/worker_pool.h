// Threads for work that may block: a task runs on an idle worker, or a new one up to a limit,
// else waits in a queue. Workers are reused; the pool owns them and joins them when it stops.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace murmel::host {

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t max_threads = 16);
  ~WorkerPool();  // Stop()
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues a task; false once the pool is stopping.
  bool Post(std::function<void()> task);
  // Refuses new tasks, lets queued and running ones finish, and joins every worker. When tasks
  // are still running after slow_after, on_slow is told how many (once) and the wait goes on:
  // nothing a task uses may go away while it runs. Safe to call more than once; never from a
  // task of this pool.
  void Stop(std::chrono::milliseconds slow_after = std::chrono::seconds(5),
            const std::function<void(std::size_t running)>& on_slow = nullptr);

 private:
  void Work();
  std::mutex mu_;
  std::condition_variable cv_;        // work or stop
  std::condition_variable ended_cv_;  // a worker ended
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;  // guarded by mu_
  std::size_t running_ = 0;           // workers that have not ended
  std::size_t idle_ = 0;
  std::size_t max_threads_;
  bool stopping_ = false;
};

}  // namespace murmel::host
