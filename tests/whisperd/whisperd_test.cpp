// The server manager against a fault-injecting stand-in server (spawned as "whisper-server"
// beside a whisper-cli) and against the real whisper-server with the test model.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio/audio.h"
#include "logfile/testing.h"
#include "support/child.h"
#include "support/env.h"
#include "support/wait.h"
#include "transcribe/transcribe.h"
#include "wav/wav.h"
#include "whisperd/whisperd.h"

namespace murmel::whisperd {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::WaitUntil;

// Signal 0 delivers nothing and only checks that the process exists. A child that has ended but
// has not been waited for still exists, so waiting for !Alive also shows that the manager reaped
// it. The pid > 0 test matters because kill with 0 addresses the caller's whole process group.
bool Alive(int pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// A 300 Hz sine as 16-bit little-endian mono samples at 16000 per second: 0.5 seconds gives 8000
// samples, or 16000 bytes before encoding. The cast to unsigned makes the split into bytes plain
// for negative samples: -2 becomes 0xfffe and is stored as fe, ff.
std::string ToneWAV(double seconds) {
  std::string pcm;
  for (int i = 0; i < static_cast<int>(seconds * 16000); ++i) {
    const auto s = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 300 * i / 16000.0));
    pcm.push_back(static_cast<char>(static_cast<uint16_t>(s) & 0xff));
    pcm.push_back(static_cast<char>(static_cast<uint16_t>(s) >> 8));
  }
  return wav::Encode(pcm);
}

// A final newline adds no empty entry, but blank lines in between are kept: "a\n\nb\n" gives "a",
// "" and "b". This lets whole files be compared with a vector, order and count included.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Sets (or, with an empty value, removes) one of the stand-in's variables; the fixture puts
// them back at its end, however the test ends.
void SetEnv(const char* name, const std::string& value) {
  if (value.empty()) {
    unsetenv(name);
  } else {
    setenv(name, value.c_str(), 1);
  }
}

// An engine folder whose "whisper-server" is the stand-in; the stand-in's control folder is the
// same folder. The stand-in answers the readiness probe (GET /) with 404, which counts as ready.
class FakeEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    // The manager finds its server beside this path, so the script only has to give the folder;
    // the tests that use the command line program itself replace it.
    testing::WriteFile(dir_ / "whisper-cli", "#!/bin/sh\nexit 0\n");
    ::chmod((dir_ / "whisper-cli").c_str(), 0755);
    ASSERT_EQ(::symlink(FAKE_WHISPER_SERVER, (dir_ / "whisper-server").c_str()), 0);
    SetEnv("FAKE_WHISPER_DIR", dir_.path());
    cfg_.WhisperPath = dir_ / "whisper-cli";
    cfg_.ModelPath = dir_ / "model.bin";
    cfg_.Language = "en";
    // Idle unloading is off by default here, so no timer can stop the server in a test that is
    // about something else.
    cfg_.WhisperIdleUnloadSec = 0;
    opts_.ready_wait = 2s;
    opts_.probe_pause = 20ms;
  }
  void Script(const std::string& lines) { testing::WriteFile(dir_ / "script", lines); }
  bool WaitReady(Manager& m) {
    return WaitUntil([&] { return m.State().ready; });
  }
  std::vector<std::string> Requests() { return Lines(testing::ReadFile(dir_ / "requests")); }

  testing::ScopedEnv dir_env_{"FAKE_WHISPER_DIR"};
  testing::ScopedEnv delay_env_{"FAKE_WHISPER_START_DELAY_MS"};
  testing::ScopedEnv exit_env_{"FAKE_WHISPER_EXIT_AFTER_MS"};
  TempDir dir_;
  config::Config cfg_;
  Options opts_;
  // Each test's Manager is a local of the test body and gets a pointer to this log; it is gone
  // before the fixture's members are destroyed.
  logfile::Memory log_;
};

