/*
 * PostToMain queues functions under a mutex and lets one GLib idle callback, Drain, run them in
 * posting order on the main loop.
 */
#include "host/main_queue_linux.h"

#include <glib.h>

#include <deque>
#include <mutex>

namespace murmel::host {

namespace {

struct MainQueue {
  std::mutex mu;
  std::deque<std::function<void()>> items;
  bool scheduled = false;
};

MainQueue& Queue() {
  static MainQueue* q = new MainQueue;  // lives as long as the process; posts may come late
  return *q;
}

gboolean Drain(gpointer) {
  MainQueue& q = Queue();
  std::deque<std::function<void()>> batch;
  {
    // Swapped out under the lock but run without it, so a function may itself call PostToMain;
    // that post schedules a new Drain.
    std::lock_guard lock(q.mu);
    batch.swap(q.items);
    q.scheduled = false;
  }
  for (auto& fn : batch) {
    fn();
    fn = nullptr;
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

void PostToMain(std::function<void()> fn) {
  MainQueue& q = Queue();
  bool wake;
  {
    std::lock_guard lock(q.mu);
    q.items.push_back(std::move(fn));
    wake = !q.scheduled;
    q.scheduled = true;
  }
  if (wake) g_idle_add_full(G_PRIORITY_DEFAULT, Drain, nullptr, nullptr);
}

}  // namespace murmel::host
