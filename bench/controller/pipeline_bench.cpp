// Pipeline overhead: what the dictation pipeline adds to transcription, for a 5 s and a 60 s
// clip. Goal: at most 2 % of the transcription time.
//
// Overhead is the median time from StopRecording to the text on the clipboard (the clipboard
// write returned; the goal's figure) and on to the Result callback (the history insert and the
// toast come between), with a transcriber that answers at once; everything else is real:
//   - capture: the real audio::Capture with a real ffmpeg child, whose input is a FIFO this
//     program fills with the clip's PCM instead of the sound server (so a 60 s clip need not
//     take 60 s); Stop therefore includes ffmpeg's "q" handshake and the WAV encode;
//   - the settings load from config.json, the event log file, the history insert into a real
//     SQLite file (WAL), all in a temporary data folder;
//   - the clipboard write under a private Xvfb (served by a GTK main loop);
//   - the success notification over a private D-Bus to a fake notification daemon.
// Beside it: the real engine's transcription time for the same clip through a warm
// whisper-server with MURMEL_BENCH_MODEL (base-shaped), and the overhead as a percentage of it.
//
// Needs ffmpeg, Xvfb, dbus-daemon; for the engine MURMEL_WHISPER_CLI (whisper-server beside it),
// MURMEL_BENCH_MODEL, MURMEL_JFK_MP3 (eval "$(scripts/engine env)"); without them only the
// overhead is printed. Repetitions: MURMEL_BENCH_REPS (overhead, default 15),
// MURMEL_BENCH_ENGINE_REPS (engine, default 3). MURMEL_BENCH_PRESS_DELAY_MS sets the live stop's
// press_delay, to see what another allowance trades.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audio/audio.h"
#include "audio/internal.h"
#include "base/process.h"
#include "clip/clip.h"
#include "config/config.h"
#include "controller/controller.h"
#include "logfile/logfile.h"
#include "notify/fake_notifications.h"
#include "notify/notify.h"
#include "store/store.h"
#include "support/child.h"
#include "support/dbus_session.h"
#include "support/pulse.h"
#include "support/report.h"
#include "support/xvfb.h"
#include "wav/wav.h"
#include "whisperd/whisperd.h"
#include "support/timing.h"

using namespace murmel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

using murmel::bench::Median;
using murmel::bench::Ms;

int EnvInt(const char* name, int def) {
  const char* v = std::getenv(name);
  return v && *v ? std::max(1, std::atoi(v)) : def;
}

std::string EnvText(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "controller_bench: %s\n", what.c_str());
  std::exit(1);
}

// `seconds` of PCM: JFK's speech looped when the sample is there, else a tone.
std::string MakePCM(const std::string& dir, int seconds) {
  const std::string jfk = EnvText("MURMEL_JFK_MP3");
  if (!jfk.empty()) {
    const std::string out = dir + "/clip-" + std::to_string(seconds) + ".pcm";
    auto r = testing::RunTool(
        {"ffmpeg", "-nostdin", "-v", "error", "-stream_loop", "-1", "-i", jfk, "-t",
         std::to_string(seconds), "-ar", "16000", "-ac", "1", "-f", "s16le", "-y", out},
        60000);
    std::string pcm = testing::ReadFile(out);
    const size_t want = static_cast<size_t>(seconds) * wav::kBytesPerSecond;
    // Each loop of the sample loses a few milliseconds of encoder padding: fill up with quiet.
    if (r.status == 0 && pcm.size() > want * 9 / 10 && pcm.size() <= want) {
      pcm.resize(want, '\0');
      return pcm;
    }
    std::fprintf(stderr, "controller_bench: could not decode %s; using a tone\n", jfk.c_str());
  }
  std::string pcm;
  for (int i = 0; i < seconds * wav::kSampleRate; ++i) {
    const auto s = static_cast<int16_t>(8000 * ((i / 20) % 2 ? 1 : -1));
    pcm.push_back(static_cast<char>(static_cast<uint16_t>(s) & 0xff));
    pcm.push_back(static_cast<char>(static_cast<uint16_t>(s) >> 8));
  }
  return pcm;
}

