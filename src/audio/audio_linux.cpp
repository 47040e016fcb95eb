// Linux: microphones are the sources of the PulseAudio server (or PipeWire's pulse server), read
// through libpulse's introspection API; ffmpeg captures them with its "pulse" input.
#include <fcntl.h>
#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/timeval.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "audio/internal.h"
#include "base/try.h"

namespace murmel::audio::internal {
namespace {

constexpr pa_usec_t kListTimeout = 3 * PA_USEC_PER_SEC;

struct ListState {
  std::vector<PulseSource> sources;
  bool done = false;
  bool timed_out = false;
};

void OnSource(pa_context*, const pa_source_info* info, int eol, void* userdata) {
  auto* st = static_cast<ListState*>(userdata);
  if (eol != 0) {
    st->done = true;
    return;
  }
  if (info == nullptr) return;
  PulseSource s;
  s.name = info->name ? info->name : "";
  s.description = info->description ? info->description : "";
  s.monitor = info->monitor_of_sink != PA_INVALID_INDEX;
  st->sources.push_back(std::move(s));
}

void OnTimeout(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
  static_cast<ListState*>(userdata)->timed_out = true;
}

struct MainloopDeleter {
  void operator()(pa_mainloop* m) const { pa_mainloop_free(m); }
};
struct ContextDeleter {
  void operator()(pa_context* c) const {
    pa_context_disconnect(c);
    pa_context_unref(c);
  }
};
struct OperationDeleter {
  void operator()(pa_operation* o) const {
    pa_operation_cancel(o);
    pa_operation_unref(o);
  }
};

Error PulseError(const char* what, pa_context* c) {
  return Error::New(std::string(what) + ": " + pa_strerror(pa_context_errno(c)));
}

// The sound server's sources, in its order. libpulse rather than `pactl`: the pactl of Debian 12
// has no JSON output and its text labels are translated, while the API gives the monitor flag
// and the description as fields and needs no child process.
Result<std::vector<PulseSource>> ListPulseSources() {
  std::unique_ptr<pa_mainloop, MainloopDeleter> ml(pa_mainloop_new());
  if (!ml) return Error::New("list audio sources: cannot create a PulseAudio main loop");
  pa_mainloop_api* api = pa_mainloop_get_api(ml.get());
  std::unique_ptr<pa_context, ContextDeleter> ctx(pa_context_new(api, "murmel"));
  if (!ctx) return Error::New("list audio sources: cannot create a PulseAudio context");

  ListState st;
  struct timeval tv;
  pa_gettimeofday(&tv);
  pa_timeval_add(&tv, kListTimeout);
  pa_time_event* timer = api->time_new(api, &tv, OnTimeout, &st);

  auto fail = [&](Error e) {
    if (timer) api->time_free(timer);
    return e;
  };
  if (pa_context_connect(ctx.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return fail(PulseError("connect to the sound server", ctx.get()));
  }
  for (;;) {
    const pa_context_state_t s = pa_context_get_state(ctx.get());
    if (s == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(s)) return fail(PulseError("connect to the sound server", ctx.get()));
    if (st.timed_out) return fail(Error::New("connect to the sound server: timed out"));
    if (pa_mainloop_iterate(ml.get(), 1, nullptr) < 0) {
      return fail(Error::New("connect to the sound server: main loop failed"));
    }
  }
  std::unique_ptr<pa_operation, OperationDeleter> op(
      pa_context_get_source_info_list(ctx.get(), OnSource, &st));
  if (!op) return fail(PulseError("list audio sources", ctx.get()));
  while (!st.done) {
    if (st.timed_out) return fail(Error::New("list audio sources: timed out"));
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx.get()))) {
      return fail(PulseError("list audio sources", ctx.get()));
    }
    if (pa_mainloop_iterate(ml.get(), 1, nullptr) < 0) {
      return fail(Error::New("list audio sources: main loop failed"));
    }
  }
  op.reset();
  if (timer) api->time_free(timer);
  return st.sources;
}

}  // namespace

Result<std::vector<std::string>> PlatformDevices() {
  auto sources = TRY(ListPulseSources());
  return PulseDeviceNames(sources);
}

Result<std::vector<std::string>> PlatformCaptureCommand(const std::string& device) {
  std::string source = device;
  // A shown name is a description; ffmpeg opens source names. When the server cannot be asked,
  // the name goes to ffmpeg unchanged and its own error tells what is wrong.
  if (auto sources = ListPulseSources(); sources.ok())
    source = ResolvePulseSource(*sources, device);
  std::vector<std::string> argv{"ffmpeg"};
  for (auto& a : PulseCaptureArgs(source)) argv.push_back(std::move(a));
  return argv;
}

std::tm LocalTime(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

Error WriteFileOwnerOnly(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Error::FromErrno("open " + path, errno);
  size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return Error::FromErrno("write " + path, e);
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return Error::FromErrno("close " + path, errno);
  return Error();
}

}  // namespace murmel::audio::internal
