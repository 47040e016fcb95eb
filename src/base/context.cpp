/*
 * Keeps a tree of cancellable states in which the first error to arrive ends a state for good. An
 * end can come from Cancel, from a parent, from the shared timer thread or from a caller that
 * notices a passed deadline, and all of these go through State::End. End records the error under
 * the state's mutex, then wakes waiters, runs callbacks and ends the children with that mutex
 * released. Parents and the timer hold weak pointers, so neither keeps a context alive.
 */
#include "base/context.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace murmel {

const Error& Canceled() {
  static const Error e = Error::New("context canceled");
  return e;
}

const Error& DeadlineExceeded() {
  static const Error e = Error::New("context deadline exceeded");
  return e;
}

namespace {

// Shared by the state's callback map and the Registration, so it outlives whichever lets go first.
// run_mu guards done; runner is atomic because Reset() reads it without that lock.
struct Callback {
  std::mutex run_mu;  // held while fn runs, so a Reset() waits for a running call
  std::function<void()> fn;
  bool done = false;
  std::atomic<std::thread::id> runner{};
};

}  // namespace

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  Error err;
  std::optional<Clock::time_point> deadline;
  std::vector<std::weak_ptr<State>> children;
  std::map<uint64_t, std::shared_ptr<Callback>> callbacks;
  uint64_t next_id = 1;

  // The first caller wins and later ones return at the err test. Callbacks and children are
  // swapped out under mu but handled after its release, so a callback may call Err() or Cancel()
  // on this same context without deadlock.
  void End(const Error& e) {
    std::map<uint64_t, std::shared_ptr<Callback>> cbs;
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = e;
      cbs.swap(callbacks);
      kids.swap(children);
    }
    cv.notify_all();
    for (auto& [id, cb] : cbs) {
      std::lock_guard run(cb->run_mu);
      // A Reset() that got run_mu first has set done, and the callback must then not run.
      if (cb->done) continue;
      cb->runner = std::this_thread::get_id();
      cb->fn();
      cb->done = true;
      cb->runner = std::thread::id();
    }
    for (auto& w : kids)
      if (auto k = w.lock()) k->End(e);
  }

  // Ends the context when its deadline has passed, even before the timer thread gets to it.
  void CheckDeadline() {
    std::optional<Clock::time_point> d;
    {
      std::lock_guard lock(mu);
      if (err) return;
      d = deadline;
    }
    // End takes mu itself, so the lock above has to be released by now.
    if (d && Clock::now() >= *d) End(DeadlineExceeded());
  }
};

namespace {

// One thread for all deadlines of the process: it ends contexts whose deadline has come.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer t;
    return t;
  }

  void Add(Context::Clock::time_point when, std::weak_ptr<Context::State> s) {
    std::lock_guard lock(mu_);
    queue_.emplace(when, std::move(s));
    // The thread starts with the first deadline, so a process that sets none never has it.
    if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
    cv_.notify_one();
  }

  ~DeadlineTimer() {
    {
      std::lock_guard lock(mu_);
      // Set under the lock so that Loop cannot test stop_ and then miss the notification before it
      // waits.
      stop_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      if (Context::Clock::now() < first->first) {
        // Add() also wakes this wait, and the loop then looks at the front again, so a new earlier
        // deadline is not overslept.
        cv_.wait_until(lock, first->first);
        continue;
      }
      auto w = std::move(first->second);
      queue_.erase(first);
      // End runs callbacks, and one that creates a context with a deadline calls Add(), which
      // needs mu_. A context cancelled earlier is still queued here, and ending it again does
      // nothing.
      lock.unlock();
      if (auto s = w.lock()) s->End(DeadlineExceeded());
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Context::Clock::time_point, std::weak_ptr<Context::State>> queue_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

struct Context::Registration::Impl {
  std::weak_ptr<State> state;
  uint64_t id = 0;
  std::shared_ptr<Callback> cb;
};

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Reset();
    impl_ = std::move(o.impl_);
  }
  return *this;
}

Context::Registration::~Registration() { Reset(); }