// A transcript of about 2.5 words a second, as speech gives.
std::string TextFor(std::chrono::nanoseconds d) {
  static const char* words[] = {"and",  "so",   "my",      "fellow", "Americans", "ask", "not",
                                "what", "your", "country", "can",    "do",        "for", "you"};
  const int n = static_cast<int>(std::chrono::duration<double>(d).count() * 2.5);
  std::string text;
  for (int i = 0; i < n; ++i) {
    if (i) text += ' ';
    text += words[i % 14];
  }
  return text.empty() ? "you" : text;
}

// Times spent in the parts the pipeline calls, per dictation.
struct Parts {
  std::mutex mu;
  double stop_ms = 0, clipboard_ms = 0, toast_ms = 0;
  Clock::time_point stopped_at, clipboard_from, clipboard_at, result_at;
  int levels = 0;
  std::condition_variable cv;
};

class TimedToasts final : public controller::Notifier {
 public:
  explicit TimedToasts(Parts* p) : p_(p) {}
  murmel::Error Capped() override { return n_.Capped(); }
  murmel::Error Error(const std::string& m) override { return n_.Error(m); }
  murmel::Error NoSpeech() override { return n_.NoSpeech(); }
  murmel::Error Success(const std::string& text, bool copied) override {
    const auto t0 = Clock::now();
    murmel::Error err = n_.Success(text, copied);
    std::lock_guard l(p_->mu);
    p_->toast_ms = Ms(Clock::now() - t0);
    return err;
  }

 private:
  Parts* p_;
  notify::Notifier n_;
};

struct Overhead {
  std::vector<double> to_clipboard, to_result, to_return, stop, clipboard, toast;
  // From the capture's Stop returning to the clipboard write beginning: the controller's own
  // work on the way to the clipboard (the take's last log lines, the settings, the transcriber
  // stand-in).
  std::vector<double> between;
};

