/*
 * Keeps one whisper-server child running and sends it clips over HTTP. EnsureStarted hands a new
 * ready signal to a Spawn thread, which launches the child, starts a Reap thread to collect its
 * exit, and probes until it can fire the signal; TranscribeWAV waits for that signal and posts the
 * clip. The state is guarded by mu_, and the signal doubles as the server's identity: Spawn and
 * Reap change the state only while their signal is the current one, so threads of a stopped server
 * cannot disturb its successor. A timer thread unloads an idle server.
 */
#include "whisperd/whisperd.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "base/try.h"

namespace murmel::whisperd {

using Clock = std::chrono::steady_clock;

namespace {
constexpr const char* kLoopback = "127.0.0.1";
constexpr int kLaunchAttempts = 2;
constexpr int kFailureLimit = 3;

bool RegularFile(const std::string& path) {
  // With the error_code overload a path that cannot be examined gives false instead of an
  // exception.
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

std::string BaseURL(int port) {
  return "http://" + std::string(kLoopback) + ":" + std::to_string(port);
}
}  // namespace

const Error& ErrUnavailable() {
  static const Error e = Error::New("whisper server is unavailable");
  return e;
}
const Error& ErrNotReady() {
  static const Error e = Error::New("whisper server is not ready");
  return e;
}

std::string ServerPath(const std::string& whisper_path) {
  return (std::filesystem::path(whisper_path).parent_path() / kServerProgram).string();
}

std::vector<std::string> ServerArgs(const std::string& model_path, int port) {
  return {"-m", model_path, "--host", kLoopback, "--port", std::to_string(port), "-bs", "5"};
}

Result<Launched> Launch(const std::string& server_path, const config::Config& cfg) {
  auto port = TRY(FreePort());
  Process::Options po;
  po.argv = {server_path};
  for (auto& a : ServerArgs(cfg.ModelPath, port)) po.argv.push_back(std::move(a));
  // stdin, stdout and stderr stay on the null device; the server dies with murmel.
  po.kill_with_parent = true;
  auto child = TRY(Process::Start(po));
  return Launched{std::shared_ptr<Process>(std::move(child)), port};
}

Manager::Manager(logfile::Logger* log, Options opts)
    : log_(log), opts_([&] {
        // opts_ is const, so the default launcher has to be filled in before the member is
        // initialized.
        if (!opts.launch) opts.launch = Launch;
        return std::move(opts);
      }()) {
  timer_thread_ = std::thread([this] { TimerLoop(); });
}

Manager::~Manager() {
  // Shutdown comes first because it kills the child and clears ready_: Reap's Wait can then return
  // and WaitReady gives up, so the joins below can finish.
  Shutdown();
  {
    std::lock_guard l(mu_);
    closing_ = true;
  }
  timer_cv_.notify_all();
  timer_thread_.join();
  // A spawn thread may still add its reap thread: join until none is left.
  for (;;) {
    std::list<Worker> workers;
    {
      std::lock_guard l(workers_mu_);
      // The list is swapped out so that joining happens without workers_mu_, which a running Spawn
      // needs to add its reap thread.
      workers.swap(workers_);
    }
    if (workers.empty()) break;
    for (auto& w : workers) w.thread.join();
  }
}

void Manager::Event(std::string_view name, std::initializer_list<logfile::Value> pairs) {
  logfile::Event(log_, name, pairs);
}

void Manager::Go(std::function<void()> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard l(workers_mu_);
  for (auto it = workers_.begin(); it != workers_.end();) {
    // EnsureStarted calls Go with mu_ held, so only workers that have set done are joined here.
    // Joining one still in fn could deadlock, as it may be waiting for mu_.
    if (it->done->load()) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
  workers_.push_back(Worker{std::thread([fn = std::move(fn), done] {
                              fn();
                              done->store(true);
                            }),
                            done});
}

void Manager::EnsureStarted(const config::Config& cfg) {
  std::unique_lock l(mu_);
  if (disabled_) return;
  if (ready_) {
    // ready_ is set from the start of a launch, so a server that is still loading is kept as well
    // and no second one is launched.
    if (spawned_whisper_ == cfg.WhisperPath && spawned_model_ == cfg.ModelPath) return;
    StopLocked();
  }
  const std::string server = ServerPath(cfg.WhisperPath);
  // Without a folder in the engine setting there is nowhere to look: a program is never taken
  // from whatever the current folder happens to be (nor looked up on PATH under that name).
  if (std::filesystem::path(cfg.WhisperPath).has_parent_path() && RegularFile(server)) {
    unavailable_for_.clear();
    ready_ = Signal();
    spawned_whisper_ = cfg.WhisperPath;
    spawned_model_ = cfg.ModelPath;
    Go([this, server, ready = *ready_, cfg] { Spawn(server, ready, cfg); });
    return;
  }
  // Logged once per engine setting, not at each call. Finding the program clears the note, so a
  // later loss is logged again.
  if (unavailable_for_ != cfg.WhisperPath) {
    unavailable_for_ = cfg.WhisperPath;
    l.unlock();
    Event("whisperd_unavailable", {"path", server});
  }
}

void Manager::Spawn(std::string server_path, Signal ready, config::Config cfg) {
  Result<Launched> launched = Error::New("not launched");
  // Only a failed launch is repeated, and the default Launch picks a new port each time. A child
  // that starts but never answers is not retried here.
  for (int attempt = 0; attempt < kLaunchAttempts; ++attempt) {
    launched = opts_.launch(server_path, cfg);
    if (launched.ok()) break;
  }
  if (!launched.ok()) {
    {
      std::lock_guard l(mu_);
      if (IsCurrentLocked(ready)) ready_.reset();
    }
    Event("error", {"stage", "whisperd_spawn", "message", launched.error()});
    return;
  }
  {
    std::unique_lock l(mu_);
    // Launching ran without the lock. Until cmd_ is set StopLocked cannot reach this child, so a
    // spawn that is no longer current has to kill it itself.
    if (!IsCurrentLocked(ready)) {
      l.unlock();
      (void)launched->cmd->Kill();  // settings changed or stopped meanwhile
      return;
    }
    cmd_ = launched->cmd;
    port_ = launched->port;
  }
  const int port = launched->port;
  Event("whisperd_spawn", {"port", port, "model", cfg.ModelPath});
  // Reaping starts before probing: a child that dies while loading clears ready_, and WaitReady
  // then stops at its next check instead of using up probe_limit.
  Go([this, cmd = launched->cmd, ready] { Reap(cmd, ready); });

  const bool ok = WaitReady(port, ready);
  bool current;
  {
    std::lock_guard l(mu_);
    current = IsCurrentLocked(ready);
    if (current) {
      if (ok) {
        ready.Fire();
        // The idle time already runs from readiness, so a server that no clip ever uses is
        // unloaded too.
        ScheduleUnloadLocked(cfg.WhisperIdleUnloadSec);
      } else {
        StopLocked();
      }
    }
  }
  if (!current) return;
  if (ok) {
    Event("whisperd_ready", {"port", port});
  } else {
    Event("error", {"stage", "whisperd_ready_timeout", "port", port});
  }
}

bool Manager::WaitReady(int port, const Signal& ready) {
  const auto deadline = Clock::now() + opts_.probe_limit;
  http::Client probe;
  const std::string url = BaseURL(port) + "/";
  while (Clock::now() < deadline) {
    // Any HTTP answer, whatever its status, means the server is listening with its model loaded.
    if (probe.Get(Context::Background(), url, opts_.probe_timeout).ok()) return true;
    {
      std::lock_guard l(mu_);
      if (!IsCurrentLocked(ready)) return false;
    }
    std::this_thread::sleep_for(opts_.probe_pause);
  }
  return false;
}

void Manager::Reap(std::shared_ptr<Process> cmd, Signal ready) {
  // Blocks until the child exits. After a deliberate stop ready_ has already been cleared, so that
  // exit is not logged; a signal that is still current means the server ended by itself.
  Error exit = cmd->Wait();
  bool current;
  {
    std::lock_guard l(mu_);
    current = IsCurrentLocked(ready);
    if (current) StopLocked();
  }
  if (current) {
    Event("error", {"stage", "whisperd_exit", "message",
                    exit ? exit.message() : std::string("exit status 0")});
  }
}

Result<std::string> Manager::TranscribeWAV(const Context& ctx, const config::Config& cfg,
                                           std::string_view wav) {
  Signal ready;
  {
    std::lock_guard l(mu_);
    if (disabled_ || !ready_) return ErrUnavailable();
    // Set under the same lock that takes the signal, so the timer cannot unload the server between
    // the two.
    busy_ = true;
    StopTimerLocked();
    ready = *ready_;
  }

  // Wait for readiness, the caller's end or the limit, whichever comes first.
  const auto until = Clock::now() + opts_.ready_wait;
  bool fired = ready.Fired();
  while (!fired && !ctx.IsDone() && Clock::now() < until) {
    // The signal's wait does not watch ctx, so it is cut into slices of at most 10 ms to notice a
    // cancelled caller soon.
    const auto slice =
        std::min<Clock::duration>(until - Clock::now(), std::chrono::milliseconds(10));
    fired = ready.Wait(slice);
  }
  Result<std::string> text = ErrNotReady();
  if (fired) {
    int port = 0;
    {
      std::lock_guard l(mu_);
      // A fired signal does not prove that the server is still there. If it was stopped meanwhile,
      // port stays 0 and text stays ErrNotReady, which does not count as a failure.
      if (!disabled_ && IsCurrentLocked(ready)) port = port_;
    }
    if (port != 0) text = Post(ctx, port, cfg, wav);
  }

  {
    std::lock_guard l(mu_);
    busy_ = false;
    if (text.ok()) failures_ = 0;
    // The idle time starts anew at the end of each clip, failed or not; without a current server
    // nothing is scheduled.
    ScheduleUnloadLocked(cfg.WhisperIdleUnloadSec);
  }
  if (text.ok()) return text;
  if (Is(text.error(), ErrNotReady())) {
    Event("whisperd_fallback", {"reason", "not_ready"});
  } else {
    Fail(text.error());
  }
  return ErrUnavailable();
}

Result<std::string> Manager::Post(const Context& ctx, int port, const config::Config& cfg,
                                  std::string_view wav) {
  std::vector<http::Part> parts = {
      {"file", std::string(wav), "clip.wav", "application/octet-stream"},
      {"response_format", "text", "", ""},
      {"language", cfg.Language, "", ""},
  };
  auto resp =
      TRY(client_.PostMultipart(ctx, BaseURL(port) + "/inference", parts, opts_.request_timeout));
  // An error status must not let its body pass for a transcript.
  if (resp.status < 200 || resp.status > 299) {
    return Error::New("whisper-server: http " + std::to_string(resp.status));
  }
  return std::move(resp.body);
}

void Manager::Fail(const Error& err) {
  int n;
  {
    std::lock_guard l(mu_);
    // A success resets the count, so two failures, a success and a failure leave 1; only a third
    // failure in a row disables the manager.
    n = ++failures_;
    if (n >= kFailureLimit) {
      disabled_ = true;
      StopLocked();
    }
  }
  Event("whisperd_fallback", {"failures", n, "message", err});
  if (n >= kFailureLimit) Event("whisperd_disabled", {"failures", n});
}

std::chrono::steady_clock::time_point IdleDeadline(std::chrono::steady_clock::time_point now,
                                                   int64_t seconds,
                                                   std::chrono::milliseconds unit) {
  // The product is formed in the clock's own unit only when it fits under the cap, so neither
  // the multiplication nor the addition to now can overflow.
  constexpr std::chrono::milliseconds kCap = std::chrono::hours(24 * 366 * 10);
  if (seconds <= 0) return now;
  const int64_t per = std::max<int64_t>(unit.count(), 1);
  // Dividing the cap avoids the risky product. With a unit of 1000 ms, 300 seconds gives now +
  // 300,000 ms, and 316,224,000 or more gives the cap.
  if (seconds >= kCap.count() / per) return now + kCap;
  return now + std::chrono::milliseconds(seconds * per);
}

void Manager::ScheduleUnloadLocked(int64_t seconds) {
  StopTimerLocked();
  // Zero or negative seconds means no idle unload: the old deadline is cleared and none is set.
  if (seconds > 0 && ready_) {
    timer_at_ = IdleDeadline(Clock::now(), seconds, opts_.idle_unit);
    timer_cv_.notify_all();
  }
}

// The timer thread needs no wake-up here: when its old wait ends, it finds no deadline and goes
// back to waiting.
void Manager::StopTimerLocked() { timer_at_.reset(); }

void Manager::TimerLoop() {
  std::unique_lock l(mu_);
  // Each wake-up returns to the top and reads the state again, so spurious or outdated ones do no
  // harm.
  while (!closing_) {
    if (!timer_at_) {
      timer_cv_.wait(l);
      continue;
    }
    if (Clock::now() < *timer_at_) {
      timer_cv_.wait_until(l, *timer_at_);
      continue;
    }
    // The idle time has passed: unload.
    timer_at_.reset();
    if (!ready_) continue;
    if (busy_) {
      // A clip is in flight, so look again later; when the clip ends, TranscribeWAV replaces this
      // deadline.
      timer_at_ = Clock::now() + opts_.busy_retry;
      continue;
    }
    StopLocked();
    l.unlock();
    Event("whisperd_unload");
    l.lock();
  }
}

void Manager::StopLocked() {
  StopTimerLocked();
  std::shared_ptr<Process> cmd = std::move(cmd_);
  cmd_.reset();
  // Makes the old server's threads stale. It has to happen under the same lock as the kill, or
  // Reap would report a deliberate stop as an unexpected exit.
  ready_.reset();
  port_ = 0;
  // Killing does not block; the child's reap thread collects its exit.
  if (cmd) (void)cmd->Kill();
}

void Manager::Shutdown() {
  std::lock_guard l(mu_);
  // Nothing sets this back, so later EnsureStarted calls return at once.
  disabled_ = true;
  StopLocked();
}

Manager::Status Manager::State() const {
  std::lock_guard l(mu_);
  Status s;
  s.pid = cmd_ ? cmd_->Pid() : 0;
  s.port = port_;
  s.starting = ready_ && !ready_->Fired();
  s.ready = ready_ && ready_->Fired();
  s.busy = busy_;
  s.failures = failures_;
  s.disabled = disabled_;
  s.unload_pending = timer_at_.has_value();
  return s;
}

void EnsureStarted(Manager* m, const config::Config& cfg) {
  if (m) m->EnsureStarted(cfg);
}
Result<std::string> TranscribeWAV(Manager* m, const Context& ctx, const config::Config& cfg,
                                  std::string_view wav) {
  if (!m) return ErrUnavailable();
  return m->TranscribeWAV(ctx, cfg, wav);
}
void Shutdown(Manager* m) {
  if (m) m->Shutdown();
}

}  // namespace murmel::whisperd
