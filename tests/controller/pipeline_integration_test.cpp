// One dictation through the real parts, wired the way the application wires them: a virtual
// microphone (private PulseAudio server fed from a speech WAV) → the real ffmpeg capture → the
// real engine (a resident whisper-server with the test model, else whisper-cli) → the history in
// a real SQLite file in a temporary data folder → the real clipboard under Xvfb → a notification
// to a fake notification daemon on a private D-Bus. The transcripts of the test model mean
// nothing; the test asserts on what the parts exchanged, never on the words.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/desktop.h"
#include "audio/audio.h"
#include "base/text.h"
#include "base/try.h"
#include "clip/clip.h"
#include "config/config.h"
#include "controller/controller.h"
#include "logfile/testing.h"
#include "notify/fake_notifications.h"
#include "notify/notify.h"
#include "store/store.h"
#include "support/child.h"
#include "support/dbus_session.h"
#include "support/pulse.h"
#include "support/xvfb.h"
#include "transcribe/transcribe.h"
#include "whisperd/whisperd.h"

// GLib, GDBus and GTK synchronise their threads (the GTK loop serving the clipboard, the fake
// notification daemon's loop, GDBus workers) with futexes and atomics of their own that the
// sanitizer cannot see, the libraries not being instrumented.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libglib-2.0.so.0\nrace:libglib-2.0.so.0\n"
         "called_from_lib:libgio-2.0.so.0\nrace:libgio-2.0.so.0\n"
         "called_from_lib:libgobject-2.0.so.0\nrace:libgobject-2.0.so.0\n"
         "mutex:libglib-2.0.so.0\nrace:libfontconfig.so.1\ncalled_from_lib:libfontconfig.so.1\n"
         "mutex:libfontconfig.so.1\nrace:libgtk-3.so.0\nrace:libgdk-3.so.0\n"
         "race:libpango-1.0.so.0\nmutex:libgtk-3.so.0\nmutex:libgdk-3.so.0\n"
         "mutex:libpangoft2-1.0.so.0\n";
}

namespace murmel::controller {
namespace {

using namespace std::chrono_literals;
using murmel::testing::Env;
using murmel::testing::PulseServer;
using murmel::testing::ReadFile;
using murmel::testing::RunTool;
using murmel::testing::TempDir;
using murmel::testing::WriteFile;
using notify::testing::FakeNotifications;

// Everything the controller reported, in arrival order, and the clip capture handed over.
struct Trace {
  std::mutex mu;
  std::vector<std::string> events;  // state words, "level", "result", "error:<text>"
  int levels = 0;
  std::vector<Result> results;
  std::string clip_wav;
  int64_t clip_ms = -1;

