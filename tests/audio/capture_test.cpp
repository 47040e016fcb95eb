// Capture through the real ffmpeg from a private PulseAudio server whose source "mic" is fed
// from a WAV (the virtual microphone), plus small stand-in children for faults ffmpeg will not
// produce on demand.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio/audio.h"
#include "audio/internal.h"
#include "base/process.h"
#include "base/signal.h"
#include "support/child.h"
#include "support/env.h"
#include "support/pulse.h"
#include "support/wait.h"
#include "wav/wav.h"

namespace murmel::audio {
namespace {

using namespace std::chrono_literals;
using testing::PulseServer;
using testing::TempDir;
using testing::WaitUntil;

constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// A WAV of a sine tone (amplitude as a fraction of full scale) followed by nothing.
std::string ToneWAV(const TempDir& dir, double seconds, double amplitude, double hz = 440) {
  std::string pcm;
  const int n = static_cast<int>(seconds * 16000);
  for (int i = 0; i < n; ++i) {
    const auto s =
        static_cast<int16_t>(std::lround(amplitude * 32767 * std::sin(2 * M_PI * hz * i / 16000)));
    pcm.push_back(static_cast<char>(static_cast<uint16_t>(s) & 0xff));
    pcm.push_back(static_cast<char>(static_cast<uint16_t>(s) >> 8));
  }
  const std::string path = dir / "tone.wav";
  testing::WriteFile(path, wav::Encode(pcm));
  return path;
}

std::vector<int16_t> SamplesOf(const Clip& c) {
  std::vector<int16_t> out;
  for (size_t i = wav::kHeaderSize; i + 1 < c.WAV.size(); i += 2) {
    out.push_back(static_cast<int16_t>(static_cast<uint16_t>(
        static_cast<unsigned char>(c.WAV[i]) | (static_cast<unsigned char>(c.WAV[i + 1]) << 8))));
  }
  return out;
}

// Children of this process that are still ffmpeg (or a zombie of it).
int FfmpegChildren() {
  int count = 0;
  DIR* d = opendir("/proc");
  if (!d) return -1;
  while (dirent* e = readdir(d)) {
    std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
    std::string pid, comm, state;
    long ppid = 0;
    if (f >> pid >> comm >> state >> ppid && ppid == getpid() && comm == "(ffmpeg)") ++count;
  }
  closedir(d);
  return count;
}

struct Levels {
  std::mutex mu;
  std::vector<double> v;
  void Add(double db) {
    std::lock_guard l(mu);
    v.push_back(db);
  }
  std::vector<double> Get() {
    std::lock_guard l(mu);
    return v;
  }
  // ffmpeg's start-up time varies with the machine's load: wait for audio to flow.
  bool WaitFlowing() {
    return WaitUntil([&] { return !Get().empty(); });
  }
};

void ExpectWellFormed(const Clip& c) {
  ASSERT_GE(c.WAV.size(), wav::kHeaderSize);
  const std::string pcm = c.WAV.substr(wav::kHeaderSize);
  EXPECT_EQ(pcm.size() % 2, 0u);
  EXPECT_EQ(c.WAV, wav::Encode(pcm));
  EXPECT_EQ(c.Duration, wav::DurationOf(static_cast<int64_t>(pcm.size())));
}

class CaptureWithMic : public ::testing::Test {
 protected:
  void SetUpMic(double tone_seconds, double amplitude) {
    PulseServer::Options o;
    o.source_wav = ToneWAV(dir_, tone_seconds, amplitude);
    pulse_ = std::make_unique<PulseServer>(o);
    ASSERT_TRUE(pulse_->ok());
  }
  TempDir dir_;
  std::unique_ptr<PulseServer> pulse_;
};

TEST_F(CaptureWithMic, DevicesShowDescriptionsWithoutMonitors) {
  SetUpMic(0.1, 0);
  Capture cap;
  auto names = cap.Devices();
  ASSERT_TRUE(names.ok()) << names.error().message();
  ASSERT_EQ(names->size(), 1u);   // the null sink's monitor is not a microphone
  EXPECT_NE((*names)[0], "mic");  // a description, not the source name
  EXPECT_EQ((*names)[0].find("Monitor"), std::string::npos);
  // The shown name opens the right source.
  Levels levels;
  ASSERT_FALSE(cap.Start((*names)[0], [&](double db) { levels.Add(db); }, nullptr));
  ASSERT_TRUE(levels.WaitFlowing());
  auto clip = cap.Stop();
  ASSERT_TRUE(clip.ok()) << clip.error().message();
  EXPECT_GT(clip->WAV.size(), wav::kHeaderSize);
}

TEST_F(CaptureWithMic, ToneGivesLevelsPeakAndMatchingClip) {
  SetUpMic(20, 0.5);  // RMS of a half-scale sine: 20·log10(0.5/√2) ≈ -9.03 dBFS
  Capture cap;
  Levels levels;
  ASSERT_FALSE(cap.Start(
      "", [&](double db) { levels.Add(db); }, nullptr));
  EXPECT_FALSE(cap.CachedDefault().empty());
  // The source feeds silence until a recording connects, then the tone.
  ASSERT_TRUE(WaitUntil([&] {
    const auto v = levels.Get();
    return !v.empty() && v.back() > -60;
  }));
  std::this_thread::sleep_for(1000ms);
  auto clip = cap.Stop();
  ASSERT_TRUE(clip.ok()) << clip.error().message();
  ExpectWellFormed(*clip);

  EXPECT_NEAR(clip->PeakDB, -9.03, 0.5);
  EXPECT_GT(clip->Duration, 900ms);
  EXPECT_LT(clip->Duration, 10s);
  const auto v = levels.Get();
  // One report per 50 ms of audio: silence (-120) first, then the tone's level throughout.
  const double expected = std::chrono::duration<double>(clip->Duration).count() * 20;
  EXPECT_NEAR(static_cast<double>(v.size()), expected, 3);
  size_t first_tone = 0;
  while (first_tone < v.size() && v[first_tone] == -120) ++first_tone;
  ASSERT_LT(first_tone + 20, v.size());
  for (size_t i = first_tone + 1; i < v.size(); ++i) EXPECT_NEAR(v[i], -9.03, 0.5) << i;

  // The samples are the tone that was fed: its amplitude and its 440 Hz (zero crossings).
  const auto s = SamplesOf(*clip);
  size_t start = 0;
  while (start < s.size() && std::abs(static_cast<int>(s[start])) < 1000) ++start;
  start += 1600;  // past the onset
  ASSERT_GT(s.size(), start + 8000);
  int crossings = 0, peak = 0;
  for (size_t i = start; i < s.size(); ++i) {
    if ((s[i - 1] < 0) != (s[i] < 0)) ++crossings;
    peak = std::max(peak, std::abs(static_cast<int>(s[i])));
  }
  const double seconds = static_cast<double>(s.size() - start) / 16000;
  EXPECT_NEAR(crossings / seconds / 2, 440, 5);
  EXPECT_NEAR(peak, 16384, 800);
}

// Stop loses nothing recorded before the press: a tone that runs right up to the press is in the
// clip whole (30 ms of slack), without gaps, after the silence that preceded it, followed by the
// silence heard between the tone's end and the press (30 ms of slack); and no level
// report comes after the take. Three presses, each on a fresh source. (The PCM reaches murmel a
// pipeline latency after it was recorded; a stop that ends the take at what has arrived by the
// press fails this.)
TEST_F(CaptureWithMic, StopKeepsTheAudioUpToThePress) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    PulseServer::Options o;
    o.source_wav = ToneWAV(dir_, 1.0, 0.5);
    o.feed = PulseServer::Options::Feed::OnRequest;
    pulse_.reset();
    pulse_ = std::make_unique<PulseServer>(o);
    ASSERT_TRUE(pulse_->ok());
    Capture cap;
    Levels levels;
    ASSERT_FALSE(cap.Start(
        "", [&](double db) { levels.Add(db); }, nullptr));
    ASSERT_TRUE(levels.WaitFlowing());
    pulse_->StartFeed();
    // The last tone samples have gone into the microphone: press stop.
    ASSERT_TRUE(pulse_->WaitSourceFed(20s));
    const auto press = std::chrono::steady_clock::now();
    auto clip = cap.Stop();
    ASSERT_TRUE(clip.ok()) << clip.error().message();
    ExpectWellFormed(*clip);
    // The silence heard between the tone's end and the press.
    const double gap_ms =
        std::chrono::duration<double, std::milli>(press - pulse_->FedAt()).count();
    const auto s = SamplesOf(*clip);
    // A half-scale sine: every 2.5 ms (40 samples, one 440 Hz period ≈ 36) holds a sample
    // above 8000 while the tone plays.
    auto loud = [&](size_t from) {
      for (size_t i = from; i < std::min(s.size(), from + 40); ++i) {
        if (std::abs(static_cast<int>(s[i])) > 8000) return true;
      }
      return false;
    };
    size_t first = 0;
    while (first < s.size() && !loud(first)) first += 40;
    ASSERT_LT(first, s.size()) << "no tone in a clip of " << s.size() << " samples";
    EXPECT_GT(first, 0u) << "the clip starts inside the tone";
    size_t end = s.size();
    while (end > first && !loud(end - 1)) --end;
    size_t gaps = 0;  // 2.5 ms stretches without the tone inside it
    for (size_t at = first; at + 40 <= end; at += 40) gaps += loud(at) ? 0 : 1;
    const double tone_ms = static_cast<double>(end - first) / 16;
    EXPECT_GE(tone_ms, 1000 - 30) << "tone lost at the stop; clip " << s.size() / 16
                                  << " ms, tone ends " << (s.size() - end) / 16 << " ms before";
    EXPECT_LE(tone_ms, 1000 + 5);
    EXPECT_EQ(gaps, 0u);
    const double after_ms = static_cast<double>(s.size() - end) / 16;
    EXPECT_GE(after_ms, gap_ms - 30)
        << "the clip ends " << gap_ms - after_ms << " ms before the press";
    // The levels of the take and no more: one per 50 ms of the clip.
    std::this_thread::sleep_for(200ms);
    EXPECT_NEAR(static_cast<double>(levels.Get().size()),
                std::chrono::duration<double>(clip->Duration).count() * 20, 2);
  }
}

