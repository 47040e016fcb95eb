/*
 * Drives the dictation controller from start to shutdown against fakes and checks what it returns,
 * announces, logs and stores. Harness fills a Deps with closures over its own members, so a test
 * steers a dictation by setting those members and reads the outcome from the recorder, the
 * notifier, the log, the clipboard list and the store. Level readings, the cap and a stall are
 * played by calling the functions that the controller handed to capture_start. Signals hold a call
 * at a chosen point while another thread acts on the controller. Work on the controller's own
 * threads is checked after c.reset(), which waits for those threads. The last tests cover the
 * settings checks and model names, which need no controller.
 */
#include <algorithm>
#include <future>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "controller/controller.h"
#include "controller/fakes.h"
#include "support/locale.h"

namespace murmel::controller {
namespace {

using namespace std::chrono_literals;
using testing::FakeCapture;
using testing::FakeNotifier;
using testing::Recorder;
using V = std::vector<std::string>;

// The one error that the harness treats as a refusal to paste into the program's own window. It is
// compared with Is, so a wrapped copy still matches.
const murmel::Error kSelf = murmel::Error::New("foreground window belongs to murmel");

// A controller wired to fakes, a real history database in a temporary folder and a recording
// log.
struct Harness {
  murmel::testing::TempDir dir;
  FakeCapture capture;
  FakeNotifier notifier;
  Recorder rec;
  logfile::Memory log;
  // Owned here; the controller gets the bare pointer, so the store has to outlive it.
  std::unique_ptr<store::Store> store;

  // Guards the settings, the transcription outcome, the clipboard and the error fields below,
  // because the closures may read them on other threads. Tests write them without the lock while
  // no dictation is running.
  std::mutex mu;
  config::Config cfg;
  murmel::Error config_err;
  murmel::Result<Transcription> transcription =
      Transcription{"transcribed", "hello there world", 1500ms};
  bool transcribe_blocks = false;  // waits for the context to end
  Signal transcribing;             // fired when transcription begins
  murmel::Error clipboard_err;
  std::vector<std::string> clipboard;
  murmel::Error paste_err;
  // Atomic because pasting runs on a thread of the controller, not on the one that called
  // StopRecording.
  std::atomic<int> pastes{0};
  Signal pasted;
  std::atomic<int> server_warm{0}, server_shutdown{0};
  // Tells the test that a start has reached its settings load and is now held there.
  Signal config_gate_entered;
  Signal config_gate;  // when set_gate, the start's settings load waits for this
  std::atomic<bool> gate_start{false};

  // Declared last so that it is destroyed first: its closures hold this harness, and its Deps
  // point at the store, log and notifier, which must still exist while its threads finish.
  std::unique_ptr<Controller> c;

  // The tweak sees a fully filled Deps just before the controller is built, so a test can replace
  // a closure or copy it and wrap it. Anything a tweak captures by reference has to outlive the
  // harness, which is why tests declare such variables first.
  explicit Harness(std::function<void(Deps&)> tweak = nullptr) {
    cfg.Hotkey = "ctrl+alt+space";
    cfg.HotkeyMode = "toggle";
    cfg.Language = "en";
    cfg.SilenceThresholdDB = -50;
    cfg.UIScale = 1;
    cfg.WhisperIdleUnloadSec = 45;
    store::Options so;
    so.dir = dir.path();
    auto s = store::Store::Init(so);
    EXPECT_TRUE(s) << s.error().message();
    if (s) store = std::move(*s);

    Deps d;
    d.load_config = [this]() -> murmel::Result<config::Config> {
      // The exchange disarms the gate, so one armed start waits and later loads pass. The wait
      // comes before mu is taken, which leaves the other closures free to run meanwhile.
      if (gate_start.exchange(false)) {
        config_gate_entered.Fire();
        config_gate.Wait();
      }
      std::lock_guard lock(mu);
      if (config_err) return config_err;
      return cfg;
    };
    d.save_config = [](const config::Config&) { return murmel::Error(); };
    d.capture_start = [this](const std::string& dev, audio::LevelFunc l, audio::CapFunc c,
                             audio::StallFunc s) {
      return capture.Start(dev, std::move(l), std::move(c), std::move(s));
    };
    d.capture_stop = [this] { return capture.Stop(); };
    d.capture_cancel = [this] { return capture.Cancel(); };
    d.devices = [] { return murmel::Result<std::vector<std::string>>(V{"Mic"}); };
    d.save_clip = [this](const audio::Clip& clip) -> murmel::Result<std::string> {
      std::string path = dir / "kept.wav";
      murmel::testing::WriteFile(path, clip.WAV);
      return path;
    };
    d.transcribe = [this](const Context& ctx, const audio::Clip&,
                          const config::Config&) -> murmel::Result<Transcription> {
      // Fires before anything can block, so a test waiting on it knows that the pipeline has got
      // as far as transcription.
      transcribing.Fire();
      bool blocks;
      {
        // The lock covers just this read. Held across the wait below, it would stop every other
        // closure that needs mu for up to 10 seconds.
        std::lock_guard lock(mu);
        blocks = transcribe_blocks;
      }
      if (blocks) {
        // Ends early when the controller cancels the context. The context's error goes back
        // wrapped, as a failing tool would report it, so the controller has to recognise a
        // cancellation through the wrapping.
        ctx.Wait(10s);
        return murmel::Error::Wrap("whisper-cli", ctx.Err());
      }
      std::lock_guard lock(mu);
      return transcription;
    };
    d.server_warm = [this](const config::Config&) { server_warm++; };
    d.server_shutdown = [this] { server_shutdown++; };
    d.clipboard_write = [this](const std::string& t) {
      std::lock_guard lock(mu);
      if (clipboard_err) return clipboard_err;
      clipboard.push_back(t);
      return murmel::Error();
    };
    d.paste = [this] {
      pastes++;
      // Fires before the outcome is returned, so a test woken by it cannot yet count on the
      // auto_paste log line. It must also destroy the controller, which waits for the paste
      // thread.
      pasted.Fire();
      std::lock_guard lock(mu);
      return paste_err;
    };
    d.is_self_refusal = [](const murmel::Error& e) { return Is(e, kSelf); };
    d.store = store.get();
    d.log = &log;
    d.notifier = &notifier;
    d.cb = rec.Make();
    d.shutdown_wait = 5000ms;
    // Has to come before the move on the next line, after which d no longer holds the closures.
    if (tweak) tweak(d);
    c = std::make_unique<Controller>(std::move(d));
  }

