// Speech engine figures, every ratio against a baseline measured in the same run:
//   (a) bare whisper-server /inference latency, measured directly;
//   (b) FromRecordingContext through the warm server manager;
//   (c) FromRecordingContext through the whisper-cli fallback;
// printed as (b)/(a) (goal ≤ 1.10) and (c)−(b) (goal: at least the model's load time plus the
// process start, i.e. what the resident server saves per clip), for 5 s and 20 s clips;
// and hotkey-to-first-PCM: Start until the first PCM bytes from a virtual microphone (goal
// ≤ 250 ms median), next to the bare start time of ffmpeg on this machine.
//
// Needs MURMEL_WHISPER_CLI, MURMEL_WHISPER_SERVER, MURMEL_BENCH_MODEL, MURMEL_JFK_MP3
// (eval "$(scripts/engine env)"), ffmpeg and pulseaudio. Repetitions: MURMEL_BENCH_REPS (5).
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio.h"
#include "base/http.h"
#include "base/process.h"
#include "config/config.h"
#include "support/child.h"
#include "support/pulse.h"
#include "support/report.h"
#include "transcribe/transcribe.h"
#include "wav/wav.h"
#include "whisperd/whisperd.h"
#include "support/timing.h"

using namespace murmel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

using murmel::bench::Median;
using murmel::bench::Ms;

std::string Need(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) {
    std::fprintf(stderr, "speech_bench: %s is not set (eval \"$(scripts/engine env)\")\n", name);
    std::exit(2);
  }
  return v;
}

// Runs a program to its end; its run time, or a negative value on failure.
double RunMs(std::vector<std::string> argv) {
  Process::Options po;
  po.argv = std::move(argv);
  const auto t0 = Clock::now();
  auto p = Process::Start(po);
  if (!p.ok()) return -1;
  if ((*p)->Wait()) return -1;
  return Ms(Clock::now() - t0);
}

// `seconds` of 16 kHz mono PCM from the JFK sample, repeated as needed.
std::string SpeechPCM(const std::string& mp3, const std::string& dir, int seconds) {
  const std::string raw = dir + "/jfk.raw";
  if (RunMs({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i", mp3, "-ac",
             "1", "-ar", "16000", "-f", "s16le", raw}) < 0) {
    std::fprintf(stderr, "speech_bench: ffmpeg could not decode %s\n", mp3.c_str());
    std::exit(2);
  }
  const std::string one = testing::ReadFile(raw);
  std::string pcm;
  const size_t want = static_cast<size_t>(seconds) * wav::kBytesPerSecond;
  while (pcm.size() < want) pcm += one.substr(0, want - pcm.size());
  return pcm;
}

struct BareServer {
  std::unique_ptr<Process> proc;
  int port = 0;
  double ready_ms = 0;  // process start and model load until it answers
};

BareServer StartBare(const std::string& server, const std::string& model) {
  BareServer b;
  auto port = whisperd::FreePort();
  if (!port.ok()) std::exit(2);
  b.port = *port;
  Process::Options po;
  po.argv = {server};
  for (auto& a : whisperd::ServerArgs(model, b.port)) po.argv.push_back(a);
  po.kill_with_parent = true;
  const auto t0 = Clock::now();
  auto p = Process::Start(po);
  if (!p.ok()) {
    std::fprintf(stderr, "speech_bench: %s\n", p.error().message().c_str());
    std::exit(2);
  }
  b.proc = std::move(*p);
  http::Client probe;
  const std::string url = "http://127.0.0.1:" + std::to_string(b.port) + "/";
  while (!probe.Get(Context::Background(), url, 2s).ok()) {
    if (Clock::now() - t0 > 120s) std::exit(3);
    std::this_thread::sleep_for(20ms);
  }
  b.ready_ms = Ms(Clock::now() - t0);
  return b;
}

