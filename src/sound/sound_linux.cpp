// Cues through the PulseAudio (or PipeWire-Pulse) sound server, with the asynchronous API on a
// private main loop so that every wait has a deadline: connecting never starts a server and gives
// up quickly, so a missing or stuck sound server means silence rather than a stalled thread.
#include <pulse/pulseaudio.h>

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

// Runs the loop until done() holds. False when the deadline passes first or the loop fails.
bool RunUntil(pa_mainloop* ml, Clock::time_point deadline, const std::function<bool()>& done) {
  while (!done()) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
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

  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "murmel");
  pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "event");
  ContextHandle ctx;
  ctx.c = pa_context_new_with_proplist(pa_mainloop_get_api(loop.ml), "murmel", props);
  pa_proplist_free(props);
  if (!ctx.c) return Error::New("sound: cannot create a context");

  if (pa_context_connect(ctx.c, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return ContextError("connect sound server", ctx.c);
  }
  auto settled = [&] {
    pa_context_state_t s = pa_context_get_state(ctx.c);
    return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
  };
  if (!RunUntil(loop.ml, Clock::now() + kConnectTimeout, settled)) {
    return Error::New("connect sound server: timed out");
  }
  if (pa_context_get_state(ctx.c) != PA_CONTEXT_READY) {
    return ContextError("connect sound server", ctx.c);
  }

  const auto deadline =
      Clock::now() + std::chrono::milliseconds(cue.first.ms + cue.second.ms) + kPlaySlack;
  const pa_sample_spec spec{PA_SAMPLE_S16LE, static_cast<uint32_t>(kSampleRate), 1};
  StreamHandle stream;
  stream.s = pa_stream_new(ctx.c, "cue", &spec, nullptr);
  if (!stream.s) return ContextError("create cue stream", ctx.c);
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
  if (!RunUntil(loop.ml, deadline, stream_settled)) {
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
      if (!RunUntil(loop.ml, deadline, writable)) return Error::New("play cue: timed out");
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
  bool finished = RunUntil(loop.ml, deadline, [&] {
    return drain.done || !PA_STREAM_IS_GOOD(pa_stream_get_state(stream.s));
  });
  if (!drain.done) pa_operation_cancel(op);
  pa_operation_unref(op);
  if (!finished) return Error::New("drain cue: timed out");
  if (!drain.ok) return ContextError("drain cue", ctx.c);
  return {};
}

}  // namespace murmel::sound