  void Add(const std::string& e) {
    std::lock_guard l(mu);
    if (e == "level") levels++;
    events.push_back(e);
  }
  // The events after the level readings that came before "started" (counted in `early`), with
  // each run of level readings shown once.
  std::vector<std::string> Collapsed(int* early) {
    std::lock_guard l(mu);
    std::vector<std::string> out;
    *early = 0;
    for (const auto& e : events) {
      if (e == "level" && out.empty()) {
        ++*early;
        continue;
      }
      if (e == "level" && out.back() == "level") continue;
      out.push_back(e);
    }
    return out;
  }
};

// The collaborators wired as the application shell wires them; capture's Stop is observed so
// the test knows the clip's length and bytes.
Deps Wire(store::Store* st, logfile::Logger* log, Notifier* toasts, whisperd::Manager* wd,
          Trace* trace) {
  Deps d;
  d.load_config = [] { return config::Load(); };
  d.save_config = [](const config::Config& c) { return config::Save(c); };
  d.capture_start = [](const std::string& dev, audio::LevelFunc level, audio::CapFunc cap,
                       audio::StallFunc stalled) {
    return audio::Start(dev, std::move(level), std::move(cap), std::move(stalled));
  };
  d.capture_stop = [trace]() -> murmel::Result<audio::Clip> {
    auto clip = audio::Stop();
    if (clip.ok()) {
      std::lock_guard l(trace->mu);
      trace->clip_wav = clip->WAV;
      trace->clip_ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(clip->Duration).count();
    }
    return clip;
  };
  d.capture_cancel = [] { return audio::Cancel(); };
  d.devices = [] { return audio::Devices(); };
  d.save_clip = [](const audio::Clip& c) { return c.Save(); };
  d.transcribe = [](const Context& ctx, const audio::Clip& clip,
                    const config::Config& cfg) -> murmel::Result<Transcription> {
    auto out = TRY(transcribe::FromRecording(ctx, clip, clip.PeakDB, cfg));
    return Transcription{out.Status, out.Text, out.Duration};
  };
  d.server_warm = [wd](const config::Config& c) { wd->EnsureStarted(c); };
  d.server_shutdown = [wd] { wd->Shutdown(); };
  d.clipboard_write = [](const std::string& text) { return clip::Write(text); };
  d.store = st;
  d.log = log;
  d.notifier = toasts;
  d.cb.State = [trace](const std::string& word) { trace->Add(word); };
  d.cb.Level = [trace](double) { trace->Add("level"); };
  d.cb.Result = [trace](const Result& r) {
    trace->Add("result");
    std::lock_guard l(trace->mu);
    trace->results.push_back(r);
  };
  d.cb.Error = [trace](const std::string& text) { trace->Add("error:" + text); };
  return d;
}

class Pipeline : public ::testing::Test {
 protected:
  // Process-wide peers. The environment (data folder, bus, display, the stand-in server's
  // folder) is set here, before any thread of ours runs.
  static void SetUpTestSuite() {
    root_ = new TempDir();
    setenv("XDG_DATA_HOME", (*root_ / "data").c_str(), 1);
    setenv("HOME", (*root_ / "home").c_str(), 1);
    std::filesystem::create_directories(*root_ / "fake-server");
    setenv("FAKE_WHISPER_DIR", (*root_ / "fake-server").c_str(), 1);
    // No accessibility bridge: the private bus has no AT-SPI service (GTK would warn and keep
    // what it allocated for it).
    setenv("NO_AT_BRIDGE", "1", 1);
    bus_ = new testing::DBusSession();
    xvfb_ = new testing::Xvfb();
    if (!bus_->ok() || !xvfb_->ok()) return;
    auto loop = clip::GtkLoop::Start();
    ASSERT_TRUE(loop.ok()) << loop.error().message();
    loop_ = std::move(*loop).release();
  }
  static void TearDownTestSuite() {
    delete loop_;  // GTK lets go of the display before the server goes
    loop_ = nullptr;
    delete xvfb_;
    xvfb_ = nullptr;
    delete bus_;
    bus_ = nullptr;
    delete root_;
    root_ = nullptr;
  }

  void SetUp() override {
    cli_ = Env("MURMEL_WHISPER_CLI");
    server_ = Env("MURMEL_WHISPER_SERVER");
    model_ = Env("MURMEL_TEST_MODEL");
    const std::string jfk = Env("MURMEL_JFK_MP3");
    if (cli_.empty() || server_.empty() || model_.empty() || jfk.empty()) {
      GTEST_SKIP() << "engine not set up (eval \"$(scripts/engine env)\")";
    }
    ASSERT_TRUE(loop_) << "no display or no session bus";

    // A fresh history for each test.
    data_ = *root_ / "data/murmel";
    for (const char* f : {"murmel.db", "murmel.db-wal", "murmel.db-shm"}) {
      std::filesystem::remove(data_ + "/" + f);
    }

    // 2.5 s of real speech as the microphone's input.
    const std::string wav = dir_ / "speech.wav";
    auto conv =
        RunTool({"ffmpeg", "-nostdin", "-v", "error", "-i", jfk, "-t", "2.5", "-ar", "16000", "-ac",
                 "1", "-c:a", "pcm_s16le", "-map_metadata", "-1", "-bitexact", "-y", wav},
                30000);
    ASSERT_EQ(conv.status, 0) << "ffmpeg could not make the microphone WAV";
    wav_ms_ = static_cast<int64_t>(testing::ReadWavPCM(wav).data.size()) * 1000 / 32000;
    PulseServer::Options o;
    o.source_wav = wav;
    pulse_ = std::make_unique<PulseServer>(o);
    ASSERT_TRUE(pulse_->ok());
  }

  void SaveConfig(const std::string& whisper_path, const std::string& mic = "") {
    config::Config c = config::Defaults();
    c.WhisperPath = whisper_path;
    c.ModelPath = model_;
    c.MicDevice = mic;
    c.Language = "en";
    c.AutoPaste = false;
    c.KeepAudio = false;
    ASSERT_FALSE(config::Save(c));
  }

