#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <limits>
#include <thread>

#include "audio/audio.h"
#include "audio/internal.h"
#include "base/process.h"
#include "base/try.h"
#include "config/config.h"
#include "wav/wav.h"

namespace murmel::audio {

using Clock = std::chrono::steady_clock;
namespace in = internal;

namespace {

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

constexpr double kNegInf = -std::numeric_limits<double>::infinity();
}  // namespace

const Error& ErrNotRecording() {
  static const Error e = Error::New("no recording in progress");
  return e;
}

// One live capture and its three threads. The events below are guarded by ev_mu; pcm and peak
// by the owning Capture's lock; tail is written by the collector only and read only after
// `exited`, which is set after the collector has finished.
struct Capture::Recording {
  std::unique_ptr<Process> cmd;

  std::mutex ev_mu;
  std::condition_variable ev_cv;
  bool ready = false;     // first PCM bytes arrived
  bool drained = false;   // the PCM reader has finished
  bool err_done = false;  // the error-stream collector has finished
  bool exited = false;    // exit_err holds the child's exit result
  bool stopping = false;  // Stop or Cancel asked the child to quit at stop_at
  Clock::time_point stop_at;
  Clock::time_point last_data;  // when PCM bytes last arrived (the start until the first)
  bool got_data = false;        // some PCM bytes have arrived
  // How far the output runs behind the microphone: for each arrival, the time since the first
  // arrival less the audio received by then. The smallest is the pipeline at its quickest.
  Clock::time_point first_data;  // when the first PCM bytes arrived
  size_t received = 0;           // PCM bytes read in all, the take's and after it
  double least_lag = 0;          // seconds
  bool stall_told = false;
  Error exit_err;

  std::string pcm;
  double peak = kNegInf;
  // The clip has been handed out: later output is not part of the take. Set under the lock
  // that guards pcm; atomic so that the reader's last look needs no lock (Start holds it while
  // it waits for the first output or the exit).
  std::atomic<bool> taken{false};
  // Held by the reader while it hands out level reports, so that the stop can wait for one under
  // way: no report comes after the clip has been handed out.
  std::mutex report_mu;
  in::LineTail tail;

  std::thread reader, collector, waiter;

