/*
 * Runs posted tasks on threads that are started on demand and then reused. Post, Work and Stop
 * share the queue and the counters under mu_. Workers empty the queue before they heed stopping_,
 * and Stop waits for running_ to reach zero before it joins.
 */
#include "host/worker_pool.h"

namespace murmel::host {

WorkerPool::WorkerPool(std::size_t max_threads) : max_threads_(max_threads ? max_threads : 1) {}

WorkerPool::~WorkerPool() { Stop(); }

bool WorkerPool::Post(std::function<void()> task) {
  std::lock_guard lock(mu_);
  if (stopping_) return false;
  queue_.push_back(std::move(task));
  // A notified worker counts as idle until it wakes, so idle_ is compared with the queue length:
  // one idle worker and two queued tasks start another thread.
  if (idle_ < queue_.size() && threads_.size() < max_threads_) {
    // Counted before the thread begins, so Stop cannot miss a worker that has not yet run.
    ++running_;
    threads_.emplace_back([this] { Work(); });
  } else {
    cv_.notify_one();
  }
  return true;
}

void WorkerPool::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!queue_.empty()) {
      auto task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // destroy captures outside the lock
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    --idle_;
  }
  --running_;
  ended_cv_.notify_all();
}

void WorkerPool::Stop(std::chrono::milliseconds slow_after,
                      const std::function<void(std::size_t)>& on_slow) {
  std::vector<std::thread> threads;
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    cv_.notify_all();
    if (!ended_cv_.wait_for(lock, slow_after, [&] { return running_ == 0; })) {
      std::size_t running = running_;
      lock.unlock();
      if (on_slow) on_slow(running);
      lock.lock();
      ended_cv_.wait(lock, [&] { return running_ == 0; });
    }
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

}  // namespace murmel::host