TEST_F(CaptureWithMic, SilenceReportsMinus120AndHasNoPeak) {
  SetUpMic(0.05, 0);
  Capture cap;
  Levels levels;
  ASSERT_FALSE(cap.Start(
      "", [&](double db) { levels.Add(db); }, nullptr));
  ASSERT_TRUE(levels.WaitFlowing());
  std::this_thread::sleep_for(300ms);
  auto clip = cap.Stop();
  ASSERT_TRUE(clip.ok()) << clip.error().message();
  EXPECT_EQ(clip->PeakDB, kNegInf);
  const auto v = levels.Get();
  ASSERT_FALSE(v.empty());
  for (double db : v) EXPECT_EQ(db, -120);
}

TEST_F(CaptureWithMic, CapKeepsTheFirstBytesAndSignalsOnce) {
  SetUpMic(20, 0.25);
  Options o;
  o.cap_bytes = 16000;  // half a second
  Capture cap(o);
  Levels levels;
  std::atomic<int> caps{0};
  ASSERT_FALSE(cap.Start(
      "", [&](double db) { levels.Add(db); }, [&] { ++caps; }));
  ASSERT_TRUE(WaitUntil([&] { return caps.load() > 0; }));
  const size_t reports_at_cap = levels.Get().size();
  std::this_thread::sleep_for(500ms);
  const size_t reports_at_stop = levels.Get().size();
  auto clip = cap.Stop();
  ASSERT_TRUE(clip.ok()) << clip.error().message();
  EXPECT_EQ(caps.load(), 1);
  EXPECT_EQ(clip->WAV.size(), wav::kHeaderSize + 16000);
  EXPECT_EQ(clip->Duration, 500ms);
  // Metering goes on past the cap.
  EXPECT_GE(reports_at_cap, 9u);
  EXPECT_GT(reports_at_stop, reports_at_cap + 5);
}