// The server's path keeps the folder of the command line program and changes only the last part;
// with no folder the bare name is left. FreePort asks the system, so only the range of its answer
// can be checked.
TEST(ServerCommand, PathAndArguments) {
  EXPECT_EQ(ServerPath("/opt/whisper/bin/whisper-cli"), "/opt/whisper/bin/whisper-server");
  EXPECT_EQ(ServerPath(""), "whisper-server");
  EXPECT_EQ(ServerArgs("/m/ggml-base.en.bin", 41234),
            (std::vector<std::string>{"-m", "/m/ggml-base.en.bin", "--host", "127.0.0.1", "--port",
                                      "41234", "-bs", "5"}));
  auto port = FreePort();
  ASSERT_TRUE(port.ok()) << port.error().message();
  EXPECT_GT(*port, 0);
  EXPECT_LT(*port, 65536);
}

// The free functions take a null manager, so callers need no check of their own: starting and
// stopping do nothing, and a clip gets the same ErrUnavailable as from a server that cannot
// answer.
TEST(AbsentManager, DoesNothingAndIsUnavailable) {
  config::Config cfg;
  EnsureStarted(nullptr, cfg);
  Shutdown(nullptr);
  auto r = TranscribeWAV(nullptr, Context::Background(), cfg, "x");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrUnavailable()));
  EXPECT_EQ(r.error().message(), "whisper server is unavailable");
}

// Calls EnsureStarted twice in a row and once more when ready; together they may spawn one
// process. Only the change of ModelPath then replaces it, with a new pid and a second spawn line.
TEST_F(FakeEngine, StartsOnceAndRestartsForAnotherModel) {
  Manager m(&log_, opts_);
  m.EnsureStarted(cfg_);
  m.EnsureStarted(cfg_);
  ASSERT_TRUE(WaitReady(m)) << log_.Dump();
  m.EnsureStarted(cfg_);
  // Kept from before the model change, since State describes the new process afterwards and the
  // old pid is needed to see it end.
  const auto first = m.State();
  EXPECT_EQ(log_.Count("whisperd_spawn"), 1u);
  // The line is written just after the server is marked ready.
  ASSERT_TRUE(WaitUntil([&] { return log_.Count("whisperd_ready") == 1; })) << log_.Dump();
  EXPECT_EQ(log_.Named("whisperd_spawn")[0].line,
            "event=whisperd_spawn port=" + std::to_string(first.port) + " model=" + cfg_.ModelPath);
  EXPECT_EQ(log_.Named("whisperd_ready")[0].line,
            "event=whisperd_ready port=" + std::to_string(first.port));
  // The exact command line, once.
  EXPECT_EQ(Lines(testing::ReadFile(dir_ / "starts")),
            (std::vector<std::string>{"-m", cfg_.ModelPath, "--host", "127.0.0.1", "--port",
                                      std::to_string(first.port), "-bs", "5", "--"}));

  config::Config other = cfg_;
  other.ModelPath = dir_ / "other.bin";
  m.EnsureStarted(other);
  ASSERT_TRUE(WaitReady(m)) << log_.Dump();
  EXPECT_TRUE(WaitUntil([&] { return !Alive(first.pid); }));
  EXPECT_NE(m.State().pid, first.pid);
  EXPECT_EQ(log_.Count("whisperd_spawn"), 2u);
  EXPECT_EQ(log_.Count("error"), 0u) << log_.Dump();  // a stop asked for is not an exit error
  auto text = m.TranscribeWAV(Context::Background(), other, ToneWAV(0.5));
  ASSERT_TRUE(text.ok()) << log_.Dump();
}

TEST_F(FakeEngine, SendsTheClipAsMultipartAndReturnsTheBodyUnchanged) {
  // The leading space, the "(laughs)" and the newline must all come back, because the manager does
  // no cleaning; that is left to transcribe::Clean.
  Script("ok Hello (laughs) world\n");
  Manager m(&log_, opts_);
  m.EnsureStarted(cfg_);
  ASSERT_TRUE(WaitReady(m));
  const std::string wav = ToneWAV(1.0);
  // Changed after the server was started with "en": the request must carry "auto", which shows
  // that the language goes with each clip and is not fixed at launch.
  cfg_.Language = "auto";
  auto text = m.TranscribeWAV(Context::Background(), cfg_, wav);
  ASSERT_TRUE(text.ok()) << text.error().message() << "\n" << log_.Dump();
  EXPECT_EQ(*text, " Hello (laughs) world\n");
  EXPECT_EQ(Requests(), (std::vector<std::string>{"file\tclip.wav\tapplication/octet-stream\t" +
                                                  std::to_string(wav.size()) + "\ttext\tauto"}));
  EXPECT_EQ(testing::ReadFile(dir_ / "last.wav"), wav);
  EXPECT_EQ(m.State().failures, 0);
}