  // Lists up to 100 rows. A failed listing marks the test as failed and gives an empty list, so
  // the caller can go on.
  std::vector<store::Transcript> Rows() {
    auto rows = store->List("", 100);
    EXPECT_TRUE(rows) << rows.error().message();
    return rows ? *rows : std::vector<store::Transcript>{};
  }
};

// ---- transitions ----

enum class Op { kStart, kStop, kCancel, kToggle };

// Brings a controller into a state: idle, recording, transcribing (a pipeline blocked in
// transcription on another thread) or closed.
std::thread Enter(Harness& h, const std::string& state) {
  // "idle" matches no branch, since a new controller is already idle.
  if (state == "recording") {
    EXPECT_FALSE(h.c->StartRecording());
  } else if (state == "transcribing") {
    EXPECT_FALSE(h.c->StartRecording());
    {
      // Set under the lock before the stop is issued, so the transcription that follows is sure to
      // see it.
      std::lock_guard lock(h.mu);
      h.transcribe_blocks = true;
    }
    // An earlier dictation on the same harness may have fired the signal already, as in the toggle
    // test. A fresh one makes the wait below answer for this pipeline.
    h.transcribing = Signal();  // no pipeline thread runs yet
    // StopRecording runs the pipeline before it returns, so it needs a thread of its own while the
    // transcription blocks.
    std::thread t([&h] { (void)h.c->StopRecording(); });
    EXPECT_TRUE(h.transcribing.Wait(5s));
    // The caller must join this thread, and should call Shutdown first: that cancels the context
    // and lets the blocked stop return.
    return t;
  } else if (state == "closed") {
    h.c->Shutdown();
  }
  // An empty thread for the states without background work; it is not joinable, so callers that
  // may get one check before joining.
  return {};
}

// Tries operations that a state does not allow and compares the state, the observer's sequence and
// the log with what they were before the call.
TEST(Controller, RefusalsChangeNothingAndReportNothing) {
  struct Case {
    std::string state;
    Op op;
    std::string err;
  } cases[] = {
      {"idle", Op::kStop, "cannot stop while idle"},
      {"idle", Op::kCancel, "cannot cancel while idle"},
      {"recording", Op::kStart, "cannot start while recording"},
      {"transcribing", Op::kStart, "cannot start while transcribing"},
      {"transcribing", Op::kStop, "cannot stop while transcribing"},
      {"transcribing", Op::kCancel, "cannot cancel while transcribing"},
      {"closed", Op::kStart, "controller is closed"},
      {"closed", Op::kStop, "controller is closed"},
      {"closed", Op::kCancel, "controller is closed"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.state + " / " + tc.err);
    Harness h;
    std::thread bg = Enter(h, tc.state);
    // Taken after Enter, because reaching the state already produces callbacks and log lines of
    // its own.
    auto before_seq = h.rec.Seq();
    auto before_log = h.log.Events().size();
    murmel::Error err;
    Result res;
    switch (tc.op) {
      case Op::kStart: err = h.c->StartRecording(); break;
      // StopRecording returns a pair, and a refused stop must leave its result half at the default
      // value.
      case Op::kStop: std::tie(res, err) = h.c->StopRecording(); break;
      case Op::kCancel: err = h.c->CancelRecording(); break;
      case Op::kToggle: break;
    }
    EXPECT_EQ(err.message(), tc.err);
    EXPECT_EQ(res, Result{});
    EXPECT_EQ(h.c->State(), tc.state);
    EXPECT_EQ(h.rec.Seq(), before_seq);
    EXPECT_EQ(h.log.Events().size(), before_log) << h.log.Dump();
    // Callers can tell a closed controller by the error's identity, not just by its text.
    if (tc.state == "closed") {
      EXPECT_TRUE(Is(err, ErrClosed()));
    }
    // Shutdown before join: in the transcribing cases the background stop returns once its context
    // is cancelled, and joining first would sit out the fake's 10 second wait. For the closed
    // cases this is a second, harmless call.
    h.c->Shutdown();
    if (bg.joinable()) bg.join();
  }
}

// Toggle starts from idle and stops from recording. In any other state it returns no error, having
// no way to, and leaves a toggle_dropped line with the state instead.
TEST(Controller, ToggleStartsStopsAndDropsOtherwise) {
  Harness h;
  EXPECT_EQ(h.c->State(), "idle");
  EXPECT_FALSE(h.c->IsRecording());
  h.c->Toggle();
  EXPECT_TRUE(h.c->IsRecording());
  // Starting a recording already warms the server, before there is anything to transcribe.
  EXPECT_EQ(h.server_warm.load(), 1);
  h.c->Toggle();
  EXPECT_EQ(h.c->State(), "idle");
  // The test sends no reading itself; the one "level" is what the fake capture gives while it
  // starts.
  EXPECT_EQ(h.rec.Seq(), (V{"state:started", "level", "state:stopped", "state:transcribing",
                            "result:transcribed", "state:idle"}));

  std::thread bg = Enter(h, "transcribing");
  h.c->Toggle();
  auto dropped = h.log.Named("toggle_dropped");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].Get("state"), "transcribing");
  // Ends the blocked pipeline so that the thread can be joined, and also brings about the closed
  // state for the next toggle.
  h.c->Shutdown();
  bg.join();
  h.c->Toggle();
  dropped = h.log.Named("toggle_dropped");
  ASSERT_EQ(dropped.size(), 2u);
  EXPECT_EQ(dropped[1].Get("state"), "closed");
}

// ---- a whole dictation ----