TEST_F(CaptureWithMic, SecondStartFailsAndLeavesTheCaptureRunning) {
  SetUpMic(20, 0.5);
  Capture cap;
  Levels levels;
  ASSERT_FALSE(cap.Start(
      "", [&](double db) { levels.Add(db); }, nullptr));
  Error again = cap.Start("", nullptr, nullptr);
  EXPECT_EQ(again.message(), "recording already in progress");
  ASSERT_TRUE(levels.WaitFlowing());
  std::this_thread::sleep_for(500ms);
  auto clip = cap.Stop();
  ASSERT_TRUE(clip.ok()) << clip.error().message();
  EXPECT_GT(clip->Duration, 300ms);
  EXPECT_NEAR(clip->PeakDB, -9.03, 0.5);
  // Stop then Start again works while the old child may still wind down.
  ASSERT_FALSE(cap.Start("", nullptr, nullptr));
  EXPECT_FALSE(cap.Cancel());
}

TEST_F(CaptureWithMic, UnknownDeviceFailsWithFfmpegsOwnErrorAndClearsTheCache) {
  SetUpMic(0.1, 0);
  Options o;
  o.start_grace = 20s;  // ffmpeg needs a moment to give up on the source; wait for its exit
  Capture cap(o);
  cap.Prewarm("");
  ASSERT_FALSE(cap.CachedDefault().empty());
  Error e = cap.Start("no-such-source", nullptr, nullptr);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message().rfind("ffmpeg: ", 0), 0u) << e.message();
  EXPECT_NE(e.message().find("no-such-source"), std::string::npos) << e.message();
  EXPECT_NE(e.message().find(": exit status 1"), std::string::npos) << e.message();
  EXPECT_EQ(cap.CachedDefault(), "");
  EXPECT_TRUE(Is(cap.Stop().error(), ErrNotRecording()));
}