// Repeated dictations of one clip through the controller; only StopRecording is timed.
Overhead MeasureOverhead(const std::string& dir, const std::string& pcm, int reps, store::Store* st,
                         logfile::Logger* log) {
  // Each take reads a FIFO of its own: the stop does not wait for the child of the take before
  // to end, and a child still winding down must not read the next take's input.
  std::string fifo;
  int takes = 0;
  auto next_fifo = [&] {
    fifo = dir + "/mic-" + std::to_string(takes++) + ".fifo";
    std::filesystem::remove(fifo);
    if (mkfifo(fifo.c_str(), 0600) != 0) Die("mkfifo " + fifo);
  };

  audio::Options ao;
  ao.list_devices = [] {
    return Result<std::vector<std::string>>(std::vector<std::string>{"fifo"});
  };
  ao.capture_command = [&fifo](const std::string&) -> Result<std::vector<std::string>> {
    return std::vector<std::string>{
        "ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f",  "s16le", "-ar", "16000", "-ac",
        "1",      "-i",           fifo,        "-ac",   "1",  "-ar", "16000", "-f",  "s16le", "-"};
  };
  // The take keeps exactly the clip; the silence after it is only metered. The cap callback is
  // not handed on (below): here the bench, not the cap, stops the take.
  ao.cap_bytes = pcm.size();
  audio::Capture capture(ao);

  Parts parts;
  TimedToasts toasts(&parts);
  controller::Deps d;
  d.load_config = [] { return config::Load(); };
  d.save_config = [](const config::Config& c) { return config::Save(c); };
  d.capture_start = [&](const std::string& dev, audio::LevelFunc level, audio::CapFunc,
                        audio::StallFunc) { return capture.Start(dev, std::move(level), nullptr); };
  d.capture_stop = [&]() -> Result<audio::Clip> {
    const auto t0 = Clock::now();
    auto clip = capture.Stop();
    const auto t1 = Clock::now();
    std::lock_guard l(parts.mu);
    parts.stop_ms = Ms(t1 - t0);
    parts.stopped_at = t1;
    return clip;
  };
  d.capture_cancel = [&] { return capture.Cancel(); };
  d.devices = [&] { return capture.Devices(); };
  d.save_clip = [](const audio::Clip& c) { return c.Save(); };
  d.transcribe = [](const Context&, const audio::Clip& clip,
                    const config::Config&) -> Result<controller::Transcription> {
    return controller::Transcription{"transcribed", TextFor(clip.Duration), clip.Duration};
  };
  d.clipboard_write = [&](const std::string& text) {
    const auto t0 = Clock::now();
    murmel::Error err = clip::Write(text);
    const auto t1 = Clock::now();
    std::lock_guard l(parts.mu);
    parts.clipboard_ms = Ms(t1 - t0);
    parts.clipboard_from = t0;
    parts.clipboard_at = t1;
    return err;
  };
  d.store = st;
  d.log = log;
  d.notifier = &toasts;
  d.cb.Level = [&](double) {
    std::lock_guard l(parts.mu);
    parts.levels++;
    parts.cv.notify_all();
  };
  d.cb.Result = [&](const controller::Result&) {
    std::lock_guard l(parts.mu);
    parts.result_at = Clock::now();
  };
  controller::Controller ctl(std::move(d));

  const int want_levels = static_cast<int>(pcm.size() / (wav::kBytesPerSecond / 20));
  Overhead o;
  for (int i = 0; i < reps; ++i) {
    {
      std::lock_guard l(parts.mu);
      parts.levels = 0;
    }
    // The microphone: the whole clip, then an open but quiet input until the take is stopped.
    next_fifo();
    std::atomic<bool> release{false};
    std::thread writer([&] {
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) return;
      size_t at = 0;
      while (at < pcm.size()) {
        const ssize_t n = ::write(fd, pcm.data() + at, pcm.size() - at);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
      // Then live silence, 20 ms at a time, as a microphone delivers it (it also pushes the
      // clip's last blocks through ffmpeg).
      const std::string quiet(640, '\0');
      while (!release) {
        if (::write(fd, quiet.data(), quiet.size()) <= 0) break;
        std::this_thread::sleep_for(20ms);
      }
      ::close(fd);
    });
    if (murmel::Error err = ctl.StartRecording()) Die("start: " + err.message());
    {
      std::unique_lock l(parts.mu);
      if (!parts.cv.wait_for(l, 60s, [&] { return parts.levels >= want_levels; })) {
        Die("the clip did not pass through ffmpeg (" + std::to_string(parts.levels) + " of " +
            std::to_string(want_levels) + " level readings)");
      }
    }

    const auto t0 = Clock::now();
    auto [r, err] = ctl.StopRecording();
    const auto t1 = Clock::now();
    release = true;
    writer.join();
    if (err || r.Status != "transcribed" || !r.Meta.ClipboardCopied) {
      Die("dictation failed: " +
          (err ? err.message() : r.Status + " clipboard=" + (r.Meta.ClipboardCopied ? "1" : "0")));
    }
    const int64_t want_ms = static_cast<int64_t>(pcm.size()) * 1000 / wav::kBytesPerSecond;
    if (r.Meta.DurationMS != want_ms) {
      Die("the clip is " + std::to_string(r.Meta.DurationMS) + " ms long, not " +
          std::to_string(want_ms));
    }
    std::lock_guard l(parts.mu);
    o.to_clipboard.push_back(Ms(parts.clipboard_at - t0));
    o.between.push_back(Ms(parts.clipboard_from - parts.stopped_at));
    o.to_result.push_back(Ms(parts.result_at - t0));
    o.to_return.push_back(Ms(t1 - t0));
    o.stop.push_back(parts.stop_ms);
    o.clipboard.push_back(parts.clipboard_ms);
    o.toast.push_back(parts.toast_ms);
  }
  ctl.Shutdown();
  return o;
}