TEST(Controller, SuccessfulDictationStoresCopiesAnnouncesAndReportsInOrder) {
  Harness h;
  ASSERT_FALSE(h.c->StartRecording());
  // The reading the capture gave while starting was held until "started"; later ones pass
  // straight through.
  h.capture.level(-12.5);
  h.capture.level(-14.0);
  auto [res, err] = h.c->StopRecording();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(res.Status, "transcribed");
  EXPECT_EQ(res.Text, "hello there world");
  EXPECT_EQ(res.Meta.DurationMS, 1500);
  EXPECT_TRUE(res.Meta.ClipboardCopied);
  EXPECT_EQ(res.Meta.AudioPath, "");
  // Three levels: the held reading, released after "started", then -12.5 and -14.0. The result
  // comes before "idle", so an observer that sees "idle" already has the text.
  EXPECT_EQ(h.rec.Seq(), (V{"state:started", "level", "level", "level", "state:stopped",
                            "state:transcribing", "result:transcribed", "state:idle"}));
  EXPECT_EQ(h.clipboard, V{"hello there world"});
  auto rows = h.Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Text, "hello there world");
  // Counted from the text: "hello", "there" and "world".
  EXPECT_EQ(rows[0].Words, 3);
  EXPECT_EQ(rows[0].DurationMS, 1500);
  // A UTC time to the second in the form yyyy-mm-ddThh:mm:ssZ has 10 + 1 + 8 + 1 = 20 characters,
  // with Z as the last.
  EXPECT_EQ(rows[0].CreatedAt.size(), 20u);
  EXPECT_EQ(rows[0].CreatedAt.back(), 'Z');
  // With audio not kept, the row holds no path at all rather than an empty one.
  EXPECT_FALSE(rows[0].AudioPath);
  EXPECT_EQ(h.notifier.Posted(), V{"success:hello there world:copied"});
  V names;
  for (auto& e : h.log.Events()) names.push_back(e.name);
  // The log order is part of the check: the pipeline's result is written before the toast is
  // posted.
  EXPECT_EQ(names, (V{"record_start", "record_stop", "transcribe_command", "pipeline_result",
                      "toast_posted"}));
  EXPECT_EQ(h.log.Named("record_stop")[0].Get("duration_ms"), "1500");
  EXPECT_EQ(h.log.Named("transcribe_command")[0].Get("flag"), "--language en");
  auto pr = h.log.Named("pipeline_result")[0];
  // Compares the whole line, so the order of the fields counts too, and ties history_id to the row
  // that was really inserted.
  EXPECT_EQ(pr.line, "event=pipeline_result status=transcribed history_id=" +
                         std::to_string(rows[0].ID) + " clipboard=true");
  EXPECT_EQ(h.pastes.load(), 0);  // auto-paste is off
  // An empty audio path is left out of the JSON rather than written as an empty string. Comparing
  // the dumped text also fixes the order of the keys.
  EXPECT_EQ(
      ToJSON(res).dump(),
      R"({"status":"transcribed","text":"hello there world","meta":{"durationMs":1500,"clipboardCopied":true}})");
}

// Silence is a success, not an error: the duration is still reported, while the clipboard and the
// history stay as they were and the toast says so.
TEST(Controller, NoSpeechLeavesClipboardAndHistoryAlone) {
  Harness h;
  h.transcription = Transcription{"no_speech", "", 2400ms};
  ASSERT_FALSE(h.c->StartRecording());
  auto [res, err] = h.c->StopRecording();
  ASSERT_FALSE(err);
  EXPECT_EQ(res.Status, "no_speech");
  EXPECT_EQ(res.Meta.DurationMS, 2400);
  EXPECT_TRUE(h.clipboard.empty());
  EXPECT_TRUE(h.Rows().empty());
  EXPECT_EQ(h.notifier.Posted(), V{"no_speech"});
  EXPECT_EQ(h.rec.States(), (V{"started", "stopped", "transcribing", "idle"}));
  EXPECT_EQ(h.log.Named("toast_posted")[0].Get("kind"), "no_speech");
}

TEST(Controller, KeepAudioAndAutoPaste) {
  Harness h;
  h.cfg.KeepAudio = true;
  h.cfg.AutoPaste = true;
  ASSERT_FALSE(h.c->StartRecording());
  auto [res, err] = h.c->StopRecording();
  ASSERT_FALSE(err);
  // The path from save_clip has to turn up in three places: the returned result, the history row
  // and the JSON.
  EXPECT_EQ(res.Meta.AudioPath, h.dir / "kept.wav");
  EXPECT_EQ(h.Rows()[0].AudioPath, h.dir / "kept.wav");
  EXPECT_EQ(ToJSON(res)["meta"]["audioPath"], h.dir / "kept.wav");
  // The paste may still be under way when StopRecording returns.
  ASSERT_TRUE(h.pasted.Wait(5s));
  h.c.reset();  // waits for the paste thread
  auto ap = h.log.Named("auto_paste");
  ASSERT_EQ(ap.size(), 1u);
  EXPECT_EQ(ap[0].line, "event=auto_paste sent=true err=<nil>");
}

// ---- faults ----