// A source nobody writes into delivers no data at all; ffmpeg then ignores "q" and SIGTERM.
TEST_F(CaptureWithMic, SourceWithoutDataIsAcceptedAndItsChildKilledAfterStop) {
  SetUpMic(0.1, 0);
  const std::string fifo = dir_ / "dead.fifo";
  const std::string load = "pactl load-module module-pipe-source source_name=dead file=" + fifo +
                           " format=s16le rate=16000 channels=1 >/dev/null";
  ASSERT_EQ(std::system(load.c_str()), 0);
  Options o;
  o.kill_grace = 1s;
  Capture cap(o);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_FALSE(cap.Start("dead", nullptr, nullptr));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);  // accepted after the grace period
  EXPECT_EQ(FfmpegChildren(), 1);
  auto clip = cap.Stop();
  ASSERT_TRUE(clip.ok()) << clip.error().message();
  EXPECT_EQ(clip->WAV.size(), wav::kHeaderSize);
  EXPECT_EQ(clip->Duration.count(), 0);
  EXPECT_EQ(clip->PeakDB, kNegInf);
  // Still there after the stop steps; gone (killed and reaped) after the grace.
  EXPECT_EQ(FfmpegChildren(), 1);
  for (int i = 0; i < 40 && FfmpegChildren() > 0; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(FfmpegChildren(), 0);
}