// Capture's Stop against a live PulseAudio source through the real `ffmpeg -f pulse`, as the
// application records, beside a bare ffmpeg with the same arguments stopped with "q" (the time
// from "q" to the end of its output): each take hears 1 s of tone after a stretch of silence, and
// stop is pressed as soon as the source has taken the last tone samples (up to one 20 ms chunk
// after they were written into it). Besides the stop times: how much of what the microphone
// heard before the press each clip lost (the tone, and the silence between the tone's end and the
// press; nothing should be) and how much silence follows the tone. The two are interleaved take
// by take.
//
// The floor under the stop is the rig's own latency, reported as "audio latency of the rig": the
// time from the tone's last samples going into the source (the test microphone is a PulseAudio
// pipe source written in 20 ms chunks in real time) to their arrival on the bare ffmpeg's standard
// output, over the takes that heard the whole tone. Where it goes: the server passes each chunk on
// at once (parec gets it within a millisecond), but ffmpeg's pulse input fills a packet up to its
// fragment, which the server sets no smaller than the pipe source's fixed latency (4 KiB, 21.3 ms),
// so each 20 ms chunk waits for the next one: one chunk, 20 ms; ffmpeg's resampler keeps the last
// millisecond of a packet until the next as well. Neither the fragment size asked for, nor
// the rate and channels asked of the server, nor the output's flushing changes that (measured with
// timestamps on every read). So the audio heard up to the press arrives about 20 ms after it, and
// the stop takes the first output 15 ms (press_delay) or more after the press: one chunk.
struct LiveStop {
  std::vector<double> stop, lost, after;
  std::vector<double> gap;  // from the tone's end going into the source to the press
  std::vector<double> bare_stop, bare_lost;
  // The rig's own latency: from the moment the tone's last samples went into the source to the
  // moment they came out of the bare ffmpeg's standard output. A stop cannot end the take at the
  // press any sooner than this without losing what was heard just before it.
  std::vector<double> latency;
};

// The index of the tone's last sample in 16 kHz s16le PCM, or -1 when there is no tone.
long LastToneSample(const std::string& pcm) {
  for (size_t k = pcm.size() / 2; k-- > 0;) {
    const auto v = static_cast<int16_t>(
        static_cast<uint16_t>(static_cast<unsigned char>(pcm[2 * k]) |
                              (static_cast<unsigned char>(pcm[2 * k + 1]) << 8)));
    if (std::abs(v) >= 4000) return static_cast<long>(k);
  }
  return -1;
}

// The tone in 16 kHz s16le PCM: ms lost from its 1000 ms, and ms of the clip after it. A take
// whose clip does not begin with at least 50 ms of silence may have missed the tone's start (the
// source began feeding it before the take was under way): its loss is not counted (-1).
std::pair<double, double> ToneIn(const std::string& pcm) {
  const size_t n = pcm.size() / 2;
  auto sample = [&](size_t k) {
    return static_cast<int16_t>(
        static_cast<uint16_t>(static_cast<unsigned char>(pcm[2 * k]) |
                              (static_cast<unsigned char>(pcm[2 * k + 1]) << 8)));
  };
  size_t first = 0, last = 0;
  bool any = false;
  for (size_t k = 0; k < n; ++k) {
    if (std::abs(sample(k)) >= 4000) {
      if (!any) first = k;
      last = k;
      any = true;
    }
  }
  if (!any) return {1000, 0};
  const double after = static_cast<double>(n - last - 1) / 16;
  if (first < 800) return {-1, after};
  const double tone_ms = static_cast<double>(last + 1 - first) / 16;
  return {std::max(0.0, 1000 - tone_ms), after};
}