TEST(Controller, FaultsAreReportedThroughTheErrorOutcome) {
  // One fault per row. A row with before_stop expects the start to succeed and the stop to fail; a
  // row without it expects StartRecording itself to fail.
  struct Case {
    std::string name;
    std::function<void(Harness&)> before_start;  // applied before StartRecording
    std::function<void(Harness&)> before_stop;   // applied before StopRecording
    // Expected in two log lines, the error and the pipeline_result.
    std::string stage;
    V states;
    // 0 when the fault comes before a clip exists, 1500 once the transcription has been reached.
    int64_t duration_ms;
    bool rows;
    // True for the failed history insert alone: the user still gets the text on the clipboard when
    // it cannot be stored.
    bool clipboard;
  } cases[] = {
      {"capture start fails",
       [](Harness& h) { h.capture.start_err = murmel::Error::New("ffmpeg: device busy"); }, nullptr,
       "record_start", V{"idle"}, 0, false, false},
      {"settings unreadable at start",
       [](Harness& h) { h.config_err = murmel::Error::New("parse config.json: bad"); }, nullptr,
       "config_load", V{"idle"}, 0, false, false},
      {"capture stop fails", nullptr,
       [](Harness& h) { h.capture.stop_err = murmel::Error::New("ffmpeg: exit 1"); }, "record_stop",
       V{"started", "stopped", "idle"}, 0, false, false},
      {"transcription fails", nullptr,
       [](Harness& h) { h.transcription = murmel::Error::New("whisper-cli: exit 3"); }, "pipeline",
       V{"started", "stopped", "transcribing", "idle"}, 1500, false, false},
      {"history insert fails", nullptr, [](Harness& h) { (void)h.store->Close(); },
       "history_insert", V{"started", "stopped", "transcribing", "idle"}, 1500, false, true},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Harness h;
    if (tc.before_start) tc.before_start(h);
    murmel::Error err = h.c->StartRecording();
    if (tc.before_stop) {
      ASSERT_FALSE(err) << err.message();
      tc.before_stop(h);
      Result res;
      std::tie(res, err) = h.c->StopRecording();
      EXPECT_EQ(res, Result{});
    }
    // Holds the error of whichever call was meant to fail, the start or the stop.
    ASSERT_TRUE(err);
    EXPECT_EQ(h.c->State(), "idle");
    EXPECT_EQ(h.rec.States(), tc.states);
    // Error, Result, then the word idle, in that order, at the end.
    auto seq = h.rec.Seq();
    // Stops the case here if the sequence is too short for the indexing from the end below.
    ASSERT_GE(seq.size(), 3u);
    EXPECT_EQ(seq[seq.size() - 3], "error:" + err.message());
    EXPECT_EQ(seq[seq.size() - 2], "result:error");
    EXPECT_EQ(seq.back(), "state:idle");
    ASSERT_EQ(h.rec.results.size(), 1u);
    EXPECT_EQ(h.rec.results[0].Error, err.message());
    EXPECT_EQ(h.rec.results[0].Meta.DurationMS, tc.duration_ms);
    EXPECT_EQ(h.notifier.Posted(), V{"error:" + err.message()});
    auto logged = h.log.Named("error");
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged[0].Get("stage"), tc.stage);
    EXPECT_EQ(h.log.Named("pipeline_result")[0].Get("stage"), tc.stage);
    // The history_insert case has closed the store, so listing its rows would itself fail.
    if (tc.stage != "history_insert") {
      EXPECT_TRUE(h.Rows().empty());
    }
    EXPECT_EQ(!h.clipboard.empty(), tc.clipboard);
    EXPECT_FALSE(h.capture.Running());
    // The controller takes the next dictation normally.
    h.capture.start_err = {};
    h.capture.stop_err = {};
    h.config_err = {};
  }
}

// Losing the clipboard does not fail the dictation: the row is stored and the toast says that
// nothing was copied. The paste is skipped, since it would insert whatever the clipboard held
// before.
TEST(Controller, ClipboardUnavailableStoresRowAndSkipsPaste) {
  Harness h;
  h.cfg.AutoPaste = true;
  h.clipboard_err = murmel::Error::New("clipboard unavailable: no display");
  ASSERT_FALSE(h.c->StartRecording());
  auto [res, err] = h.c->StopRecording();
  ASSERT_FALSE(err);
  EXPECT_FALSE(res.Meta.ClipboardCopied);
  EXPECT_EQ(h.Rows().size(), 1u);
  EXPECT_EQ(h.notifier.Posted(), V{"success:hello there world:not_copied"});
  EXPECT_EQ(h.log.Named("error")[0].Get("stage"), "clipboard");
  // Destroying the controller first means that a paste thread started by mistake would have run
  // before the count is read.
  h.c.reset();
  EXPECT_EQ(h.pastes.load(), 0);
}

TEST(Controller, PasteIntoOwnWindowIsSkipped) {
  Harness h;
  h.cfg.AutoPaste = true;
  // Wrapped on purpose, so the refusal has to be found inside another error. It is then logged as
  // skipped, not as a failed paste.
  h.paste_err = murmel::Error::Wrap("paste", kSelf);
  ASSERT_FALSE(h.c->StartRecording());
  ASSERT_FALSE(h.c->StopRecording().second);
  ASSERT_TRUE(h.pasted.Wait(5s));
  h.c.reset();
  EXPECT_EQ(h.log.Named("auto_paste")[0].line, "event=auto_paste skipped=self");
}

TEST(Controller, KeepAudioFailureKeepsTheTextAndIsToldOnce) {
  std::atomic<bool> saves{false};
  Harness h([&](Deps& d) {
    d.save_clip = [&](const audio::Clip&) -> murmel::Result<std::string> {
      if (saves) return std::string("/data/recordings/kept.wav");
      return murmel::Error::New("open recordings: read-only file system");
    };
  });
  h.cfg.KeepAudio = true;
  const std::string told =
      "error:The recording could not be saved (the text is kept): open recordings: read-only "
      "file system";
  // Two failing dictations, one that saves, then a failing one again.
  for (bool ok : {false, false, true, false}) {
    // Switches the outcome between dictations of the same controller, which has to remember
    // whether it has already told the user.
    saves = ok;
    ASSERT_FALSE(h.c->StartRecording());
    auto [res, err] = h.c->StopRecording();
    ASSERT_FALSE(err);
    EXPECT_EQ(res.Text, "hello there world");
    EXPECT_EQ(res.Meta.AudioPath, ok ? "/data/recordings/kept.wav" : "");
  }
  // Dictation 1 fails and tells; 2 fails silently, as the user already knows; 3 saves, which
  // resets the memory; 4 fails and tells again. Each still posts its success toast, hence two
  // messages among four successes.
  EXPECT_EQ(h.notifier.Posted(),
            (V{told, "success:hello there world:copied", "success:hello there world:copied",
               "success:hello there world:copied", told, "success:hello there world:copied"}));
  auto rows = h.Rows();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(h.log.Named("error")[0].Get("stage"), "keep_audio");
}