TEST(Capture, StopWithoutCaptureIsErrNotRecording) {
  Capture cap;
  auto clip = cap.Stop();
  ASSERT_FALSE(clip.ok());
  EXPECT_TRUE(Is(clip.error(), ErrNotRecording()));
  EXPECT_EQ(clip.error().message(), "no recording in progress");
  EXPECT_TRUE(Is(cap.Cancel(), ErrNotRecording()));
}

// Stand-in children for the exits ffmpeg does not produce on demand.
Options Fake(const std::string& script) {
  Options o;
  o.list_devices = [] {
    return Result<std::vector<std::string>>(std::vector<std::string>{"Line In", "USB Microphone"});
  };
  o.capture_command = [script](const std::string&) {
    return Result<std::vector<std::string>>(std::vector<std::string>{"/bin/sh", "-c", script});
  };
  return o;
}

TEST(Capture, ChildErrorsCarryItsLastLinesAndExitStatus) {
  struct Case {
    std::string script;
    std::string want;
  } cases[] = {
      {"exit 3", "ffmpeg: no stderr output: exit status 3"},
      {"echo 'Unknown input format' >&2; echo '  second line  ' >&2; exit 1",
       "ffmpeg: Unknown input format\n  second line: exit status 1"},
      {"i=0; while [ $i -lt 30 ]; do i=$((i+1)); echo line $i >&2; done; exit 1",
       "ffmpeg: line 11\nline 12\nline 13\nline 14\nline 15\nline 16\nline 17\nline 18\nline "
       "19\nline 20\nline 21\nline 22\nline 23\nline 24\nline 25\nline 26\nline 27\nline "
       "28\nline 29\nline 30: exit status 1"},
  };
  for (const auto& c : cases) {
    Capture cap(Fake(c.script));
    Error e = cap.Start("", nullptr, nullptr);
    EXPECT_EQ(e.message(), c.want);
    EXPECT_EQ(cap.CachedDefault(), "");  // cleared by the failed start
    EXPECT_TRUE(Is(cap.Stop().error(), ErrNotRecording()));
  }
}

TEST(Capture, ChildThatFailedDuringTheTakeFailsTheStop) {
  Capture cap(Fake("head -c 3200 /dev/zero; echo 'device lost' >&2; exit 2"));
  ASSERT_FALSE(cap.Start("", nullptr, nullptr));
  std::this_thread::sleep_for(200ms);
  auto clip = cap.Stop();
  ASSERT_FALSE(clip.ok());
  EXPECT_EQ(clip.error().message(), "ffmpeg: device lost: exit status 2");
  EXPECT_EQ(cap.CachedDefault(), "");  // the next take looks for the default again
}