  // One dictation: start, let the whole WAV reach the microphone, stop. Returns what
  // StopRecording returned; the controller is shut down afterwards.
  std::pair<Result, murmel::Error> Dictate(store::Store* st, whisperd::Manager* wd) {
    // The app's own toast poster on top of the notification module.
    std::unique_ptr<Notifier> toasts = app::MakeNotifier();
    Controller c(Wire(st, &log_, toasts.get(), wd, &trace_));
    before_ = FormatRFC3339(std::chrono::system_clock::now());
    const auto started = std::chrono::steady_clock::now();
    if (murmel::Error err = c.StartRecording()) {
      ADD_FAILURE() << "start: " << err.message();
      c.Shutdown();
      return {Result{}, err};
    }
    EXPECT_EQ(c.State(), "recording");
    EXPECT_TRUE(pulse_->WaitSourceFed(30s)) << "the microphone WAV was not fed";
    std::this_thread::sleep_for(300ms);  // what the sound server still buffers reaches ffmpeg
    auto out = c.StopRecording();
    recorded_ms_ = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - started)
                       .count();
    EXPECT_EQ(c.State(), "idle");
    c.Shutdown();
    return out;
  }

  // One dictation with the resident server manager in place, checked as delivered to a
  // notification daemon on the private bus; the history is closed afterwards.
  void DictateThroughServer() {
    FakeNotifications daemon(bus_->address(), {});
    ASSERT_TRUE(daemon.ok());
    auto st = store::Store::Init();
    ASSERT_TRUE(st.ok()) << st.error().message();
    {
      whisperd::Manager wd(&log_);
      transcribe::SetServer(&wd);
      auto [r, err] = Dictate(st->get(), &wd);
      transcribe::SetServer(nullptr);
      ASSERT_FALSE(err) << err.message() << "\n" << log_.Dump();
      ExpectDelivered(r, **st, daemon);
    }
    EXPECT_FALSE((*st)->Close());
  }

  // The checks every successful dictation must pass: result, history row, clipboard,
  // notification, callback order and the event log.
  void ExpectDelivered(const Result& r, store::Store& st, FakeNotifications& daemon) {
    EXPECT_EQ(r.Status, "transcribed");
    EXPECT_FALSE(r.Text.empty());
    EXPECT_EQ(r.Error, "");
    EXPECT_TRUE(r.Meta.ClipboardCopied);
    EXPECT_EQ(r.Meta.AudioPath, "");

    // The clip: at least the WAV that was fed, at most the time the microphone was open.
    EXPECT_GE(trace_.clip_ms, wav_ms_);
    EXPECT_LE(trace_.clip_ms, recorded_ms_);
    EXPECT_EQ(r.Meta.DurationMS, trace_.clip_ms);

    // Callbacks: the word "started", the live levels, then the pipeline's words, the result and
    // "idle"; nothing else. The capture's reader may hand over the readings of its first blocks
    // while the start step is still announcing the recording; the controller holds those back,
    // so no level precedes "started".
    int early = 0;
    EXPECT_EQ(trace_.Collapsed(&early),
              (std::vector<std::string>{"started", "level", "stopped", "transcribing", "result",
                                        "idle"}));
    EXPECT_EQ(early, 0) << "level readings before \"started\"";
    ASSERT_EQ(trace_.results.size(), 1u);
    EXPECT_EQ(trace_.results[0], r);
    // One level reading per 50 ms of audio.
    EXPECT_NEAR(trace_.levels, static_cast<double>(trace_.clip_ms) / 50, 3);

    // The history row.
    auto rows = st.List("", 10);
    ASSERT_TRUE(rows.ok()) << rows.error().message();
    ASSERT_EQ(rows->size(), 1u);
    const store::Transcript& row = (*rows)[0];
    EXPECT_EQ(row.Text, r.Text);
    EXPECT_TRUE(std::regex_match(row.CreatedAt, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
        << row.CreatedAt;
    EXPECT_GE(row.CreatedAt, before_);
    EXPECT_LE(row.CreatedAt, FormatRFC3339(std::chrono::system_clock::now()));
    EXPECT_EQ(row.Words, static_cast<int64_t>(SplitFields(r.Text).size()));
    EXPECT_GT(row.Words, 0);
    EXPECT_EQ(row.DurationMS, trace_.clip_ms);
    EXPECT_FALSE(row.AudioPath.has_value());
    // No audio kept (whisper-cli's temporary clip, if any, is gone again).
    if (std::filesystem::exists(data_ + "/recordings")) {
      EXPECT_TRUE(std::filesystem::is_empty(data_ + "/recordings"));
    }

    // Another program reads the transcript from the clipboard.
    auto xclip = RunTool({"xclip", "-o", "-selection", "clipboard"}, 5000);
    EXPECT_EQ(xclip.status, 0);
    EXPECT_EQ(xclip.out, r.Text);

    // The notification daemon got the success notification, and only that.
    ASSERT_TRUE(daemon.WaitFor(1, 5s));
    auto got = daemon.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].app_name, "murmel");
    EXPECT_EQ(got[0].summary, notify::kTitleCopied);
    EXPECT_EQ(got[0].body, notify::EscapeMarkup(notify::Preview(r.Text)));

    // The event log tells the same story.
    EXPECT_EQ(log_.Count("record_start"), 1u) << log_.Dump();
    auto stop = log_.Named("record_stop");
    ASSERT_EQ(stop.size(), 1u);
    EXPECT_EQ(stop[0].Get("duration_ms"), std::to_string(trace_.clip_ms));
    auto cmd = log_.Named("transcribe_command");
    ASSERT_EQ(cmd.size(), 1u);
    EXPECT_EQ(cmd[0].Get("flag"), "--language en");
    auto res = log_.Named("pipeline_result");
    ASSERT_EQ(res.size(), 1u);
    EXPECT_EQ(res[0].Get("status"), "transcribed");
    EXPECT_EQ(res[0].Get("history_id"), std::to_string(row.ID));
    EXPECT_EQ(res[0].Get("clipboard"), "true");
    auto toast = log_.Named("toast_posted");
    ASSERT_EQ(toast.size(), 1u);
    EXPECT_EQ(toast[0].Get("kind"), "transcribed");
    for (const auto& e : log_.Named("error")) {
      // The only error allowed is the stand-in server's crash, checked by its test.
      EXPECT_EQ(e.Get("stage"), "whisperd_exit") << log_.Dump();
    }
  }

