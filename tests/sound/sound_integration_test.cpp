// Cues played through a real PulseAudio server into a null sink, recorded back from the sink's
// monitor; and the same calls with no server or a server that never answers.
#include <pulse/error.h>
#include <pulse/simple.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <algorithm>
#include <future>
#include <mutex>
#include <thread>

#include "sound/sound.h"
#include "sound/tone_analysis.h"
#include "support/child.h"
#include "support/env.h"
#include "support/pulse.h"
#include "support/wait.h"

// libpulse recycles its buffers between threads through lock-free lists, and its threaded main
// loop hands its lock over in ways the sanitizer cannot follow (the library is not instrumented).
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libpulsecommon-16.1.so\nrace:libpulsecommon-16.1.so\n"
         "called_from_lib:libpulse.so.0\nrace:libpulse.so.0\nmutex:libpulse.so.0\n";
}

namespace murmel::sound {
namespace {

using murmel::testing::PulseServer;
using murmel::testing::TempDir;
using testing::DominantPerWindow;

constexpr int kRate = 48000;

// Records the null sink's monitor (mono, 48 kHz) on a thread of its own until stopped.
class MonitorRecorder {
 public:
  MonitorRecorder() {
    pa_sample_spec spec{PA_SAMPLE_S16LE, kRate, 1};
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.fragsize = kRate / 100 * 2;  // 10 ms
    int err = 0;
    pa_ = pa_simple_new(nullptr, "murmel-test", PA_STREAM_RECORD, "null.monitor", "monitor", &spec,
                        nullptr, &attr, &err);
    if (!pa_) {
      ADD_FAILURE() << "record null.monitor: " << pa_strerror(err);
      return;
    }
    thread_ = std::thread([this] {
      std::vector<int16_t> buf(kRate / 100);
      int e = 0;
      while (!stop_) {
        if (pa_simple_read(pa_, buf.data(), buf.size() * 2, &e) < 0) break;
        std::lock_guard lock(mu_);
        samples_.insert(samples_.end(), buf.begin(), buf.end());
      }
    });
  }
  ~MonitorRecorder() { Stop(); }

  std::vector<int16_t> Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (pa_) pa_simple_free(pa_);
    pa_ = nullptr;
    return samples_;
  }

  // Waits until both frequencies have been heard (the monitor delivers in large blocks, as late
  // as the null sink's latency), or the timeout has passed.
  void WaitHeard(double f1, double f2, std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      std::vector<int16_t> copy;
      {
        std::lock_guard lock(mu_);
        copy = samples_;
      }
      std::vector<int> dom = DominantPerWindow(copy, kRate / 100, {f1, f2}, kRate);
      if (std::count(dom.begin(), dom.end(), 0) >= 3 &&
          std::count(dom.begin(), dom.end(), 1) >= 3) {
        // The rest of the second tone.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

 private:
  pa_simple* pa_ = nullptr;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::thread thread_;
  std::vector<int16_t> samples_;
};

// The windows in which a cue's two tones dominate, in order: true when the first tone is heard,
// then the second, and nothing of the first after the second began.
void ExpectHeardInOrder(const std::vector<int16_t>& rec, double f1, double f2) {
  std::vector<int> dom = DominantPerWindow(rec, kRate / 100, {f1, f2}, kRate);
  int first_seen = 0, second_seen = 0, last_first = -1, first_second = -1;
  for (int i = 0; i < static_cast<int>(dom.size()); i++) {
    if (dom[i] == 0) {
      first_seen++;
      last_first = i;
    }
    if (dom[i] == 1) {
      second_seen++;
      if (first_second < 0) first_second = i;
    }
  }
  // 10 ms windows: a 60-90 ms tone fills several of them.
  EXPECT_GE(first_seen, 3) << f1 << " Hz not heard";
  EXPECT_GE(second_seen, 3) << f2 << " Hz not heard";
  EXPECT_LT(last_first, first_second) << f1 << " Hz should come before " << f2 << " Hz";
}

// Waits until no cue thread runs any more (before the environment changes under them).
void WaitCuesDone() {
  murmel::testing::WaitUntil([] { return PlayingCues() == 0; });
  EXPECT_EQ(PlayingCues(), 0);
}

struct PlayCase {
  const char* name;
  Cue cue;
  double f1, f2;
};

class PlayTest : public ::testing::TestWithParam<PlayCase> {};

TEST_P(PlayTest, CueIsHeardOnTheSoundServer) {
  PulseServer pulse;
  ASSERT_TRUE(pulse.ok());
  MonitorRecorder rec;
  const auto t0 = std::chrono::steady_clock::now();
  Error err = Play(GetParam().cue);
  // How long the call took tells a slow sound server (a deadline met late) from a refusal.
  ASSERT_FALSE(err) << err.message() << " after "
                    << std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - t0)
                           .count()
                    << " ms";
  rec.WaitHeard(GetParam().f1, GetParam().f2, std::chrono::seconds(5));
  ExpectHeardInOrder(rec.Stop(), GetParam().f1, GetParam().f2);
}

INSTANTIATE_TEST_SUITE_P(Cues, PlayTest,
                         ::testing::Values(PlayCase{"LiveRises", kLive, 660, 880},
                                           PlayCase{"OffFalls", kOff, 520, 392}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Sound, CueIsPlayedBySoundServerThatIsSlowButProgresses) {
  PulseServer pulse;
  ASSERT_TRUE(pulse.ok());
  // The server runs 100 ms in every 400 ms, as on a machine loaded far beyond its cores: each step
  // of the cue comes late, yet steadily.
  std::atomic<bool> stop{false};
  std::thread throttle([&] {
    while (!stop) {
      kill(pulse.pid(), SIGSTOP);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      kill(pulse.pid(), SIGCONT);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  const auto t0 = std::chrono::steady_clock::now();
  Error err = Play(kOff);
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  stop = true;
  throttle.join();
  kill(pulse.pid(), SIGCONT);
  EXPECT_FALSE(err) << err.message() << " after " << took.count() << " ms";
}

TEST(Sound, LivePlaysOnItsOwnThread) {
  PulseServer pulse;
  ASSERT_TRUE(pulse.ok());
  MonitorRecorder rec;
  Live();  // returns at once; the cue plays behind our back
  rec.WaitHeard(660, 880, std::chrono::seconds(5));
  ExpectHeardInOrder(rec.Stop(), 660, 880);
  WaitCuesDone();
}

TEST(Sound, NoServerMeansSilenceNotAnError) {
  TempDir dir;
  murmel::testing::ScopedEnv env("PULSE_SERVER", "unix:" + dir / "nothing-here");
  Error err = Play(kOff);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("connect sound server"), std::string::npos) << err.message();
  Live();  // must return and stay quiet
  Off();
  WaitCuesDone();
}

TEST(Sound, ServerThatNeverAnswersDoesNotStall) {
  // A socket that accepts connections (the kernel queues them) but never speaks.
  TempDir dir;
  const std::string path = dir / "mute";
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(fd, 8), 0);
  murmel::testing::ScopedEnv env("PULSE_SERVER", "unix:" + path);

  // Live hands the work to a thread and returns while that thread is still waiting.
  auto t0 = std::chrono::steady_clock::now();
  Live();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));

  // Play itself gives up after its connect timeout instead of waiting forever.
  auto played = std::async(std::launch::async, [] { return Play(kLive); });
  ASSERT_EQ(played.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  Error err = played.get();
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("timed out"), std::string::npos) << err.message();
  WaitCuesDone();
  close(fd);
}

}  // namespace
}  // namespace murmel::sound