// The capture tells that the microphone delivers nothing any more: the take ends with the
// message, and what came before is transcribed and delivered as usual.
TEST(Controller, StalledMicrophoneEndsTheTakeAndKeepsWhatCameBefore) {
  Harness h;
  ASSERT_FALSE(h.c->StartRecording());
  // The function the controller passed to capture_start; calling it plays the capture's part.
  audio::StallFunc stalled = h.capture.Stalled();
  ASSERT_TRUE(stalled);
  stalled();
  h.c.reset();  // waits for the controller's own threads, the stop among them
  EXPECT_EQ(h.notifier.Posted(),
            (V{std::string("error:") + kMicStalledText, "success:hello there world:copied"}));
  EXPECT_EQ(h.rec.States(), (V{"started", "stopped", "transcribing", "idle"}));
  EXPECT_EQ(h.Rows().size(), 1u);
  EXPECT_EQ(h.log.Count("record_stalled"), 1u);
}

// A dictation reads the settings once, when it starts; a change made during the take applies
// to the next one.
TEST(Controller, SettingsAreReadOncePerDictation) {
  std::atomic<int> loads{0};
  std::string language_used;
  Harness h([&](Deps& d) {
    // Copies the harness's own closure so that the wrapper can count the call and then pass it on.
    // The wrapper keeps its own copy, because this local is gone once the tweak returns.
    auto load = d.load_config;
    d.load_config = [&, load] {
      loads++;
      return load();
    };
    auto tr = d.transcribe;
    d.transcribe = [&, tr](const Context& ctx, const audio::Clip& clip, const config::Config& c) {
      // Records the language that reaches transcription, which shows whether the settings were
      // kept from the start or loaded again.
      language_used = c.Language;
      return tr(ctx, clip, c);
    };
  });
  ASSERT_FALSE(h.c->StartRecording());
  {
    // Changes the settings in the middle of the take, as another thread could; a second load would
    // then show up as "ar".
    std::lock_guard lock(h.mu);
    h.cfg.Language = "ar";
  }
  ASSERT_FALSE(h.c->StopRecording().second);
  EXPECT_EQ(loads.load(), 1);
  EXPECT_EQ(language_used, "en");
}

// The capture's cancel may take a while (up to its kill grace); the controller answers its
// callers meanwhile instead of holding its lock across it.
TEST(Controller, SlowCaptureCancelDoesNotHoldTheLock) {
  for (bool shutdown : {false, true}) {
    SCOPED_TRACE(shutdown ? "shutdown" : "cancel");
    Signal entered, release;
    Harness h([&](Deps& d) {
      auto cancel = d.capture_cancel;
      // Holds the cancel open until the test releases it, standing in for a capture process that
      // is slow to end.
      d.capture_cancel = [&, cancel] {
        entered.Fire();
        release.Wait(30s);
        return cancel();
      };
    });
    ASSERT_FALSE(h.c->StartRecording());
    std::thread bg([&] {
      if (shutdown) {
        h.c->Shutdown();
      } else {
        (void)h.c->CancelRecording();
      }
    });
    ASSERT_TRUE(entered.Wait(5s));
    // Asked on another thread, so a State() that blocks shows up as a timeout instead of hanging
    // the test.
    auto state = std::async(std::launch::async, [&] { return h.c->State(); });
    const bool answered = state.wait_for(10s) == std::future_status::ready;
    // Released and joined before the assertion, because a failing ASSERT returns at once and
    // destroying a thread that is still joinable ends the whole process.
    release.Fire();
    bg.join();
    ASSERT_TRUE(answered) << "State() waited for the capture's cancel";
    // Read while the cancel was still held: a plain cancel keeps "recording" until the capture has
    // ended, whereas a shutdown counts as closed straight away.
    EXPECT_EQ(state.get(), shutdown ? "closed" : "recording");
    EXPECT_EQ(h.rec.States(),
              shutdown ? (V{"started", "cancelled"}) : (V{"started", "cancelled", "idle"}));
    EXPECT_FALSE(h.capture.Running());
    if (!shutdown) {
      // The next take starts normally.
      ASSERT_FALSE(h.c->StartRecording());
      EXPECT_EQ(h.c->State(), "recording");
    }
  }
}

// A toast that cannot be posted is logged with the stage "toast", but the dictation still
// succeeds.
TEST(Controller, FailedToastIsLoggedAndChangesNothing) {
  Harness h;
  h.notifier.fail = murmel::Error::New("post toast: no daemon");
  ASSERT_FALSE(h.c->StartRecording());
  auto [res, err] = h.c->StopRecording();
  ASSERT_FALSE(err);
  EXPECT_EQ(res.Status, "transcribed");
  auto e = h.log.Named("error");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].Get("stage"), "toast");
  EXPECT_EQ(h.log.Count("toast_posted"), 0u);
}

// ---- cancel, cap, shutdown ----

TEST(Controller, CancelDiscardsTheRecording) {
  Harness h;
  ASSERT_FALSE(h.c->StartRecording());
  ASSERT_FALSE(h.c->CancelRecording());
  EXPECT_EQ(h.rec.States(), (V{"started", "cancelled", "idle"}));
  EXPECT_EQ(h.log.Count("record_cancel"), 1u);
  EXPECT_FALSE(h.capture.Running());
  EXPECT_TRUE(h.Rows().empty());

  // A failing cancel still leaves the controller idle and reports the error.
  ASSERT_FALSE(h.c->StartRecording());
  // Set after the start, so this take begins normally and only its end fails.
  h.capture.cancel_err = murmel::Error::New("ffmpeg: broken pipe");
  murmel::Error err = h.c->CancelRecording();
  EXPECT_EQ(err.message(), "ffmpeg: broken pipe");
  EXPECT_EQ(h.c->State(), "idle");
  auto seq = h.rec.Seq();
  // The sequence also holds the first, clean cancel, so just its last three entries are compared.
  EXPECT_EQ(V(seq.end() - 3, seq.end()),
            (V{"error:ffmpeg: broken pipe", "result:error", "state:idle"}));
}