// The count rises when the path differs from the one before: two calls with the same path give 1,
// "sub" gives 2, going back to the first path gives 3, and the bare name gives 4.
TEST_F(FakeEngine, MissingServerProgramIsLoggedOncePerPath) {
  TempDir bare;
  config::Config cfg = cfg_;
  cfg.WhisperPath = bare / "whisper-cli";
  Manager m(&log_, opts_);
  m.EnsureStarted(cfg);
  m.EnsureStarted(cfg);
  ASSERT_EQ(log_.Count("whisperd_unavailable"), 1u);
  EXPECT_EQ(log_.Named("whisperd_unavailable")[0].Get("path"), bare / "whisper-server");
  // A folder of that name is not the program either.
  ASSERT_EQ(::mkdir((bare / "whisper-server").c_str(), 0755), 0);
  cfg.WhisperPath = bare / "sub/whisper-cli";
  m.EnsureStarted(cfg);
  EXPECT_EQ(log_.Count("whisperd_unavailable"), 2u);
  cfg.WhisperPath = bare / "whisper-cli";
  m.EnsureStarted(cfg);
  EXPECT_EQ(log_.Count("whisperd_unavailable"), 3u);
  // A bare name would mean the current folder: never run from there.
  const std::string cwd = std::filesystem::current_path().string();
  // This folder does hold a runnable "whisper-server", so a lookup relative to the current folder
  // would succeed and show up as a spawn.
  std::filesystem::current_path(dir_.path());
  cfg.WhisperPath = "whisper-cli";
  m.EnsureStarted(cfg);
  // The current folder belongs to the whole process, so it is put back before any check can end
  // the test early.
  std::filesystem::current_path(cwd);
  EXPECT_EQ(log_.Count("whisperd_unavailable"), 4u);
  ASSERT_EQ(log_.Named("whisperd_unavailable")[3].Get("path"), "whisper-server");
  EXPECT_EQ(log_.Count("whisperd_spawn"), 0u);
  auto r = m.TranscribeWAV(Context::Background(), cfg, "x");
  EXPECT_TRUE(Is(r.error(), ErrUnavailable()));
  EXPECT_EQ(log_.Count("whisperd_fallback"), 0u);  // nothing was tried
}

TEST_F(FakeEngine, ClipWhileStartingFallsBackWithoutCountingAFailure) {
  // The server listens only after 3 seconds while the clip waits 500 ms, so the clip gives up
  // first. The fallback line then has a reason instead of a failure count, because a slow start
  // must not bring the manager closer to being disabled.
  SetEnv("FAKE_WHISPER_START_DELAY_MS", "3000");
  opts_.ready_wait = 500ms;
  Manager m(&log_, opts_);
  m.EnsureStarted(cfg_);
  auto r = m.TranscribeWAV(Context::Background(), cfg_, ToneWAV(0.5));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrUnavailable()));
  ASSERT_EQ(log_.Count("whisperd_fallback"), 1u);
  EXPECT_EQ(log_.Named("whisperd_fallback")[0].line, "event=whisperd_fallback reason=not_ready");
  EXPECT_EQ(m.State().failures, 0);
  // The server keeps starting for the next clip.
  ASSERT_TRUE(WaitReady(m)) << log_.Dump();
  EXPECT_TRUE(m.TranscribeWAV(Context::Background(), cfg_, ToneWAV(0.5)).ok());
}