void TranscriptionFigures(int reps) {
  const std::string cli = Need("MURMEL_WHISPER_CLI");
  const std::string server = Need("MURMEL_WHISPER_SERVER");
  const std::string model = Need("MURMEL_BENCH_MODEL");
  const std::string mp3 = Need("MURMEL_JFK_MP3");

  testing::TempDir data;
  setenv("XDG_DATA_HOME", data.path().c_str(), 1);
  config::Config cfg;
  cfg.WhisperPath = cli;
  cfg.ModelPath = model;
  cfg.Hotkey = config::kDefaultHotkey;
  cfg.HotkeyMode = config::kDefaultHotkeyMode;
  cfg.Language = "en";
  cfg.SilenceThresholdDB = -50;
  cfg.UIScale = 1;
  cfg.WhisperIdleUnloadSec = 0;
  if (Error e = config::Save(cfg)) {
    std::fprintf(stderr, "speech_bench: %s\n", e.message().c_str());
    std::exit(2);
  }

  // The server the manager keeps warm, and a bare one driven directly.
  whisperd::Manager manager(nullptr);
  transcribe::SetServer(&manager);
  manager.EnsureStarted(cfg);
  BareServer bare = StartBare(server, model);
  while (!manager.State().ready) std::this_thread::sleep_for(20ms);
  const double process_start = RunMs({server, "--help"});
  std::printf(
      "whisper-server start + model load until it answers: %.0f ms "
      "(bare process start: %.0f ms)\n",
      bare.ready_ms, process_start);

  http::Client client;
  const std::string url = "http://127.0.0.1:" + std::to_string(bare.port) + "/inference";
  for (int seconds : {5, 20}) {
    audio::Clip clip;
    const std::string pcm = SpeechPCM(mp3, data.path(), seconds);
    clip.WAV = wav::Encode(pcm);
    clip.Duration = wav::DurationOf(static_cast<int64_t>(pcm.size()));
    clip.PeakDB = -10;
    const std::vector<http::Part> parts = {
        {"file", clip.WAV, "clip.wav", "application/octet-stream"},
        {"response_format", "text", "", ""},
        {"language", "en", "", ""}};
    std::vector<double> a, b, c;
    // Interleaved, so that the machine's load hits all three alike; one warm-up round first.
    for (int i = 0; i <= reps; ++i) {
      auto t0 = Clock::now();
      auto r = client.PostMultipart(Context::Background(), url, parts, 300s);
      const double ta = Ms(Clock::now() - t0);
      if (!r.ok() || r->status != 200) {
        std::fprintf(stderr, "speech_bench: bare server failed\n");
        std::exit(3);
      }
      transcribe::SetServer(&manager);
      t0 = Clock::now();
      auto rb = transcribe::FromRecordingContext(Context::Background(), clip, clip.PeakDB);
      const double tb = Ms(Clock::now() - t0);
      transcribe::SetServer(nullptr);
      t0 = Clock::now();
      auto rc = transcribe::FromRecordingContext(Context::Background(), clip, clip.PeakDB);
      const double tc = Ms(Clock::now() - t0);
      if (!rb.ok() || !rc.ok()) {
        std::fprintf(stderr, "speech_bench: transcription failed: %s\n",
                     (!rb.ok() ? rb.error() : rc.error()).message().c_str());
        std::exit(3);
      }
      if (manager.State().failures != 0 || !manager.State().ready) {
        std::fprintf(stderr, "speech_bench: the manager did not serve the clip\n");
        std::exit(3);
      }
      if (i == 0) continue;
      a.push_back(ta);
      b.push_back(tb);
      c.push_back(tc);
    }
    const double ma = Median(a), mb = Median(b), mc = Median(c);
    std::printf(
        "%2d s clip: (a) bare server %.0f ms, (b) warm manager %.0f ms, (c) whisper-cli "
        "%.0f ms  |  (b)/(a) = %.3f (goal <= 1.10)  (c)-(b) = %.0f ms (goal >= %.0f ms)\n",
        seconds, ma, mb, mc, mb / ma, mc - mb, bare.ready_ms);
    const std::string clip_name = std::to_string(seconds) + " s clip";
    const std::string note = "median of " + std::to_string(reps);
    bench::Figure("transcribe " + clip_name + ", warm server manager", mb, "ms")
        .WithBaseline(ma, "bare whisper-server")
        .WithGoal(bench::RatioAtMost(1.10))
        .WithNote(note)
        .Report();
    bench::Figure("whisper-cli time saved by the warm server, " + clip_name, mc - mb, "ms")
        .WithBaseline(bare.ready_ms, "server start + model load")
        .WithGoal(bench::RatioAtLeast(1.0))
        .WithNote(note)
        .Report();
  }
  transcribe::SetServer(nullptr);
}

void FirstPCMFigures(int reps) {
  testing::TempDir dir;
  // A long tone, so that the source has samples whenever a capture connects.
  std::string pcm;
  for (int i = 0; i < 16000 * 120; ++i) {
    const auto s = static_cast<int16_t>((i / 20) % 2 ? 4000 : -4000);
    pcm.push_back(static_cast<char>(static_cast<uint16_t>(s) & 0xff));
    pcm.push_back(static_cast<char>(static_cast<uint16_t>(s) >> 8));
  }
  testing::WriteFile(dir / "mic.wav", wav::Encode(pcm));
  testing::PulseServer::Options po;
  po.source_wav = dir / "mic.wav";
  po.feed = testing::PulseServer::Options::Feed::Now;
  testing::PulseServer pulse(po);
  if (!pulse.ok()) std::exit(3);

  audio::Options o;
  o.start_grace = 30s;  // Start returns exactly when the first PCM bytes arrive
  audio::Capture capture(o);
  capture.Prewarm("");
  std::vector<double> first, bare, excess;
  for (int i = 0; i <= reps; ++i) {
    // The baseline, interleaved: how long this machine takes to run ffmpeg at all right now.
    const double b = RunMs({"ffmpeg", "-hide_banner", "-version"});
    const auto t0 = Clock::now();
    if (Error e = capture.Start("", nullptr, nullptr)) {
      std::fprintf(stderr, "speech_bench: capture: %s\n", e.message().c_str());
      std::exit(3);
    }
    const double t = Ms(Clock::now() - t0);
    std::this_thread::sleep_for(200ms);
    (void)capture.Stop();
    std::this_thread::sleep_for(300ms);
    if (i > 0) {
      first.push_back(t);
      bare.push_back(b);
      excess.push_back(t - b);
    }
  }
  std::sort(first.begin(), first.end());
  std::printf(
      "hotkey-to-first-PCM: median %.0f ms (min %.0f, max %.0f; goal <= 250 ms); "
      "bare `ffmpeg -version` in the same run: median %.0f ms; first PCM beyond that: "
      "median %.0f ms\n",
      Median(first), first.front(), first.back(), Median(bare), Median(excess));
  bench::Figure("hotkey to first PCM", Median(first), "ms")
      .WithBaseline(Median(bare), "bare `ffmpeg -version`")
      .WithGoal(bench::AtMost(250))
      .WithNote("median of " + std::to_string(first.size()))
      .Report();
}

}  // namespace

int main(int argc, char** argv) {
  const char* r = std::getenv("MURMEL_BENCH_REPS");
  const int reps = r ? std::max(1, std::atoi(r)) : bench::Quick() ? 1 : 5;
  const std::string only = argc > 1 ? argv[1] : "";
  if (only.empty() || only == "pcm") FirstPCMFigures(reps * 2 + 1);
  if (only.empty() || only == "transcribe") TranscriptionFigures(reps);
  return 0;
}