// A microphone that goes away mid-take leaves ffmpeg waiting without an error: the stand-in
// sends half a second of audio and then nothing. The silence of the input is told once, and
// the stop still gives what came before; an input that keeps delivering is never told, nor one
// that is slow to deliver its first audio.
TEST(Capture, InputThatDeliversNothingIsToldOnceAndTheStopKeepsWhatCameBefore) {
  struct Case {
    const char* name;
    std::string script;
    int want_told;
    long want_pcm;  // bytes in the clip; -1: at least some
  } cases[] = {
      {"goes quiet", "head -c 16000 /dev/zero; exec sleep 30", 1, 16000},
      {"keeps delivering",
       "i=0; while [ $i -lt 50 ]; do head -c 3200 /dev/zero; sleep 0.1; i=$((i+1)); done", 0, -1},
      // A device slow to open is not a stalled one: the first audio has a longer allowance.
      {"slow to start",
       "sleep 1.5; i=0; while [ $i -lt 20 ]; do head -c 3200 /dev/zero; sleep 0.1; i=$((i+1)); "
       "done",
       0, -1},
      {"never delivers", "exec sleep 30", 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = Fake(c.script);
    o.stall_after = 1s;
    // Well above the slow start's 1.5 s: a loaded machine (TSan, parallel builds) starts the
    // shell late.
    o.first_audio_within = 3s;
    o.kill_grace = 500ms;
    Capture cap(o);
    std::atomic<int> told{0};
    Signal stalled;
    ASSERT_FALSE(cap.Start("", nullptr, nullptr, [&] {
      told++;
      stalled.Fire();
    }));
    if (c.want_told > 0) {
      ASSERT_TRUE(stalled.Wait(10s));
      std::this_thread::sleep_for(1500ms);  // told once, not again
    } else {
      std::this_thread::sleep_for(2500ms);
    }
    auto clip = cap.Stop();
    EXPECT_EQ(told.load(), c.want_told);
    ASSERT_TRUE(clip.ok()) << clip.error().message();
    if (c.want_pcm >= 0) {
      EXPECT_EQ(clip->WAV.size(), wav::kHeaderSize + size_t(c.want_pcm));
    } else {
      EXPECT_GT(clip->WAV.size(), wav::kHeaderSize);
    }
  }
}

TEST(Capture, ChildEndingCleanlyOnQuitWithoutAudioGivesTheHeaderAlone) {
  Options o = Fake("read line; [ \"$line\" = q ] && exit 0; exit 5");
  Capture cap(o);
  ASSERT_FALSE(cap.Start("", nullptr, nullptr));
  EXPECT_EQ(cap.CachedDefault(), "USB Microphone");
  auto clip = cap.Stop();
  ASSERT_TRUE(clip.ok()) << clip.error().message();
  EXPECT_EQ(clip->WAV, wav::Encode(""));
  EXPECT_EQ(clip->Duration.count(), 0);
  EXPECT_EQ(clip->PeakDB, kNegInf);
}

TEST(Capture, PrewarmFillsTheCacheOnceAndOnlyForTheDefault) {
  std::atomic<int> listings{0};
  Options o = Fake("cat >/dev/null");
  o.list_devices = [&] {
    ++listings;
    return Result<std::vector<std::string>>(std::vector<std::string>{"Virtual Cable", "Line In"});
  };
  Capture cap(o);
  cap.Prewarm("Named Device");
  EXPECT_EQ(listings.load(), 0);
  cap.Prewarm("");
  cap.Prewarm("");
  EXPECT_EQ(listings.load(), 1);
  EXPECT_EQ(cap.CachedDefault(), "Line In");
  ASSERT_FALSE(cap.Start("", nullptr, nullptr));
  EXPECT_EQ(listings.load(), 1);
  EXPECT_FALSE(cap.Cancel());

  Options failing = Fake("cat >/dev/null");
  failing.list_devices = [] { return Result<std::vector<std::string>>(Error::New("no server")); };
  Capture cap2(failing);
  cap2.Prewarm("");
  EXPECT_EQ(cap2.CachedDefault(), "");
  EXPECT_EQ(cap2.Start("", nullptr, nullptr).message(), "no server");
}

TEST(Clip, SaveWritesTheWavUnderRecordings) {
  TempDir data;
  Clip c;
  c.WAV = wav::Encode(std::string(3200, '\x01'));
  Result<std::string> path = Error::New("not saved");
  {
    testing::ScopedEnv xdg("XDG_DATA_HOME", data.path());
    path = c.Save();
  }
  ASSERT_TRUE(path.ok()) << path.error().message();
  const std::string folder = data.path() + "/murmel/recordings/";
  ASSERT_EQ(path->rfind(folder, 0), 0u) << *path;
  const std::string name = path->substr(folder.size());
  ASSERT_EQ(name.size(), std::string("20260105-093015.042.wav").size()) << name;
  EXPECT_EQ(name[8], '-');
  EXPECT_EQ(name[15], '.');
  EXPECT_EQ(name.substr(19), ".wav");
  EXPECT_EQ(testing::ReadFile(*path), c.WAV);
  struct stat st {};
  ASSERT_EQ(stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace murmel::audio