  void Set(bool Recording::*flag) {
    {
      std::lock_guard l(ev_mu);
      this->*flag = true;
    }
    ev_cv.notify_all();
  }
  bool Exited() {
    std::lock_guard l(ev_mu);
    return exited;
  }
  void Join() {
    for (auto* t : {&reader, &collector, &waiter}) {
      if (t->joinable()) t->join();
    }
  }
};

Capture::Capture(Options opts) : opts_(std::move(opts)) {
  if (!opts_.list_devices) opts_.list_devices = in::PlatformDevices;
  if (!opts_.capture_command) opts_.capture_command = in::PlatformCaptureCommand;
}

Capture::~Capture() {
  std::vector<std::shared_ptr<Recording>> recs;
  {
    std::lock_guard l(mu_);
    recs.swap(all_);
    current_.reset();
  }
  for (auto& r : recs) {
    r->cmd->CloseStdin();
    (void)r->cmd->Kill();
  }
  for (auto& r : recs) r->Join();
}

Result<std::vector<std::string>> Capture::Devices() const { return opts_.list_devices(); }

std::string Capture::CachedDefault() const {
  std::lock_guard l(mu_);
  return default_device_;
}

void Capture::ReapFinishedLocked() {
  // A recording whose exit is known has no thread left that takes the capture lock.
  auto it = std::remove_if(all_.begin(), all_.end(), [](const std::shared_ptr<Recording>& r) {
    if (!r->Exited()) return false;
    r->Join();
    return true;
  });
  all_.erase(it, all_.end());
}

Error Capture::Start(const std::string& device, LevelFunc level, CapFunc cap, StallFunc stalled) {
  std::unique_lock lock(mu_);
  ReapFinishedLocked();
  if (current_) return Error::New("recording already in progress");

  std::string dev = device;
  if (dev.empty()) {
    if (default_device_.empty()) {
      auto names = TRY(opts_.list_devices());
      default_device_ = PreferredDevice(names);
    }
    dev = default_device_;
  }
  auto argv = TRY(opts_.capture_command(dev));

  Process::Options po;
  po.argv = std::move(argv);
  po.in = Process::Stdio::Pipe;
  po.out = Process::Stdio::Pipe;
  po.err = Process::Stdio::Pipe;
  // A capture must not outlive murmel: it would hold the microphone.
  po.kill_with_parent = true;
  auto child = TRY(Process::Start(po));

  auto rec = std::make_shared<Recording>();
  rec->cmd = std::move(child);
  rec->last_data = Clock::now();
  rec->reader = std::thread(
      [this, rec, level = std::move(level), cap = std::move(cap)] { ReadPCM(rec, level, cap); });
  rec->collector = std::thread([rec] {
    char buf[4096];
    for (;;) {
      auto n = rec->cmd->ReadStderr(buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
      rec->tail.Feed(std::string_view(buf, *n));
    }
    rec->tail.Finish();
    rec->Set(&Recording::err_done);
  });
  rec->waiter = std::thread([rec, grace = opts_.kill_grace, stall = opts_.stall_after,
                             first = std::max(opts_.first_audio_within, opts_.stall_after),
                             stalled = std::move(stalled)] {
    std::unique_lock l(rec->ev_mu);
    auto readers_done = [&] { return rec->drained && rec->err_done; };
    auto kill_due = [&] { return rec->stopping && Clock::now() >= rec->stop_at + grace; };
    while (!readers_done() && !kill_due()) {
      if (rec->stopping) {
        rec->ev_cv.wait_until(l, rec->stop_at + grace);
      } else if (stalled && !rec->stall_told && stall.count() > 0) {
        // Watches the input: no bytes for the stall time is told once; the take goes on until
        // its owner stops it.
        const auto due = rec->last_data + (rec->got_data ? stall : first);
        if (Clock::now() < due) {
          rec->ev_cv.wait_until(l, due);
          continue;
        }
        rec->stall_told = true;
        l.unlock();
        stalled();
        l.lock();
      } else {
        rec->ev_cv.wait(l);
      }
    }
    const bool stopping = rec->stopping;
    const auto deadline = rec->stop_at + grace;
    if (!readers_done()) {
      // Asked to quit and still holding its output open: a source that delivers nothing
      // keeps ffmpeg from ever reading "q", and it ignores SIGTERM as well.
      l.unlock();
      (void)rec->cmd->Kill();
      l.lock();
      rec->ev_cv.wait(l, readers_done);
    }
    l.unlock();
    if (stopping) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (!rec->cmd->WaitFor(std::max(left, std::chrono::milliseconds(0))).has_value()) {
        (void)rec->cmd->Kill();
      }
    }
    Error exit = rec->cmd->Wait();
    l.lock();
    rec->exit_err = exit;
    rec->exited = true;
    l.unlock();
    rec->ev_cv.notify_all();
  });
  all_.push_back(rec);

  bool ready = false, exited = false;
  {
    std::unique_lock l(rec->ev_mu);
    rec->ev_cv.wait_for(l, opts_.start_grace, [&] { return rec->ready || rec->exited; });
    ready = rec->ready;
    exited = rec->exited;
  }
  if (!ready && exited) {
    rec->cmd->CloseStdin();
    default_device_.clear();
    return in::FfmpegError(rec->tail.Lines(), rec->exit_err);
  }
  current_ = rec;
  return Error();
}

void Capture::ReadPCM(const std::shared_ptr<Recording>& rec, LevelFunc level, CapFunc cap) {
  std::string buf(in::kReadChunk, '\0');
  in::Meter meter;
  std::vector<double> reports;
  bool first = true;
  bool cap_signalled = false;
  for (;;) {
    auto r = rec->cmd->ReadStdout(buf.data(), buf.size());
    if (!r.ok() || *r == 0) break;
    const std::string_view chunk(buf.data(), *r);
    if (first) {
      first = false;
      rec->Set(&Recording::ready);
    }
    {
      std::lock_guard l(rec->ev_mu);
      rec->last_data = Clock::now();
      if (!rec->got_data) rec->first_data = rec->last_data;
      rec->received += chunk.size();
      const double lag = Seconds(rec->last_data - rec->first_data) -
                         static_cast<double>(rec->received) / in::kBytesPerSecond;
      if (!rec->got_data || lag < rec->least_lag) rec->least_lag = lag;
      rec->got_data = true;
    }
    rec->ev_cv.notify_all();  // a stop may be waiting for the output after its press
    reports.clear();
    const double peak = meter.Feed(chunk, reports);
    size_t held;
    {
      std::lock_guard l(mu_);
      if (rec->taken) continue;  // output after the stop: drained and dropped
      const size_t room = opts_.cap_bytes > rec->pcm.size() ? opts_.cap_bytes - rec->pcm.size() : 0;
      rec->pcm.append(chunk.substr(0, std::min(room, chunk.size())));
      if (peak > rec->peak) rec->peak = peak;
      held = rec->pcm.size();
    }
    if (level && !reports.empty()) {
      std::lock_guard r(rec->report_mu);
      if (!rec->taken) {
        for (double db : reports) level(db);
      }
    }
    if (held >= opts_.cap_bytes && !cap_signalled) {
      cap_signalled = true;
      if (cap) cap();
    }
  }
  if (level && meter.Pending() != kNegInf) {
    std::lock_guard r(rec->report_mu);
    if (!rec->taken) level(meter.Pending());
  }
  rec->Set(&Recording::drained);
}

Result<Clip> Capture::Finish() {
  std::shared_ptr<Recording> rec;
  {
    std::lock_guard l(mu_);
    rec = std::move(current_);
    current_.reset();
  }
  if (!rec) return ErrNotRecording();

  // The take ends at the press: the clip holds what the microphone heard up to it. That audio
  // reaches us a little later: the sound server passes each period of the source on at once,
  // but ffmpeg's pulse input hands a packet over only once it holds a whole fragment (20 ms) or
  // the next period does not fit beside it, so a source whose periods are a little smaller than
  // the fragment (the test microphone's are) is passed on one period late. The output up to the
  // first that arrives `press_delay` after the press therefore holds the audio up to the press
  // (or all but the last few ms of it, when the press fell just after a period began).
  // ffmpeg is told "q" only once the take has ended: on "q" it drops the packet it is still
  // filling, which holds the audio heard just before the press. It looks at its "q" only every
  // 100 ms or so and between input packets; the stop does not wait for it to end: the child
  // winds down on its own (killed after the grace if it does not).
  const auto press = Clock::now();
  bool exited = false;
  Error exit_err;
  {
    std::unique_lock l(rec->ev_mu);
    // On a busy machine the output can fall behind by more than press_delay: the clip then also
    // waits until the output has caught up with the press as closely as it ever ran during the
    // take (less a little, for a microphone whose clock runs slower than ours).
    auto caught_up = [&] {
      if (!rec->got_data) return false;
      const double since_first = Seconds(press - rec->first_data);
      const double slack = 0.010 + 0.002 * since_first;
      return static_cast<double>(rec->received) / in::kBytesPerSecond >=
             since_first - rec->least_lag - slack;
    };
    rec->ev_cv.wait_for(l, opts_.drain_wait, [&] {
      return rec->drained || (rec->last_data >= press + opts_.press_delay && caught_up());
    });
    exited = rec->exited;
    exit_err = rec->exit_err;
  }
  Error write_err = rec->cmd->WriteStdin("q\n");
  rec->cmd->CloseStdin();
  {
    std::lock_guard l(rec->ev_mu);
    rec->stopping = true;
    rec->stop_at = Clock::now();
  }
  rec->ev_cv.notify_all();
  if (exited && exit_err) {
    // The input failed during the take (a remembered default that has gone away fails this way
    // when ffmpeg gives up only after the start grace): choose the default afresh next time.
    {
      std::lock_guard l(mu_);
      default_device_.clear();
    }
    return in::FfmpegError(rec->tail.Lines(), exit_err);
  }
  // A child that has already closed its input (it ended on its own) is not a failure of the stop.
  if (write_err && !Is(write_err, ErrPipeClosed()) && write_err.Code() != EPIPE) return write_err;

  std::string pcm;
  double peak;
  {
    std::lock_guard l(mu_);
    rec->taken = true;
    pcm = std::move(rec->pcm);
    peak = rec->peak;
  }
  if (std::this_thread::get_id() != rec->reader.get_id()) {
    std::lock_guard r(rec->report_mu);  // a report under way ends before the clip is handed out
  }
  Clip clip;
  clip.WAV = wav::Encode(pcm);
  clip.Duration = wav::DurationOf(static_cast<int64_t>(pcm.size()));
  clip.PeakDB = peak;
  return clip;
}

Result<Clip> Capture::Stop() { return Finish(); }

Error Capture::Cancel() { return Finish().error(); }

void Capture::Prewarm(const std::string& device) {
  if (!device.empty()) return;
  {
    std::lock_guard l(mu_);
    if (!default_device_.empty()) return;
  }
  auto names = opts_.list_devices();
  if (!names.ok()) return;
  std::lock_guard l(mu_);
  if (default_device_.empty()) default_device_ = PreferredDevice(*names);
}

Result<std::string> Clip::Save() const {
  auto dir = TRY(config::Dir());
  const std::string folder = (std::filesystem::path(dir) / "recordings").string();
  TRY(config::MkdirAll(folder));
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  const std::string path = (std::filesystem::path(folder) /
                            in::RecordingFileName(in::LocalTime(secs), static_cast<int>(millis)))
                               .string();
  TRY(in::WriteFileOwnerOnly(path, WAV));
  return path;
}

Capture& Default() {
  static Capture capture;
  return capture;
}
Result<std::vector<std::string>> Devices() { return Default().Devices(); }
Error Start(const std::string& device, LevelFunc level, CapFunc cap, StallFunc stalled) {
  return Default().Start(device, std::move(level), std::move(cap), std::move(stalled));
}
Result<Clip> Stop() { return Default().Stop(); }
Error Cancel() { return Default().Cancel(); }
void Prewarm(const std::string& device) { Default().Prewarm(device); }

}  // namespace murmel::audio