TEST(Controller, CapPostsToastThenStops) {
  Harness h;
  ASSERT_FALSE(h.c->StartRecording());
  audio::CapFunc cap = h.capture.Cap();
  ASSERT_TRUE(cap);
  // The call itself does not have to wait for the stop: the controller does that on a thread of
  // its own, which the reset below waits for.
  cap();
  h.c.reset();  // waits for the cap thread
  EXPECT_EQ(h.notifier.Posted(), (V{"capped", "success:hello there world:copied"}));
  EXPECT_EQ(h.log.Count("record_cap"), 1u);
  EXPECT_EQ(h.log.Named("toast_posted")[0].Get("kind"), "record_cap");
  EXPECT_EQ(h.Rows().size(), 1u);

  // Stopped just before the cap fired: only the toast and the event remain.
  Harness h2;
  ASSERT_FALSE(h2.c->StartRecording());
  // Fetched while the take is running but called after its end, which plays a cap that loses the
  // race with the user's stop. The single row below shows that no second pipeline ran.
  cap = h2.capture.Cap();
  ASSERT_FALSE(h2.c->StopRecording().second);
  cap();
  h2.c.reset();
  EXPECT_EQ(h2.notifier.Posted(), (V{"success:hello there world:copied", "capped"}));
  EXPECT_EQ(h2.Rows().size(), 1u);
}

TEST(Controller, ShutdownWhileRecordingCancelsWithoutIdle) {
  Harness h;
  ASSERT_FALSE(h.c->StartRecording());
  h.c->Shutdown();
  // No "idle" follows, because a closed controller does not become ready again.
  EXPECT_EQ(h.rec.States(), (V{"started", "cancelled"}));
  EXPECT_EQ(h.c->State(), "closed");
  EXPECT_FALSE(h.capture.Running());
  EXPECT_EQ(h.server_shutdown.load(), 1);
  // A second Shutdown must do nothing, so the server is still shut down just once.
  h.c->Shutdown();
  EXPECT_EQ(h.server_shutdown.load(), 1);
}

TEST(Controller, ShutdownCancelsARunningPipelineAndWaitsForIt) {
  Harness h;
  std::thread bg = Enter(h, "transcribing");
  // Cancels the context that the blocked transcription waits on, then waits for the pipeline, up
  // to shutdown_wait.
  h.c->Shutdown();
  // The pipeline has released the controller before Shutdown returned.
  bg.join();
  EXPECT_EQ(h.c->State(), "closed");
  EXPECT_EQ(h.rec.States(), (V{"started", "stopped", "transcribing"}));  // no "idle"
  EXPECT_TRUE(h.rec.results.empty());  // the cancellation is not reported
  EXPECT_TRUE(h.notifier.Posted().empty());
  EXPECT_EQ(h.log.Count("shutdown_pipeline_timeout"), 0u);
  EXPECT_EQ(h.server_shutdown.load(), 1);
}

TEST(Controller, ShutdownGivesUpOnAPipelineThatDoesNotEnd) {
  Signal release;
  Harness h([&](Deps& d) {
    // Far shorter than the 10 seconds the transcription may take, so the shutdown has to stop
    // waiting first.
    d.shutdown_wait = 100ms;
    d.transcribe = [&](const Context&, const audio::Clip&,
                       const config::Config&) -> murmel::Result<Transcription> {
      // Uses h inside its own constructor argument, which works because this closure runs only
      // after construction, when a recording is stopped.
      h.transcribing.Fire();
      release.Wait(10s);  // ignores cancellation
      return murmel::Error::New("late");
    };
  });
  ASSERT_FALSE(h.c->StartRecording());
  std::thread bg([&] { (void)h.c->StopRecording(); });
  ASSERT_TRUE(h.transcribing.Wait(5s));
  h.c->Shutdown();
  auto e = h.log.Named("error");
  ASSERT_EQ(e.size(), 1u);
  // Giving up is logged, and the rest of the shutdown still goes on, as the server count below
  // shows.
  EXPECT_EQ(e[0].line, "event=error stage=shutdown_pipeline_timeout");
  EXPECT_EQ(h.server_shutdown.load(), 1);
  // The pipeline still uses the harness, so it has to end before the harness goes out of scope.
  release.Fire();
  bg.join();
}

// A stop or cancel that arrives while a reserved start is still loading its settings waits for
// the capture to begin, so no capture is left running behind an idle controller.
TEST(Controller, StopDuringAReservedStartNeverLeavesACaptureRunning) {
  for (Op op : {Op::kStop, Op::kCancel, Op::kToggle}) {
    Harness h;
    // Armed before the starter thread exists, so its settings load is certain to be the one that
    // waits.
    h.gate_start = true;
    std::thread starter([&] { EXPECT_FALSE(h.c->StartRecording()); });
    ASSERT_TRUE(h.config_gate_entered.Wait(5s));
    std::thread stopper([&] {
      if (op == Op::kStop) {
        EXPECT_FALSE(h.c->StopRecording().second);
      } else if (op == Op::kCancel) {
        EXPECT_FALSE(h.c->CancelRecording());
      } else {
        h.c->Toggle();
      }
    });
    // Gives the stopper time to reach the controller while the start is still held. Should it come
    // later, it finds an ordinary recording and the checks below hold as well.
    std::this_thread::sleep_for(50ms);
    h.config_gate.Fire();
    starter.join();
    stopper.join();
    EXPECT_EQ(h.c->State(), "idle");
    EXPECT_FALSE(h.capture.Running());
    auto states = h.rec.States();
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.front(), "started");
    EXPECT_EQ(states.back(), "idle");
  }
  // Shutdown during the settings load: the start gives up before capture begins.
  Harness h;
  h.gate_start = true;
  murmel::Error start_err;
  std::thread starter([&] { start_err = h.c->StartRecording(); });
  ASSERT_TRUE(h.config_gate_entered.Wait(5s));
  // Called while the gate is still closed, so the start learns of the shutdown only when its
  // settings load returns.
  h.c->Shutdown();
  h.config_gate.Fire();
  starter.join();
  EXPECT_TRUE(Is(start_err, ErrClosed()));
  EXPECT_EQ(h.capture.starts, 0);
  EXPECT_TRUE(h.rec.Seq().empty());
}

// ---- level readings ----