LiveStop MeasurePulseStop(const std::string& dir, int reps) {
  std::string tone;
  for (int i = 0; i < wav::kSampleRate; ++i) {
    const auto v = static_cast<int16_t>(8000 * ((i / 20) % 2 ? 1 : -1));
    tone.push_back(static_cast<char>(static_cast<uint16_t>(v) & 0xff));
    tone.push_back(static_cast<char>(static_cast<uint16_t>(v) >> 8));
  }
  testing::WriteFile(dir + "/tone.wav", wav::Encode(tone));
  testing::PulseServer::Options po;
  po.source_wav = dir + "/tone.wav";
  po.feed = testing::PulseServer::Options::Feed::WhenRecorded;
  po.refeed = true;
  testing::PulseServer pulse(po);
  if (!pulse.ok()) Die("no private PulseAudio for the live stop");
  audio::Options co;
  if (const char* v = std::getenv("MURMEL_BENCH_PRESS_DELAY_MS"); v && *v) {
    co.press_delay = std::chrono::milliseconds(std::atoi(v));
  }
  audio::Capture capture(co);
  LiveStop out;
  for (int i = 0; i < reps; ++i) {
    if (murmel::Error err = capture.Start("", nullptr, nullptr)) {
      Die("pulse capture: " + err.message());
    }
    if (!pulse.WaitSourceFed(30s)) Die("pulse capture: the tone was not fed");
    const auto t0 = Clock::now();
    auto clip = capture.Stop();
    out.stop.push_back(Ms(Clock::now() - t0));
    if (!clip.ok()) Die("pulse capture: " + clip.error().message());
    // The microphone heard silence from the tone's end to the press: the clip holds it too,
    // or that much is lost.
    const double gap = Ms(t0 - pulse.FedAt());
    const auto [lost, after] = ToneIn(clip->WAV.substr(wav::kHeaderSize));
    if (lost >= 0) out.lost.push_back(lost + std::max(0.0, gap - after));
    out.after.push_back(after);
    out.gap.push_back(gap);
    // The old child lets go of the source, so that the next take hears the tone afresh.
    std::this_thread::sleep_for(600ms);

    // The same take through a bare ffmpeg child.
    Process::Options bo;
    bo.argv = {"ffmpeg"};
    for (auto& a : audio::internal::PulseCaptureArgs("mic")) bo.argv.push_back(a);
    bo.in = Process::Stdio::Pipe;
    bo.out = Process::Stdio::Pipe;
    bo.kill_with_parent = true;
    auto child = Process::Start(bo);
    if (!child.ok()) Die("bare ffmpeg: " + child.error().message());
    std::string pcm;
    // When each read ended, and how much had arrived by then.
    std::vector<std::pair<Clock::time_point, size_t>> arrivals;
    std::thread reader([&] {
      char buf[8192];
      for (;;) {
        auto n = (*child)->ReadStdout(buf, sizeof buf);
        if (!n.ok() || *n == 0) break;
        pcm.append(buf, *n);
        arrivals.emplace_back(Clock::now(), pcm.size());
      }
    });
    if (!pulse.WaitSourceFed(30s)) Die("bare ffmpeg: the tone was not fed");
    const auto b0 = Clock::now();
    (void)(*child)->WriteStdin("q\n");
    (*child)->CloseStdin();
    reader.join();
    out.bare_stop.push_back(Ms(Clock::now() - b0));
    (void)(*child)->Wait();
    if (const double bare_lost = ToneIn(pcm).first; bare_lost >= 0) {
      out.bare_lost.push_back(bare_lost);
    }
    // Only a take that heard the whole tone tells when its end arrived.
    if (ToneIn(pcm).first == 0) {
      const size_t tone_end = static_cast<size_t>(LastToneSample(pcm) + 1) * 2;
      for (const auto& [at, size] : arrivals) {
        if (size < tone_end) continue;
        out.latency.push_back(Ms(at - pulse.FedAt()));
        break;
      }
    }
    std::this_thread::sleep_for(600ms);
  }
  return out;
}

// The warm whisper-server's time for the clip (median of reps), or 0 when no engine is set up.
double MeasureEngine(whisperd::Manager* wd, const config::Config& cfg, const std::string& pcm,
                     int reps) {
  if (!wd) return 0;
  const std::string wav = wav::Encode(pcm);
  std::vector<double> t;
  for (int i = 0; i < reps; ++i) {
    const auto t0 = Clock::now();
    auto text = wd->TranscribeWAV(Context::Background(), cfg, wav);
    const auto t1 = Clock::now();
    if (!text.ok()) Die("whisper-server: " + text.error().message());
    if (i == 0) {  // what the engine made of it (the synthetic model's words mean nothing)
      std::string one_line = *text;
      std::replace(one_line.begin(), one_line.end(), '\n', ' ');
      std::fprintf(stderr, "controller_bench: engine on the %zu s clip:%s\n",
                   pcm.size() / wav::kBytesPerSecond, one_line.c_str());
    }
    t.push_back(Ms(t1 - t0));
  }
  return Median(t);
}

}  // namespace

