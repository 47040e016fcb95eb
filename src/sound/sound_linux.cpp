// Cues through the PulseAudio (or PipeWire-Pulse) sound server, with the asynchronous API on a
// private main loop so that every wait has a deadline: connecting never starts a server and gives
// up quickly, so a missing or stuck sound server means silence rather than a stalled thread. A
// deadline is an idle limit: each sign of life from the server (a state change, a request for
// more data, an answer to the playback position asked for every 200 ms) starts it again, so a
// busy machine that serves the cue late still plays it, while a server that stops answering ends
// the wait. However steadily the server answers, a cue is given up after 30 s.
#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>

#include "sound/sound.h"

namespace murmel::sound {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kConnectTimeout = std::chrono::milliseconds(1500);
constexpr auto kPlaySlack = std::chrono::seconds(2);
constexpr auto kPlayLimit = std::chrono::seconds(30);
constexpr pa_usec_t kPollUs = 200 * 1000;
constexpr pa_usec_t kTargetLatencyUs = 40 * 1000;

struct MainLoop {
  pa_mainloop* ml = pa_mainloop_new();
  ~MainLoop() {
    if (ml) pa_mainloop_free(ml);
  }
};

struct ContextHandle {
  pa_context* c = nullptr;
  ~ContextHandle() {
    if (c) {
      pa_context_disconnect(c);
      pa_context_unref(c);
    }
  }
};

struct StreamHandle {
  pa_stream* s = nullptr;
  ~StreamHandle() {
    if (s) {
      pa_stream_disconnect(s);
      pa_stream_unref(s);
    }
  }
};

// A deadline that starts again whenever the server shows a sign of life (noted by the library's
// callbacks, on the loop's thread), never beyond a hard limit.
class Watchdog {
 public:
  Watchdog(std::chrono::milliseconds idle, Clock::time_point limit)
      : idle_(idle), limit_(limit), deadline_(std::min(Clock::now() + idle, limit)) {}
  void Alive() { deadline_ = std::min(Clock::now() + idle_, limit_); }
  void SetIdle(std::chrono::milliseconds idle) {
    idle_ = idle;
    Alive();
  }
  Clock::time_point deadline() const { return deadline_; }

 private:
  std::chrono::milliseconds idle_;
  Clock::time_point limit_;
  Clock::time_point deadline_;
};

void NoteAlive(void* watch) { static_cast<Watchdog*>(watch)->Alive(); }

// Asks the server for the stream's playback position every kPollUs while the stream is ready; an
// answer is a sign of life. (A server may take its time before it wants more data: a sink with a
// long buffer fills it at once and sleeps.)
class PositionPoll {
 public:
  PositionPoll(pa_mainloop_api* api, pa_context* c, pa_stream* s, Watchdog* watch)
      : api_(api), c_(c), s_(s), watch_(watch) {
    timer_ = pa_context_rttime_new(c_, pa_rtclock_now() + kPollUs, &PositionPoll::Tick, this);
  }
  ~PositionPoll() {
    if (timer_) api_->time_free(timer_);
  }
  PositionPoll(const PositionPoll&) = delete;
  PositionPoll& operator=(const PositionPoll&) = delete;

 private:
  static void Tick(pa_mainloop_api*, pa_time_event* e, const struct timeval*, void* user) {
    auto* self = static_cast<PositionPoll*>(user);
    if (pa_stream_get_state(self->s_) == PA_STREAM_READY) {
      pa_operation* op = pa_stream_update_timing_info(
          self->s_,
          [](pa_stream*, int success, void* watch) {
            if (success) NoteAlive(watch);
          },
          self->watch_);
      if (op) pa_operation_unref(op);
    }
    pa_context_rttime_restart(self->c_, e, pa_rtclock_now() + kPollUs);
  }

  pa_mainloop_api* api_;
  pa_context* c_;
  pa_stream* s_;
  Watchdog* watch_;
  pa_time_event* timer_ = nullptr;
};

// Runs the loop until done() holds. False when the watchdog's deadline passes first (signs of
// life noted while the loop dispatches move it) or the loop fails.
bool RunUntil(pa_mainloop* ml, const Watchdog& watch, const std::function<bool()>& done) {
  while (!done()) {
    auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(watch.deadline() - Clock::now());
    if (left.count() <= 0) return false;
    if (pa_mainloop_prepare(ml, static_cast<int>(left.count())) < 0) return false;
    if (pa_mainloop_poll(ml) < 0) return false;
    if (pa_mainloop_dispatch(ml) < 0) return false;
  }
  return true;
}

Error ContextError(const char* what, pa_context* c) {
  return Error::New(std::string(what) + ": " + pa_strerror(pa_context_errno(c)));
}

}  // namespace