// The fixture's microphone: a pipe source fed from a WAV, then silence for as long as it lives.
namespace murmel::testing {
namespace {

std::string WavBytes(const std::vector<int16_t>& pcm, int rate) {
  auto le32 = [](std::string& s, uint32_t v) {
    for (int i = 0; i < 4; i++) s += char((v >> (8 * i)) & 0xff);
  };
  auto le16 = [](std::string& s, uint16_t v) {
    s += char(v & 0xff);
    s += char(v >> 8);
  };
  std::string w = "RIFF";
  le32(w, 36 + pcm.size() * 2);
  w += "WAVEfmt ";
  le32(w, 16);
  le16(w, 1);
  le16(w, 1);
  le32(w, rate);
  le32(w, rate * 2);
  le16(w, 2);
  le16(w, 16);
  w += "data";
  le32(w, pcm.size() * 2);
  w.append(reinterpret_cast<const char*>(pcm.data()), pcm.size() * 2);
  return w;
}

TEST(PulseFixture, PipeSourceDeliversTheWavThenSilence) {
  TempDir dir;
  std::vector<int16_t> tone = sound::Render({{440, 300}, {440, 300}}, 16000);
  WriteFile(dir / "tone.wav", WavBytes(tone, 16000));
  PulseServer::Options opts;
  opts.source_wav = dir / "tone.wav";
  PulseServer pulse(opts);
  ASSERT_TRUE(pulse.ok());

  pa_sample_spec spec{PA_SAMPLE_S16LE, 16000, 1};
  int err = 0;
  pa_simple* rec = pa_simple_new(nullptr, "murmel-test", PA_STREAM_RECORD, nullptr, "mic", &spec,
                                 nullptr, nullptr, &err);  // the default source is "mic"
  ASSERT_NE(rec, nullptr) << pa_strerror(err);
  // Two seconds: the 0.6 s tone (fed once this stream is connected) and silence after it;
  // the reads must never block for want of data.
  std::vector<int16_t> got(32000);
  ASSERT_EQ(pa_simple_read(rec, got.data(), got.size() * 2, &err), 0) << pa_strerror(err);
  pa_simple_free(rec);
  EXPECT_TRUE(pulse.WaitSourceFed(std::chrono::seconds(1)));
  std::vector<int> dom = sound::testing::DominantPerWindow(got, 160, {440, 1000}, 16000);
  EXPECT_GE(std::count(dom.begin(), dom.end(), 0), 50);  // the 0.6 s tone, nearly whole
  EXPECT_EQ(dom.back(), -1);                             // silence at the end
}

}  // namespace
}  // namespace murmel::testing