// A cancelled clip returns ErrUnavailable like other misses but leaves the failure count at 0,
// since the caller and not the server ended it.
TEST_F(FakeEngine, CancelledWaitForReadinessIsNotAFailure) {
  SetEnv("FAKE_WHISPER_START_DELAY_MS", "3000");
  opts_.ready_wait = 5s;
  Manager m(&log_, opts_);
  m.EnsureStarted(cfg_);
  Context ctx = Context::Background().WithCancel();
  std::thread canceller([&] {
    // The cancel comes 200 ms into a wait of up to 5 seconds. The server would listen after about
    // 3 seconds, so returning sooner than that shows that the cancel ended the wait and not
    // readiness.
    std::this_thread::sleep_for(200ms);
    ctx.Cancel();
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto r = m.TranscribeWAV(ctx, cfg_, ToneWAV(0.5));
  // Joined before the checks: the thread uses ctx by reference, and destroying a thread that is
  // still joinable ends the program.
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_TRUE(Is(r.error(), ErrUnavailable()));
  EXPECT_EQ(m.State().failures, 0);
}

TEST_F(FakeEngine, ThreeFailuresInARowDisableTheServer) {
  Script("status 500\n");
  Manager m(&log_, opts_);
  m.EnsureStarted(cfg_);
  ASSERT_TRUE(WaitReady(m));
  // Taken while the server is still up, as the third failure makes the manager stop this process.
  const int pid = m.State().pid;
  for (int i = 1; i <= 3; ++i) {
    auto r = m.TranscribeWAV(Context::Background(), cfg_, ToneWAV(0.3));
    EXPECT_TRUE(Is(r.error(), ErrUnavailable()));
  }
  const auto fb = log_.Named("whisperd_fallback");
  ASSERT_EQ(fb.size(), 3u);
  EXPECT_EQ(fb[0].line, "event=whisperd_fallback failures=1 message=whisper-server:_http_500");
  EXPECT_EQ(fb[2].Get("failures"), "3");
  ASSERT_EQ(log_.Count("whisperd_disabled"), 1u);
  EXPECT_EQ(log_.Named("whisperd_disabled")[0].line, "event=whisperd_disabled failures=3");
  // The disabled event follows the third fallback.
  const auto all = log_.Events();
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[all.size() - 2].name, "whisperd_fallback");
  EXPECT_EQ(all.back().name, "whisperd_disabled");
  EXPECT_TRUE(WaitUntil([&] { return !Alive(pid); }));
  EXPECT_TRUE(m.State().disabled);
  // A disabled manager must ignore further starts. The pause gives a wrongly started launch time
  // to reach the log before the spawn count is checked.
  m.EnsureStarted(cfg_);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(log_.Count("whisperd_spawn"), 1u);
  EXPECT_TRUE(Is(m.TranscribeWAV(Context::Background(), cfg_, "x").error(), ErrUnavailable()));
  // The fourth clip, "x", was turned away before any request was sent, so the server saw only the
  // three that failed.
  EXPECT_EQ(Requests().size(), 3u);
}

TEST_F(FakeEngine, ASuccessInBetweenResetsTheCount) {
  // The failure count after each clip goes 1, 2, 0, 1, 2. Four of the five clips fail, yet three
  // in a row never occur, so the server stays ready and enabled.
  Script("status 500\nstatus 503\nok fine\nstatus 500\nstatus 500\n");
  Manager m(&log_, opts_);
  m.EnsureStarted(cfg_);
  ASSERT_TRUE(WaitReady(m));
  int ok = 0;
  for (int i = 0; i < 5; ++i) ok += m.TranscribeWAV(Context::Background(), cfg_, ToneWAV(0.3)).ok();
  EXPECT_EQ(ok, 1);
  EXPECT_FALSE(m.State().disabled);
  EXPECT_EQ(m.State().failures, 2);
  EXPECT_EQ(log_.Count("whisperd_disabled"), 0u);
  EXPECT_TRUE(m.State().ready);
}

TEST_F(FakeEngine, AnswerPastTheRequestTimeoutCountsAsAFailure) {
  Script("hang\n");
  opts_.request_timeout = 500ms;
  Manager m(&log_, opts_);
  m.EnsureStarted(cfg_);
  ASSERT_TRUE(WaitReady(m));
  const auto t0 = std::chrono::steady_clock::now();
  auto r = m.TranscribeWAV(Context::Background(), cfg_, ToneWAV(0.3));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_TRUE(Is(r.error(), ErrUnavailable()));
  ASSERT_EQ(log_.Count("whisperd_fallback"), 1u);
  EXPECT_EQ(log_.Named("whisperd_fallback")[0].Get("failures"), "1");
  EXPECT_EQ(m.State().failures, 1);
}

TEST_F(FakeEngine, CrashMidRequestCountsAndIsLoggedAsAnExit) {
  // One crash is reported in two ways: the clip's broken request counts as a failure, and the
  // process's end gives an error line with its exit status, 1 here.
  Script("crash\nok back again\n");
  Manager m(&log_, opts_);
  m.EnsureStarted(cfg_);
  ASSERT_TRUE(WaitReady(m));
  auto r = m.TranscribeWAV(Context::Background(), cfg_, ToneWAV(0.3));
  EXPECT_TRUE(Is(r.error(), ErrUnavailable()));
  EXPECT_EQ(log_.Named("whisperd_fallback").at(0).Get("failures"), "1");
  // The exit may be noticed a little after the request has failed, so the error line is waited
  // for.
  ASSERT_TRUE(WaitUntil([&] { return log_.Count("error") == 1; })) << log_.Dump();
  const auto err = log_.Named("error")[0];
  EXPECT_EQ(err.line, "event=error stage=whisperd_exit message=exit_status_1");
  EXPECT_FALSE(m.State().ready);
  // The next recording starts a new server.
  m.EnsureStarted(cfg_);
  ASSERT_TRUE(WaitReady(m)) << log_.Dump();
  EXPECT_EQ(log_.Count("whisperd_spawn"), 2u);
}

TEST_F(FakeEngine, CrashWhileIdleIsLoggedOnceAndTheNextRecordingRestarts) {
  SetEnv("FAKE_WHISPER_EXIT_AFTER_MS", "300");
  Manager m(&log_, opts_);
  m.EnsureStarted(cfg_);
  ASSERT_TRUE(WaitReady(m));
  ASSERT_TRUE(WaitUntil([&] { return !m.State().ready; }));
  ASSERT_TRUE(WaitUntil([&] { return log_.Count("error") == 1; }));
  EXPECT_EQ(log_.Named("error")[0].line, "event=error stage=whisperd_exit message=exit_status_3");
  // Removed before the restart, because a new process inherits the environment of its launch and
  // would otherwise end after 300 ms as well.
  SetEnv("FAKE_WHISPER_EXIT_AFTER_MS", "");
  m.EnsureStarted(cfg_);
  ASSERT_TRUE(WaitReady(m));
  EXPECT_EQ(log_.Count("whisperd_spawn"), 2u);
  EXPECT_EQ(log_.Count("error"), 1u);
}

TEST_F(FakeEngine, IdleUnloadAfterTheSetTime) {
  // The setting is counted in this unit, so 3 means 300 ms here and the test need not wait for
  // whole seconds.
  opts_.idle_unit = 100ms;
  cfg_.WhisperIdleUnloadSec = 3;
  Manager m(&log_, opts_);
  m.EnsureStarted(cfg_);
  ASSERT_TRUE(WaitReady(m));
  const int pid = m.State().pid;
  EXPECT_TRUE(m.State().unload_pending);
  ASSERT_TRUE(WaitUntil([&] { return log_.Count("whisperd_unload") == 1; }, 3s));
  EXPECT_EQ(log_.Named("whisperd_unload")[0].line, "event=whisperd_unload");
  EXPECT_TRUE(WaitUntil([&] { return !Alive(pid); }));
  EXPECT_FALSE(m.State().ready);
  // An unload is a stop the manager asked for, so the process's end must not be logged as an
  // error.
  EXPECT_EQ(log_.Count("error"), 0u);

  // Zero: never unloaded for idleness.
  cfg_.WhisperIdleUnloadSec = 0;
  m.EnsureStarted(cfg_);
  ASSERT_TRUE(WaitReady(m));
  EXPECT_FALSE(m.State().unload_pending);
  // Twice the 300 ms of the first half, so a timer left over from the earlier setting would have
  // fired by now.
  std::this_thread::sleep_for(600ms);
  EXPECT_TRUE(m.State().ready);
  EXPECT_EQ(log_.Count("whisperd_unload"), 1u);
}

TEST(IdleDeadline, EveryNonNegativeValueGivesALaterOrEqualDeadlineWithoutOverflow) {
  // Run under UBSan too: the product of a huge setting and the unit must never be formed.
  const auto now = std::chrono::steady_clock::now();
  // The upper limit of the deadline: 24 * 366 * 10 hours is 316224000 seconds.
  const auto ten_years = std::chrono::hours(24 * 366 * 10);
  struct Case {
    int64_t seconds;
    std::chrono::milliseconds unit;
    std::chrono::milliseconds want;  // after now
  };
  // With a unit of 1000 ms, 316224000 - 1 is the last whole value below the limit and must come
  // back exact. 9.3e9 seconds still fits a 64-bit count of milliseconds but not one of
  // nanoseconds, and 1e18 seconds overflows the milliseconds too. INT64_MAX with a unit of 1 ms
  // has a product that fits as milliseconds, so checking the multiplication alone would not be
  // enough: adding it to a nanosecond clock would overflow.
  const Case cases[] = {
      {0, 1000ms, 0ms},
      {1, 1000ms, 1000ms},
      {45, 1000ms, 45000ms},
      {3, 100ms, 300ms},
      {316224000 - 1, 1000ms, std::chrono::milliseconds(int64_t{316224000 - 1} * 1000)},
      {9'300'000'000, 1000ms, ten_years},
      {1'000'000'000'000'000, 1000ms, ten_years},
      {1'000'000'000'000'000'000, 1000ms, ten_years},
      {INT64_MAX, 1000ms, ten_years},
      {INT64_MAX, 1ms, ten_years},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IdleDeadline(now, c.seconds, c.unit) - now, c.want) << c.seconds;
  }
}

TEST_F(FakeEngine, HugeIdleTimeKeepsTheServerLoaded) {
  opts_.idle_unit = 1000ms;
  // An overflowing deadline could land in the past and unload the server at once. The timer must
  // instead be armed for the far limit, so unload_pending is true while the server is still ready
  // after the pause.
  cfg_.WhisperIdleUnloadSec = 1'000'000'000'000'000'000;
  Manager m(&log_, opts_);
  m.EnsureStarted(cfg_);
  ASSERT_TRUE(WaitReady(m));
  EXPECT_TRUE(m.State().unload_pending);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(m.State().ready);
  EXPECT_EQ(log_.Count("whisperd_unload"), 0u) << log_.Dump();
}

TEST_F(FakeEngine, IdleTimerDuringATranscriptionRetriesAndRearmsAfterIt) {
  // The clip waits for a starting server; the timer armed on readiness expires while the clip
  // is in flight and must not take the server away.
  SetEnv("FAKE_WHISPER_START_DELAY_MS", "300");
  Script("slow 1000 survived\n");
  // The idle time is 2 * 100 ms, far shorter than the 1000 ms the clip takes, so the timer expires
  // during the clip. With the busy retry at 5 seconds, an unload within the final 2 second wait
  // can only come from a timer set anew after the clip.
  opts_.idle_unit = 100ms;
  opts_.busy_retry = 5s;
  // The clip must reach the server: on a loaded machine (or under a sanitizer) its start can
  // take longer than the usual wait for readiness.
  opts_.ready_wait = 20s;
  cfg_.WhisperIdleUnloadSec = 2;
  Manager m(&log_, opts_);
  m.EnsureStarted(cfg_);
  auto text = m.TranscribeWAV(Context::Background(), cfg_, ToneWAV(0.3));
  ASSERT_TRUE(text.ok()) << log_.Dump();
  EXPECT_EQ(*text, " survived\n");
  EXPECT_EQ(log_.Count("whisperd_unload"), 0u);
  // Re-armed from the end of the transcription with the setting's value, not the busy retry.
  EXPECT_TRUE(WaitUntil([&] { return log_.Count("whisperd_unload") == 1; }, 2s)) << log_.Dump();
}

TEST_F(FakeEngine, NoAnswerWithinTheProbeLimitKillsTheChild) {
  SetEnv("FAKE_WHISPER_START_DELAY_MS", "10000");
  // Long enough for the second, prompt server to answer on a loaded machine.
  opts_.probe_limit = 3s;
  Manager m(&log_, opts_);
  m.EnsureStarted(cfg_);
  // The pid is set while the server is still starting, so the process and its port can be noted
  // before the probe limit ends it.
  ASSERT_TRUE(WaitUntil([&] { return m.State().pid != 0; }));
  const auto launched = m.State();
  ASSERT_TRUE(WaitUntil([&] { return log_.Count("error") == 1; })) << log_.Dump();
  EXPECT_EQ(log_.Named("error")[0].line,
            "event=error stage=whisperd_ready_timeout port=" + std::to_string(launched.port));
  EXPECT_TRUE(WaitUntil([&] { return !Alive(launched.pid); }));
  EXPECT_FALSE(m.State().starting);
  EXPECT_EQ(log_.Count("whisperd_ready"), 0u);
  // The next recording starts a new one.
  SetEnv("FAKE_WHISPER_START_DELAY_MS", "");
  m.EnsureStarted(cfg_);
  ASSERT_TRUE(WaitReady(m)) << log_.Dump();
  EXPECT_EQ(log_.Count("whisperd_spawn"), 2u);
  // Still one: killing the child after the timeout adds no exit error of its own, and the second
  // start is clean.
  EXPECT_EQ(log_.Count("error"), 1u);
}

TEST_F(FakeEngine, ShutdownDuringTheProbeEndsQuietly) {
  SetEnv("FAKE_WHISPER_START_DELAY_MS", "10000");
  // Held by pointer so that the destructor can be run and timed inside the test.
  auto m = std::make_unique<Manager>(&log_, opts_);
  m->EnsureStarted(cfg_);
  ASSERT_TRUE(WaitUntil([&] { return m->State().pid != 0; }));
  const int pid = m->State().pid;
  m->Shutdown();
  EXPECT_TRUE(WaitUntil([&] { return !Alive(pid); }));
  const auto t0 = std::chrono::steady_clock::now();
  m.reset();  // joins the probe, which stops at its next attempt
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_EQ(log_.Count("whisperd_ready"), 0u);
  EXPECT_EQ(log_.Count("error"), 0u) << log_.Dump();
}

TEST_F(FakeEngine, TwoFailedLaunchesAreLoggedAndRetriedAtTheNextStart) {
  // A regular file that cannot be run.
  ::unlink((dir_ / "whisper-server").c_str());
  testing::WriteFile(dir_ / "whisper-server", "not a program");
  std::atomic<int> launches{0};
  // Counts the attempts and passes each one on to the real Launch. The counter is declared before
  // the Manager and so outlives it, which matters because the hook refers to it from outside this
  // function's normal flow.
  opts_.launch = [&](const std::string& path, const config::Config& cfg) {
    ++launches;
    return Launch(path, cfg);
  };
  Manager m(&log_, opts_);
  m.EnsureStarted(cfg_);
  ASSERT_TRUE(WaitUntil([&] { return log_.Count("error") == 1; }));
  // One start makes two attempts and logs a single error for both, so the second EnsureStarted
  // brings the total to 4.
  EXPECT_EQ(launches.load(), 2);
  const auto err = log_.Named("error")[0];
  EXPECT_EQ(err.Get("stage"), "whisperd_spawn");
  EXPECT_NE(err.Get("message")->find("whisper-server"), std::string::npos) << err.line;
  // A start asked for while another is under way launches nothing, so the second call has to wait
  // until this one is over.
  EXPECT_TRUE(WaitUntil([&] { return !m.State().starting; }));
  m.EnsureStarted(cfg_);
  EXPECT_TRUE(WaitUntil([&] { return launches.load() == 4; }));
}

// A server that crashes in the middle of a clip: the user still gets a transcript, from the real
// whisper-cli, and the crash is counted.
TEST_F(FakeEngine, CrashMidClipStillGivesATranscriptThroughTheFallback) {
  const std::string cli = testing::Env("MURMEL_WHISPER_CLI");
  const std::string model = testing::Env("MURMEL_TEST_MODEL");
  if (cli.empty() || model.empty()) GTEST_SKIP() << "MURMEL_WHISPER_CLI / MURMEL_TEST_MODEL unset";
  ::unlink((dir_ / "whisper-cli").c_str());
  ASSERT_EQ(::symlink(cli.c_str(), (dir_ / "whisper-cli").c_str()), 0);
  Script("crash\n");
  TempDir data;
  const std::string old_data = testing::Env("XDG_DATA_HOME");
  // Sends the saved config to a temporary folder, so the test does not touch the user's own.
  SetEnv("XDG_DATA_HOME", data.path());
  cfg_.ModelPath = model;
  cfg_.Hotkey = config::kDefaultHotkey;
  cfg_.HotkeyMode = config::kDefaultHotkeyMode;
  cfg_.SilenceThresholdDB = -50;
  cfg_.UIScale = 1;
  // Save returns an error value, so false means it worked. FromRecordingContext is given no
  // config, which is why the settings have to be on disk first.
  ASSERT_FALSE(config::Save(cfg_));

  Manager m(&log_, opts_);
  transcribe::SetServer(&m);
  m.EnsureStarted(cfg_);
  ASSERT_TRUE(WaitReady(m));
  audio::Clip clip;
  clip.WAV = ToneWAV(2.0);
  clip.Duration = 2s;
  clip.PeakDB = -12;
  auto out = transcribe::FromRecordingContext(Context::Background(), clip, clip.PeakDB);
  // The server pointer refers to a local Manager, so it is cleared, and the variable put back,
  // before the checks below can leave the test.
  transcribe::SetServer(nullptr);
  SetEnv("XDG_DATA_HOME", old_data);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(out->Status, "transcribed");
  EXPECT_EQ(out->Text, "murmel test model");
  // The clip went to the server once and was not sent again after the crash; the transcript came
  // from the command line program.
  EXPECT_EQ(Requests().size(), 1u);
  EXPECT_EQ(log_.Named("whisperd_fallback").at(0).Get("failures"), "1");
}

// The real whisper-server: spawned with the exact command line, ready once its model has
// loaded, answering /inference; it lives on after the thread that started it has ended.
TEST(RealServer, TranscribesThroughTheWarmServer) {
  const std::string cli = testing::Env("MURMEL_WHISPER_CLI");
  const std::string model = testing::Env("MURMEL_TEST_MODEL");
  if (cli.empty() || model.empty()) GTEST_SKIP() << "MURMEL_WHISPER_CLI / MURMEL_TEST_MODEL unset";
  logfile::Memory log;
  // Built with the default options, since real timings are wanted here.
  Manager m(&log);
  config::Config cfg;
  cfg.WhisperPath = cli;
  cfg.ModelPath = model;
  cfg.Language = "en";
  cfg.WhisperIdleUnloadSec = 45;
  m.EnsureStarted(cfg);
  ASSERT_TRUE(WaitUntil([&] { return m.State().ready; }, 30s)) << log.Dump();
  // Two clips through one process: the single spawn checked below shows that the second clip
  // reused the loaded model.
  for (int i = 0; i < 2; ++i) {
    auto text = m.TranscribeWAV(Context::Background(), cfg, ToneWAV(1.5));
    ASSERT_TRUE(text.ok()) << log.Dump();
    // The manager hands back the server's raw body, so it is cleaned before the comparison.
    EXPECT_EQ(transcribe::Clean(*text), "murmel test model") << *text;
  }
  EXPECT_EQ(log.Count("whisperd_spawn"), 1u);
  EXPECT_EQ(log.Count("error"), 0u) << log.Dump();
  const int pid = m.State().pid;
  m.Shutdown();
  EXPECT_TRUE(WaitUntil([&] { return !Alive(pid); }));
}

}  // namespace
}  // namespace murmel::whisperd