Error Play(const Cue& cue) {
  const std::vector<int16_t> samples = Render(cue, kSampleRate);
  MainLoop loop;
  if (!loop.ml) return Error::New("sound: cannot create a main loop");
  // Made before the context and the stream: their disconnects still report to it.
  Watchdog watch(kConnectTimeout, Clock::now() + kPlayLimit);

  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "murmel");
  pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "event");
  ContextHandle ctx;
  ctx.c = pa_context_new_with_proplist(pa_mainloop_get_api(loop.ml), "murmel", props);
  pa_proplist_free(props);
  if (!ctx.c) return Error::New("sound: cannot create a context");

  pa_context_set_state_callback(
      ctx.c, [](pa_context*, void* watch) { NoteAlive(watch); }, &watch);
  if (pa_context_connect(ctx.c, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return ContextError("connect sound server", ctx.c);
  }
  auto settled = [&] {
    pa_context_state_t s = pa_context_get_state(ctx.c);
    return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
  };
  if (!RunUntil(loop.ml, watch, settled)) {
    return Error::New("connect sound server: timed out");
  }
  if (pa_context_get_state(ctx.c) != PA_CONTEXT_READY) {
    return ContextError("connect sound server", ctx.c);
  }

  // From here on each next sign of life may take the cue's length plus the slack.
  watch.SetIdle(std::chrono::milliseconds(cue.first.ms + cue.second.ms) + kPlaySlack);
  const pa_sample_spec spec{PA_SAMPLE_S16LE, static_cast<uint32_t>(kSampleRate), 1};
  StreamHandle stream;
  stream.s = pa_stream_new(ctx.c, "cue", &spec, nullptr);
  if (!stream.s) return ContextError("create cue stream", ctx.c);
  pa_stream_set_state_callback(
      stream.s, [](pa_stream*, void* watch) { NoteAlive(watch); }, &watch);
  // The server asks for more data as it plays what it has.
  pa_stream_set_write_callback(
      stream.s, [](pa_stream*, size_t, void* watch) { NoteAlive(watch); }, &watch);
  PositionPoll poll(pa_mainloop_get_api(loop.ml), ctx.c, stream.s, &watch);
  // A short target buffer: playback starts as soon as a few milliseconds are queued, instead of
  // waiting for the server's default two seconds of pre-buffer (longer than the whole cue).
  pa_buffer_attr attr;
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(kTargetLatencyUs, &spec));
  attr.prebuf = static_cast<uint32_t>(-1);
  attr.minreq = static_cast<uint32_t>(-1);
  attr.fragsize = static_cast<uint32_t>(-1);
  if (pa_stream_connect_playback(stream.s, nullptr, &attr, PA_STREAM_ADJUST_LATENCY, nullptr,
                                 nullptr) < 0) {
    return ContextError("connect cue stream", ctx.c);
  }
  auto stream_settled = [&] {
    pa_stream_state_t s = pa_stream_get_state(stream.s);
    return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
  };
  if (!RunUntil(loop.ml, watch, stream_settled)) {
    return Error::New("connect cue stream: timed out");
  }
  if (pa_stream_get_state(stream.s) != PA_STREAM_READY) {
    return ContextError("connect cue stream", ctx.c);
  }

  const auto* data = reinterpret_cast<const uint8_t*>(samples.data());
  const size_t total = samples.size() * sizeof(int16_t);
  size_t off = 0;
  while (off < total) {
    size_t room = pa_stream_writable_size(stream.s);
    if (room == static_cast<size_t>(-1)) return ContextError("play cue", ctx.c);
    if (room == 0) {
      auto writable = [&] {
        return pa_stream_writable_size(stream.s) != 0 ||
               !PA_STREAM_IS_GOOD(pa_stream_get_state(stream.s));
      };
      if (!RunUntil(loop.ml, watch, writable)) return Error::New("play cue: timed out");
      continue;
    }
    size_t n = std::min(room, total - off);
    n -= n % sizeof(int16_t);
    if (n == 0) n = sizeof(int16_t);
    if (pa_stream_write(stream.s, data + off, n, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
      return ContextError("play cue", ctx.c);
    }
    off += n;
  }

  struct Drain {
    bool done = false;
    bool ok = false;
  } drain;
  pa_operation* op = pa_stream_drain(
      stream.s,
      [](pa_stream*, int success, void* user) {
        auto* d = static_cast<Drain*>(user);
        d->done = true;
        d->ok = success != 0;
      },
      &drain);
  if (!op) return ContextError("drain cue", ctx.c);
  bool finished = RunUntil(loop.ml, watch, [&] {
    return drain.done || !PA_STREAM_IS_GOOD(pa_stream_get_state(stream.s));
  });
  if (!drain.done) pa_operation_cancel(op);
  pa_operation_unref(op);
  if (!finished) return Error::New("drain cue: timed out");
  if (!drain.ok) return ContextError("drain cue", ctx.c);
  return {};
}

}  // namespace murmel::sound