// Where the first word that ends a take stands in a recorded sequence, and the last reading.
std::pair<ptrdiff_t, ptrdiff_t> EndAndLastLevel(const V& seq) {
  // Gives the sequence's length when no such word is found, which the caller checks for.
  auto end = std::find_if(seq.begin(), seq.end(), [](const std::string& s) {
    return s == "state:stopped" || s == "state:cancelled";
  });
  auto last = std::find(seq.rbegin(), seq.rend(), "level");
  // Turns the reverse position into a forward index, or -1 without any reading. For started,
  // level, level, stopped the end is 3, and rend - last is 3, so the last reading is at 2.
  return {end - seq.begin(), last == seq.rend() ? -1 : seq.rend() - last - 1};
}

// The capture's reader may still be draining when a take ends (a stop waits for it only so
// long): what it reads late must not follow the words that end the take, nor count for the
// next take.
TEST(Controller, NoLevelFollowsTheEndOfATake) {
  for (const char* end : {"stop", "toggle", "cancel", "shutdown"}) {
    SCOPED_TRACE(end);
    // Declared before the harness because the transcribe closure refers to it. It is filled once
    // the take has started, well before any transcription.
    audio::LevelFunc late;
    Harness h([&](Deps& d) {
      auto transcribe = d.transcribe;
      d.transcribe = [&, transcribe](const Context& ctx, const audio::Clip& clip,
                                     const config::Config& cfg) {
        late(-11);  // after "transcribing"
        return transcribe(ctx, clip, cfg);
      };
    });
    ASSERT_FALSE(h.c->StartRecording());
    // Kept beyond the end of its take, to play a reader that is still draining.
    late = h.capture.Level();
    ASSERT_TRUE(late);
    late(-10);
    std::string e = end;
    if (e == "stop") {
      ASSERT_FALSE(h.c->StopRecording().second);
    } else if (e == "toggle") {
      h.c->Toggle();
    } else if (e == "cancel") {
      ASSERT_FALSE(h.c->CancelRecording());
    } else {
      h.c->Shutdown();
    }
    late(-12);
    const V ended = h.rec.Seq();
    auto [end_at, last_level] = EndAndLastLevel(ended);
    // An end at the sequence's length would mean that no ending word was recorded, and the check
    // of the last reading would then prove nothing.
    ASSERT_LT(end_at, static_cast<ptrdiff_t>(ended.size()));
    // "started", the reading held from the start, the one before the end; nothing after.
    EXPECT_EQ(last_level, 2) << ::testing::PrintToString(ended);
    // A closed controller takes no further recording, so there is no next take to check.
    if (e == "shutdown") continue;

    // The next take hears its own readings only.
    ASSERT_FALSE(h.c->StartRecording());
    // Measured after the start, so the new take's own held reading is already counted.
    const size_t before = h.rec.Seq().size();
    // Two readings go in, one through the first take's function and one through the current
    // take's, and a single entry may come out.
    late(-13);
    h.capture.level(-14);
    const V seq = h.rec.Seq();
    EXPECT_EQ(V(seq.begin() + static_cast<ptrdiff_t>(before), seq.end()), V{"level"});
  }
}

// A reading being handed to the observer when the stop comes is finished before "stopped".
TEST(Controller, StopWaitsForAReadingInFlight) {
  Signal in_level, release;
  std::atomic<bool> hold{false};
  Harness h([&](Deps& d) {
    d.cb.Level = [&](double) {
      // Lets readings pass unrecorded until armed, so the one from the start is missing in the
      // sequence below; the exchange then catches exactly one.
      if (!hold.exchange(false)) return;
      h.rec.Add("level");
      in_level.Fire();
      // Stays inside the observer, which keeps the reading in flight while the stop arrives.
      release.Wait(5s);
      h.rec.Add("level done");
    };
  });
  ASSERT_FALSE(h.c->StartRecording());
  hold = true;
  audio::LevelFunc level = h.capture.Level();
  std::thread reader([&] { level(-10); });
  ASSERT_TRUE(in_level.Wait(5s));
  std::thread stopper([&] { EXPECT_FALSE(h.c->StopRecording().second); });
  // Time for the stop to reach the controller while the reading is still held. A stop that did not
  // wait would put "state:stopped" between "level" and "level done".
  std::this_thread::sleep_for(100ms);
  release.Fire();
  reader.join();
  stopper.join();
  EXPECT_EQ(h.rec.Seq(), (V{"state:started", "level", "level done", "state:stopped",
                            "state:transcribing", "result:transcribed", "state:idle"}));
}

// ---- concurrency ----

TEST(Controller, ConcurrentCallsKeepTheInvariants) {
  std::atomic<int> pipelines_live{0}, pipeline_violations{0}, pipelines_while_idle{0};
  Controller* ctl = nullptr;
  Harness h([&](Deps& d) {
    d.transcribe = [&](const Context&, const audio::Clip&,
                       const config::Config&) -> murmel::Result<Transcription> {
      // Counts itself in first, so a value above 1 means that two transcriptions overlap.
      if (++pipelines_live > 1) pipeline_violations++;
      // Asks the controller for its state from inside the pipeline, so this also depends on its
      // lock not being held during transcription. The pointer is null until the harness is built,
      // before any thread starts.
      if (ctl && ctl->State() != "transcribing" && ctl->State() != "closed") pipelines_while_idle++;
      pipelines_live--;
      return Transcription{"transcribed", "a b", 10ms};
    };
    d.store = nullptr;  // keeps the stress on the state machine, not on SQLite
    // Absent callbacks must be accepted, just like the absent store above.
    d.cb.Result = nullptr;
    d.cb.State = nullptr;
    d.cb.Level = nullptr;
    d.cb.Error = nullptr;
  });
  ctl = h.c.get();
  const int kThreads = 8, kCalls = 10000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      // A fixed seed for each thread, 1, 7920, 15839 and so on, repeats each thread's series of
      // calls from run to run; how the threads interleave still varies.
      std::mt19937 rng(static_cast<unsigned>(t) * 7919u + 1);
      for (int i = 0; i < kCalls; i++) {
        // Four operations with equal odds. Many calls are refused in the state they meet, which is
        // expected, so their errors are dropped.
        switch (rng() % 4) {
          case 0: (void)h.c->StartRecording(); break;
          case 1: (void)h.c->StopRecording(); break;
          case 2: (void)h.c->CancelRecording(); break;
          default: h.c->Toggle(); break;
        }
        // A capture seen running while idle is added to the same counter as a pipeline seen
        // outside its state; both have to end at zero.
        if (h.c->State() == "idle" && h.capture.Running()) {
          // A capture may only run while recording (or while a stop is ending it); re-check
          // under the controller's view to avoid counting the instant between the two reads.
          if (h.c->State() == "idle" && h.capture.Running()) pipelines_while_idle++;
        }
      }
    });
  }
  auto start = std::chrono::steady_clock::now();
  for (auto& t : threads) t.join();
  h.c->Shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 120s);
  EXPECT_EQ(h.capture.violations.load(), 0);
  EXPECT_EQ(pipeline_violations.load(), 0);
  EXPECT_EQ(pipelines_while_idle.load(), 0);
  EXPECT_FALSE(h.capture.Running());
  EXPECT_EQ(h.c->State(), "closed");
  // Guards against an empty pass: the zero counts above mean nothing if no capture ever started.
  EXPECT_GT(h.capture.starts, 0);
}

