// The resident whisper server: a `whisper-server` child beside `whisper-cli`, started on a free
// loopback port when a recording starts, fed WAV clips over HTTP, unloaded after an idle time,
// restarted when the engine or model setting changes, and given up for the rest of the run
// after three failed transcriptions in a row. Every failure makes TranscribeWAV return
// ErrUnavailable, and the caller falls back to whisper-cli.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/process.h"
#include "base/result.h"
#include "base/signal.h"
#include "config/config.h"
#include "logfile/logfile.h"
#include "transcribe/transcribe.h"

namespace murmel::whisperd {

// "whisper server is unavailable": every failure of TranscribeWAV.
const Error& ErrUnavailable();
// "whisper server is not ready": the server was not usable in time for a clip (logged only).
const Error& ErrNotReady();

// The server program's file name on this platform ("whisper-server" / "whisper-server.exe").
extern const char* const kServerProgram;

// The server program for a whisperPath setting: the file kServerProgram in its folder.
std::string ServerPath(const std::string& whisper_path);
// The server's arguments after the program name.
std::vector<std::string> ServerArgs(const std::string& model_path, int port);

// A started server child.
struct Launched {
  std::shared_ptr<Process> cmd;
  int port = 0;
};
using LaunchFunc =
    std::function<Result<Launched>(const std::string& server_path, const config::Config& cfg)>;
// Finds a free loopback port and starts the server on it (dies with this process).
Result<Launched> Launch(const std::string& server_path, const config::Config& cfg);
// Listens on 127.0.0.1:0, reads the port the system gave, closes the listener.
Result<int> FreePort();

struct Options {
  std::chrono::milliseconds ready_wait{2000};        // a clip waits this long for readiness
  std::chrono::milliseconds probe_limit{20000};      // overall readiness limit of a new server
  std::chrono::milliseconds probe_timeout{2000};     // per probe request
  std::chrono::milliseconds probe_pause{100};        // after a failed probe
  std::chrono::milliseconds request_timeout{30000};  // one /inference exchange
  std::chrono::milliseconds busy_retry{30000};       // an idle unload that found a clip in flight
  // Idle unload after WhisperIdleUnloadSec × this (one second; shorter in tests).
  std::chrono::milliseconds idle_unit{1000};
  LaunchFunc launch;  // empty: Launch
};

// When a server idle since now is unloaded: seconds × unit later. Every seconds ≥ 0 is valid;
// values too large to represent (anything beyond ten years) mean ten years, i.e. practically never.
std::chrono::steady_clock::time_point IdleDeadline(std::chrono::steady_clock::time_point now,
                                                   int64_t seconds, std::chrono::milliseconds unit);

class Manager final : public transcribe::ServerRunner {
 public:
  // log may be null (nothing is logged); it must outlive the manager.
  explicit Manager(logfile::Logger* log, Options opts = {});
  // Shuts down and waits for the manager's own threads.
  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Makes sure a server for these settings is up or on its way. Never waits for it.
  void EnsureStarted(const config::Config& cfg);
  // Sends the clip to the server (waiting up to ready_wait for a starting one). Any failure
  // gives ErrUnavailable; details go to the event log.
  Result<std::string> TranscribeWAV(const Context& ctx, const config::Config& cfg,
                                    std::string_view wav) override;
  // Stops the server and disables the manager for good.
  void Shutdown();

  // A view of the state, for tests and diagnostics.
  struct Status {
    int pid = 0;  // 0: no child
    int port = 0;
    bool starting = false;  // ready signal present, not fired
    bool ready = false;     // ready signal fired
    bool busy = false;
    int failures = 0;
    bool disabled = false;
    bool unload_pending = false;
  };
  Status State() const;

 private:
  void Spawn(std::string server_path, Signal ready, config::Config cfg);
  bool WaitReady(int port, const Signal& ready);
  void Reap(std::shared_ptr<Process> cmd, Signal ready);
  Result<std::string> Post(const Context& ctx, int port, const config::Config& cfg,
                           std::string_view wav);
  void Fail(const Error& err);
  void TimerLoop();
  void ScheduleUnloadLocked(int64_t seconds);
  void StopTimerLocked();
  void StopLocked();
  bool IsCurrentLocked(const Signal& s) const { return ready_ && *ready_ == s; }
  void Go(std::function<void()> fn);
  void Event(std::string_view name, std::initializer_list<logfile::Value> pairs = {});

  logfile::Logger* const log_;
  const Options opts_;
  http::Client client_;

  mutable std::mutex mu_;
  std::shared_ptr<Process> cmd_;
  std::optional<Signal> ready_;
  int port_ = 0;
  std::string spawned_whisper_;
  std::string spawned_model_;
  bool busy_ = false;
  int failures_ = 0;
  bool disabled_ = false;
  std::string unavailable_for_;
  // The idle-unload timer: one thread that waits for timer_at_.
  std::optional<std::chrono::steady_clock::time_point> timer_at_;
  std::condition_variable timer_cv_;
  bool closing_ = false;
  std::thread timer_thread_;

  // Spawn and reap threads, joined at destruction (finished ones on the way).
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex workers_mu_;
  std::list<Worker> workers_;
};

// The null-tolerant forms: an absent manager does nothing / is unavailable.
void EnsureStarted(Manager* m, const config::Config& cfg);
Result<std::string> TranscribeWAV(Manager* m, const Context& ctx, const config::Config& cfg,
                                  std::string_view wav);
void Shutdown(Manager* m);

}  // namespace murmel::whisperd