int main() {
  const int reps = EnvInt("MURMEL_BENCH_REPS", bench::Quick() ? 3 : 15);
  const int engine_reps = EnvInt("MURMEL_BENCH_ENGINE_REPS", bench::Quick() ? 1 : 3);

  testing::TempDir root;
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  setenv("HOME", (root / "home").c_str(), 1);
  // No accessibility bridge: the private bus has no AT-SPI service (GTK would warn and keep
  // what it allocated for it).
  setenv("NO_AT_BRIDGE", "1", 1);
  testing::DBusSession bus;
  testing::Xvfb xvfb;
  if (!bus.ok() || !xvfb.ok()) Die("no private D-Bus or Xvfb");
  auto loop = clip::GtkLoop::Start();
  if (!loop.ok()) Die(loop.error().message());
  notify::testing::FakeNotifications daemon(bus.address(), {});
  if (!daemon.ok()) Die("fake notification daemon did not start");

  const std::string cli = EnvText("MURMEL_WHISPER_CLI");
  const std::string model = EnvText("MURMEL_BENCH_MODEL");
  config::Config cfg = config::Defaults();
  cfg.WhisperPath = cli;
  cfg.ModelPath = model;
  cfg.MicDevice = "fifo";
  cfg.Language = "en";
  cfg.WhisperIdleUnloadSec = 0;
  if (murmel::Error err = config::Save(cfg)) Die(err.message());

  auto log = logfile::File::Open();
  if (!log.ok()) Die(log.error().message());
  auto st = store::Store::Init();
  if (!st.ok()) Die(st.error().message());

  std::unique_ptr<whisperd::Manager> wd;
  if (!cli.empty() && !model.empty()) {
    whisperd::Options wo;
    wo.probe_limit = 300s;  // a base model loads slowly on a busy machine
    wo.ready_wait = 300s;
    wo.request_timeout = 1800s;
    wd = std::make_unique<whisperd::Manager>(nullptr, wo);
    wd->EnsureStarted(cfg);
    const auto until = Clock::now() + 300s;
    while (!wd->State().ready && Clock::now() < until) std::this_thread::sleep_for(20ms);
    if (!wd->State().ready) Die("whisper-server did not become ready");
  } else {
    std::fprintf(stderr, "controller_bench: no engine set up; printing the overhead only\n");
  }

  std::printf(
      "pipeline overhead: StopRecording until the Result (real ffmpeg stop + WAV encode, "
      "settings load, clipboard under Xvfb, SQLite insert, toast over D-Bus to a fake "
      "daemon, event log; instant transcriber), median of %d; engine: warm whisper-server, "
      "%s, median of %d\n",
      reps, model.empty() ? "none" : std::filesystem::path(model).filename().c_str(), engine_reps);
  std::printf("%6s %12s %11s %11s %9s %13s %11s %9s %9s %14s %10s\n", "clip", "to clipboard",
              "to result", "to return", "stop+wav", "stop>clipbd", "clipboard", "toast", "other",
              "transcription", "overhead");
  // The text is on the clipboard once the clipboard write has returned; the history insert and
  // the toast follow it, before the Result.
  struct Row {
    int seconds;
    double to_clipboard, total, stop, engine;
  };
  std::vector<Row> rows;
  for (int seconds : {5, 60}) {
    const std::string pcm = MakePCM(root.path(), seconds);
    Overhead o = MeasureOverhead(root.path(), pcm, reps, st->get(), log->get());
    const double engine = MeasureEngine(wd.get(), cfg, pcm, engine_reps);
    const double total = Median(o.to_result);
    const double other = total - Median(o.stop) - Median(o.clipboard) - Median(o.toast);
    char pct[32] = "-";
    if (engine > 0) std::snprintf(pct, sizeof pct, "%.2f %%", 100 * total / engine);
    std::printf(
        "%5ds %9.2f ms %8.2f ms %8.2f ms %6.2f ms %10.2f ms %8.2f ms %6.2f ms %6.2f ms %11.0f ms "
        "%10s\n",
        seconds, Median(o.to_clipboard), total, Median(o.to_return), Median(o.stop),
        Median(o.between), Median(o.clipboard), Median(o.toast), other, engine, pct);
    std::fflush(stdout);
    rows.push_back({seconds, Median(o.to_clipboard), total, Median(o.stop), engine});
  }
  // ffmpeg reads the FIFO in 100 ms packets; a live sound-server source may answer at another
  // pace. The same overhead with the live source's stop time in place of the FIFO's:
  const LiveStop live = MeasurePulseStop(root.path(), reps);
  const double live_stop = Median(live.stop);
  // Takes that heard the whole tone; -1 when none did.
  auto worst = [](const std::vector<double>& v) {
    return v.empty() ? -1.0 : *std::max_element(v.begin(), v.end());
  };
  const double lost = worst(live.lost);
  const double bare_lost = worst(live.bare_lost);
  std::printf(
      "capture stop from a live PulseAudio source (ffmpeg -f pulse), tone up to the "
      "press: %.2f ms (median of %d; min %.2f, max %.2f); audio lost before the press: at most "
      "%.1f ms (%zu takes heard the whole tone); clip end after the tone: median %.1f ms, "
      "press after the tone's end: median %.1f ms\n",
      live_stop, reps, *std::min_element(live.stop.begin(), live.stop.end()),
      *std::max_element(live.stop.begin(), live.stop.end()), lost, live.lost.size(),
      Median(live.after), Median(live.gap));
  std::printf(
      "bare ffmpeg, same arguments and source, \"q\" to the end of its output: %.2f ms "
      "(median; min %.2f, max %.2f); tone lost: at most %.1f ms (%zu takes)\n",
      Median(live.bare_stop), *std::min_element(live.bare_stop.begin(), live.bare_stop.end()),
      *std::max_element(live.bare_stop.begin(), live.bare_stop.end()), bare_lost,
      live.bare_lost.size());
  if (!live.latency.empty()) {
    std::printf(
        "this rig's audio latency, the tone's last samples written into the source to their "
        "arrival on the bare ffmpeg's output: median %.1f ms (min %.1f, max %.1f, %zu takes)\n",
        Median(live.latency), *std::min_element(live.latency.begin(), live.latency.end()),
        *std::max_element(live.latency.begin(), live.latency.end()), live.latency.size());
    bench::Figure("audio latency of the rig (source to ffmpeg output)", Median(live.latency), "ms")
        .WithNote("max " + std::to_string(static_cast<int>(worst(live.latency))) +
                  " ms; the floor under a stop that loses nothing (press_delay is 15 ms)")
        .Report();
  }
  bench::Figure("capture stop, live PulseAudio source", live_stop, "ms")
      .WithBaseline(Median(live.bare_stop), "bare ffmpeg, \"q\" to end of output")
      .WithGoal(bench::AtMost(30))
      .WithNote("median of " + std::to_string(reps))
      .Report();
  if (lost >= 0) {
    bench::Figure("audio lost at the stop (heard before the press)", lost, "ms")
        .WithGoal(bench::AtMost(30))
        .WithNote("worst of " + std::to_string(live.lost.size()) + "; median " +
                  std::to_string(Median(live.lost)).substr(0, 4) + " ms")
        .Report();
  }
  bench::Figure("clip end after the end of the tone", Median(live.after), "ms")
      .WithNote("median of " + std::to_string(reps))
      .Report();
  for (const Row& r : rows) {
    const double total = r.to_clipboard - r.stop + live_stop;
    // The share of the whole dictation (stop to text on the clipboard) that is not the engine.
    bench::Figure f("stop to clipboard minus engine, " + std::to_string(r.seconds) +
                        " s clip (ratio: share of the whole)",
                    total, "ms");
    f.WithNote("median of " + std::to_string(reps));
    if (r.engine > 0) {
      f.WithBaseline(r.engine, "engine alone, warm server").WithRatio(total / (r.engine + total));
      if (r.seconds == 5) f.WithGoal(bench::RatioAtMost(0.02));
    }
    f.Report();
    // The rest of the pipeline (history insert, toast) runs after the text is on the clipboard
    // and before the page hears of the result: shown beside it, without the goal.
    const double to_result = r.total - r.stop + live_stop;
    bench::Figure g("stop to the Result minus engine, " + std::to_string(r.seconds) + " s clip",
                    to_result, "ms");
    g.WithNote("median of " + std::to_string(reps) + "; history insert and toast come after " +
               "the clipboard");
    if (r.engine > 0) g.WithBaseline(r.engine, "engine alone, warm server");
    g.Report();
    if (r.engine > 0) {
      std::printf("%5ds with the live stop: %.2f ms = %.2f %% of %.0f ms transcription\n",
                  r.seconds, total, 100 * total / r.engine, r.engine);
    } else {
      std::printf("%5ds with the live stop: %.2f ms\n", r.seconds, total);
    }
  }
  std::printf("goal: overhead <= 2 %% of transcription time\n");

  if (wd) wd->Shutdown();
  (void)(*st)->Close();
  (void)(*log)->Close();
  loop->reset();  // GTK lets go of the display before Xvfb goes
  return 0;
}