  static TempDir* root_;
  static testing::DBusSession* bus_;
  static testing::Xvfb* xvfb_;
  static clip::GtkLoop* loop_;

  TempDir dir_;
  std::string cli_, server_, model_, data_;
  std::string before_;  // the time the dictation began, as RFC 3339
  int64_t wav_ms_ = 0;
  int64_t recorded_ms_ = 0;
  std::unique_ptr<PulseServer> pulse_;
  logfile::Memory log_;
  Trace trace_;
};
TempDir* Pipeline::root_ = nullptr;
testing::DBusSession* Pipeline::bus_ = nullptr;
testing::Xvfb* Pipeline::xvfb_ = nullptr;
clip::GtkLoop* Pipeline::loop_ = nullptr;

// The shell's normal path: the resident server, warmed up when the recording starts, transcribes
// the clip.
TEST_F(Pipeline, DictationReachesHistoryClipboardAndNotification) {
  SaveConfig(cli_);
  ASSERT_NO_FATAL_FAILURE(DictateThroughServer());
  // The resident server took the clip: it was ready, and nothing fell back to whisper-cli.
  EXPECT_EQ(log_.Count("whisperd_ready"), 1u) << log_.Dump();
  EXPECT_EQ(log_.Count("whisperd_fallback"), 0u) << log_.Dump();
}

// The resident server dies in the middle of the clip's request: the user still gets the
// transcript, through whisper-cli. The microphone is named in the settings this time, as the
// user picks it from the device list.
TEST_F(Pipeline, ServerCrashMidClipFallsBackToWhisperCli) {
  // An engine folder whose whisper-server is a stand-in that crashes on its first request;
  // whisper-cli beside it is the real one.
  std::filesystem::create_directories(dir_ / "engine");
  ASSERT_EQ(::symlink(cli_.c_str(), (dir_ / "engine/whisper-cli").c_str()), 0);
  ASSERT_EQ(::symlink(FAKE_WHISPER_SERVER, (dir_ / "engine/whisper-server").c_str()), 0);
  const std::string fake_dir = *root_ / "fake-server";
  WriteFile(fake_dir + "/script", "crash\n");
  std::filesystem::remove(fake_dir + "/requests");
  auto mics = audio::Devices();
  ASSERT_TRUE(mics.ok()) << mics.error().message();
  ASSERT_EQ(mics->size(), 1u);
  SaveConfig(dir_ / "engine/whisper-cli", (*mics)[0]);

  ASSERT_NO_FATAL_FAILURE(DictateThroughServer());
  // The clip went to the server first, unchanged...
  const std::string requests = ReadFile(fake_dir + "/requests");
  EXPECT_EQ(std::count(requests.begin(), requests.end(), '\n'), 1) << requests;
  EXPECT_EQ(ReadFile(fake_dir + "/last.wav"), trace_.clip_wav);
  // ...the server's failure was noted and the clip fell back to whisper-cli.
  auto fallback = log_.Named("whisperd_fallback");
  ASSERT_EQ(fallback.size(), 1u) << log_.Dump();
  EXPECT_EQ(fallback[0].Get("failures"), "1");
}

}  // namespace
}  // namespace murmel::controller