// ---- settings validation ----

TEST(Controller, ValidateConfigChecksInOrder) {
  murmel::testing::TempDir dir;
  // The model files only have to exist; the checks go by their path and name.
  murmel::testing::WriteFile(dir / "ggml-base.en.bin", "x");
  murmel::testing::WriteFile(dir / "ggml-base.bin", "x");
  config::Config ok;
  ok.Hotkey = "ctrl+alt+space";
  ok.HotkeyMode = "toggle";
  ok.Language = "en";
  ok.SilenceThresholdDB = -50;
  ok.UIScale = 1;
  ok.WhisperIdleUnloadSec = 45;
  // Stands in for the hotkey parser and rejects one word, so the table controls when that check
  // fails.
  auto parse = [](const std::string& hk) {
    return hk == "bogus" ? murmel::Error::New("unknown key \"bogus\"") : murmel::Error();
  };
  // Each change is applied to a valid config, and an empty text means it is accepted. The scale's
  // limits 0.6 and 1.6 pass while 1.7 does not, and a folder given as whisperPath is refused
  // although it exists.
  struct Case {
    std::function<void(config::Config&)> change;
    std::string want;
  } cases[] = {
      {[](config::Config&) {}, ""},
      {[](config::Config& c) {
         // Two bad values at once: the hotkey's message must win, which shows that it is checked
         // before the mode.
         c.Hotkey = "bogus";
         c.HotkeyMode = "x";
       },
       "unknown key \"bogus\""},
      {[](config::Config& c) { c.HotkeyMode = "Push"; }, "hotkeyMode must be toggle or push"},
      {[](config::Config& c) { c.SilenceThresholdDB = 0; }, "silenceThresholdDb must be negative"},
      {[](config::Config& c) { c.Language = "de"; }, "language must be en, ar, or auto"},
      {[](config::Config& c) { c.UIScale = 1.7; }, "uiScale must be between 0.6 and 1.6"},
      {[](config::Config& c) { c.UIScale = 0.6; }, ""},
      {[](config::Config& c) { c.UIScale = 1.6; }, ""},
      {[](config::Config& c) { c.WhisperIdleUnloadSec = -1; },
       "whisperIdleUnloadSec must not be negative (0 means never unload)"},
      {[](config::Config& c) { c.WhisperIdleUnloadSec = 0; }, ""},
      {[&](config::Config& c) {
         // "auto" may pick a language that an English-only model cannot handle, so the pair is
         // refused although the file exists; the next row accepts the same model with "en".
         c.Language = "auto";
         c.ModelPath = dir / "ggml-base.en.bin";
       },
       "English-only model \u2014 switch Language to English or pick a multilingual model"},
      {[&](config::Config& c) { c.ModelPath = dir / "ggml-base.en.bin"; }, ""},
      {[&](config::Config& c) {
         c.Language = "ar";
         c.ModelPath = dir / "ggml-base.bin";
       },
       ""},
      {[&](config::Config& c) { c.WhisperPath = dir.path(); },
       "whisperPath must point to an existing file"},
      {[&](config::Config& c) { c.ModelPath = dir / "missing.bin"; },
       "modelPath must point to an existing file"},
  };
  for (auto& tc : cases) {
    // A fresh copy each time, so one row's change does not carry over into the next.
    config::Config c = ok;
    tc.change(c);
    EXPECT_EQ(ValidateConfig(c, parse).message(), tc.want);
  }
  // The texts are the same under a locale with a decimal comma.
  murmel::testing::DecimalCommaLocale de;
  // Without the locale in place, the second pass would only repeat the first.
  ASSERT_EQ(de.failure(), "");
  for (auto& tc : cases) {
    config::Config c = ok;
    // Under such a locale, limits formatted by the C library would read 0,6 and 1,6 and no longer
    // match the expected text.
    tc.change(c);
    EXPECT_EQ(ValidateConfig(c, parse).message(), tc.want);
  }
}

// "en" counts when it stands as a piece of its own in the file name, in either letter case, set
// off by a dot, a dash or the start of the name. So "green" does not match, nor does ".en." in a
// folder's name, and both kinds of slash separate folders.
TEST(Controller, EnglishOnlyModelNames) {
  struct {
    const char* path;
    bool want;
  } cases[] = {
      {"/m/ggml-base.en.bin", true}, {"C:\\m\\EN-small.bin", true},
      {"/m/en.bin", true},           {"/m/ggml-small.en-q5.bin", true},
      {"/m/ggml-base.bin", false},   {"/m.en.d/ggml-base.bin", false},
      {"/m/green.bin", false},       {"", false},
  };
  for (auto& c : cases) EXPECT_EQ(EnglishOnlyModel(c.path), c.want) << c.path;
}

}  // namespace
}  // namespace murmel::controller