void Context::Registration::Reset() {
  if (!impl_) return;
  if (auto s = impl_->state.lock()) {
    std::lock_guard lock(s->mu);
    s->callbacks.erase(impl_->id);
  }
  // A callback running on another thread finishes before we return; one running on this
  // thread (the callback dropping its own registration) is left alone.
  if (impl_->cb->runner.load() != std::this_thread::get_id()) {
    std::lock_guard run(impl_->cb->run_mu);
    impl_->cb->done = true;
  }
  impl_.reset();
}

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::WithCancel() const {
  auto child = std::make_shared<State>();
  Error parent_err;
  {
    std::lock_guard lock(s_->mu);
    child->deadline = s_->deadline;
    parent_err = s_->err;
    if (!parent_err) {
      // Drop children that are gone so long-lived parents do not grow without bound.
      std::erase_if(s_->children, [](const std::weak_ptr<State>& w) { return w.expired(); });
      // Added under the same lock that read err, so a parent ending right now either sees this
      // child in its list or has already handed over its error through parent_err.
      s_->children.push_back(child);
    }
  }
  if (parent_err) child->End(parent_err);
  return Context(child);
}

Context Context::WithTimeout(Clock::duration d) const { return WithDeadline(Clock::now() + d); }

Context Context::WithDeadline(Clock::time_point deadline) const {
  Context c = WithCancel();
  {
    std::lock_guard lock(c.s_->mu);
    // A child can shorten the inherited deadline but not extend it: with 5 s left on the parent,
    // asking for 30 s keeps 5 s.
    if (!c.s_->deadline || deadline < *c.s_->deadline) c.s_->deadline = deadline;
    deadline = *c.s_->deadline;
  }
  if (Clock::now() >= deadline) {
    c.s_->End(DeadlineExceeded());
  } else {
    DeadlineTimer::Get().Add(deadline, c.s_);
  }
  return c;
}

void Context::Cancel() const { s_->End(Canceled()); }

bool Context::IsDone() const { return static_cast<bool>(Err()); }

Error Context::Err() const {
  s_->CheckDeadline();
  std::lock_guard lock(s_->mu);
  return s_->err;
}

bool Context::Wait(Clock::duration timeout) const {
  auto until = Clock::now() + timeout;
  std::unique_lock lock(s_->mu);
  while (!s_->err) {
    auto limit = until;
    // Sleeps until the nearer of the caller's limit and the context's deadline, so the end is
    // noticed without relying on the timer thread.
    if (s_->deadline && *s_->deadline < limit) limit = *s_->deadline;
    if (s_->cv.wait_until(lock, limit) == std::cv_status::timeout || Clock::now() >= limit) {
      if (s_->err) break;
      if (s_->deadline && Clock::now() >= *s_->deadline) {
        // CheckDeadline locks mu, which is not recursive. Afterwards err is set and the loop ends
        // with true.
        lock.unlock();
        s_->CheckDeadline();
        lock.lock();
        continue;
      }
      if (Clock::now() >= until) return false;
    }
  }
  return true;
}

void Context::Wait() const {
  // Waiting in slices of a day avoids adding an enormous timeout to the current time, which would
  // overflow.
  while (!Wait(std::chrono::hours(24))) {
  }
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::lock_guard lock(s_->mu);
  return s_->deadline;
}

Context::Registration Context::OnDone(std::function<void()> fn) const {
  auto cb = std::make_shared<Callback>();
  cb->fn = std::move(fn);
  Registration reg;
  bool run_now = false;
  {
    std::lock_guard lock(s_->mu);
    if (s_->err) {
      run_now = true;
    } else {
      reg.impl_ = std::make_shared<Registration::Impl>();
      reg.impl_->state = s_;
      reg.impl_->id = s_->next_id++;
      reg.impl_->cb = cb;
      s_->callbacks.emplace(reg.impl_->id, cb);
    }
  }
  if (run_now) {
    // Runs outside the lock so that fn may use the context; the returned handle stays empty, as
    // nothing is left to unregister.
    cb->fn();
  } else {
    // The deadline may have passed while we registered.
    s_->CheckDeadline();
  }
  return reg;
}

Error SleepContext(const Context& ctx, Context::Clock::duration d) {
  if (ctx.Wait(d)) return ctx.Err();
  return Error();
}

}  // namespace murmel
