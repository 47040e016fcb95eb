#include "host/worker_pool.h"

#include <thread>

namespace murmel::host {

WorkerPool::WorkerPool(std::size_t max_threads)
    : s_(std::make_shared<State>()), max_threads_(max_threads ? max_threads : 1) {}

WorkerPool::~WorkerPool() { Stop(std::chrono::seconds(5)); }

bool WorkerPool::Post(std::function<void()> task) {
  bool spawn = false;
  {
    std::lock_guard lock(s_->mu);
    if (s_->stopping) return false;
    s_->queue.push_back(std::move(task));
    if (s_->idle < s_->queue.size() && s_->threads < max_threads_) {
      ++s_->threads;
      spawn = true;
    }
  }
  if (spawn) {
    std::thread(Work, s_).detach();
  } else {
    s_->cv.notify_one();
  }
  return true;
}

void WorkerPool::Work(std::shared_ptr<State> s) {
  std::unique_lock lock(s->mu);
  for (;;) {
    if (!s->queue.empty()) {
      auto task = std::move(s->queue.front());
      s->queue.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // destroy captures outside the lock
      lock.lock();
      continue;
    }
    if (s->stopping) break;
    ++s->idle;
    s->cv.wait(lock, [&] { return s->stopping || !s->queue.empty(); });
    --s->idle;
  }
  --s->threads;
  s->ended_cv.notify_all();
}

bool WorkerPool::Stop(std::chrono::milliseconds timeout) {
  std::unique_lock lock(s_->mu);
  s_->stopping = true;
  s_->cv.notify_all();
  return s_->ended_cv.wait_for(lock, timeout, [&] { return s_->threads == 0; });
}

}  // namespace murmel::host
