/*
 * Runs a dictation from start to result: it captures audio, transcribes it, copies the text,
 * stores it in the history and may paste it, reporting through callbacks, toasts and the log.
 * Under mu_ the state goes from idle to recording to transcribing and back, and closed is final.
 * Start, stop and cancel first reserve their step under the lock; the slow work then runs without
 * it, except for starting the capture. The flags starting_ and cancelling_ make later callers wait
 * until a half-done step is complete. Shutdown closes the state, cancels what is running and stops
 * the server last.
 */
#include "controller/controller.h"

#include <sys/stat.h>

#include <thread>

#include "base/text.h"

namespace murmel::controller {

namespace {

// Cuts off the fraction: 1,999,999 ns gives 1.
int64_t WholeMillis(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

// One shared value, built at the first call; start, stop and cancel return it once the controller
// has been shut down.
const murmel::Error& ErrClosed() {
  static const murmel::Error e = murmel::Error::New("controller is closed");
  return e;
}

// The ordered type keeps the keys as inserted: status, text, error, meta. The keys error and
// audioPath are left out when empty, so a reader must not expect them.
nlohmann::ordered_json ToJSON(const Result& r) {
  nlohmann::ordered_json meta;
  meta["durationMs"] = r.Meta.DurationMS;
  meta["clipboardCopied"] = r.Meta.ClipboardCopied;
  if (!r.Meta.AudioPath.empty()) meta["audioPath"] = r.Meta.AudioPath;
  nlohmann::ordered_json j;
  j["status"] = r.Status;
  j["text"] = r.Text;
  if (!r.Error.empty()) j["error"] = r.Error;
  j["meta"] = std::move(meta);
  return j;
}

Controller::Controller(Deps deps) : d_(std::move(deps)) {}

// Background tasks hold a plain pointer to this object, so it must not go away before the last one
// has finished. The wait has no time limit.
Controller::~Controller() {
  std::unique_lock lock(tasks_mu_);
  tasks_cv_.wait(lock, [&] { return tasks_ == 0; });
}

const char* Controller::Text(St s) {
  switch (s) {
    case St::kIdle: return kIdle;
    case St::kRecording: return kRecording;
    case St::kTranscribing: return kTranscribing;
    case St::kClosed: return kClosed;
  }
  return kIdle;
}

// True from the moment a start is reserved, before the capture runs, and still true while a cancel
// is ending the capture.
bool Controller::IsRecording() const {
  std::lock_guard lock(mu_);
  return state_ == St::kRecording;
}

std::string Controller::State() const {
  std::lock_guard lock(mu_);
  return Text(state_);
}

bool Controller::IsClosed() const {
  std::lock_guard lock(mu_);
  return state_ == St::kClosed;
}

// Called without mu_ held, so the observer may ask for the state from inside its callback.
void Controller::EmitState(const std::string& word) {
  if (d_.cb.State) d_.cb.State(word);
}

void Controller::EmitResult(const Result& r) {
  if (d_.cb.Result) d_.cb.Result(r);
}

// err is the outcome of the notifier call made by the caller. A toast that could not be shown is
// logged and changes nothing else.
void Controller::PostToast(const char* kind, const murmel::Error& err) {
  if (err) {
    logfile::Event(d_.log, "error", {"stage", "toast", "message", err});
  } else {
    logfile::Event(d_.log, "toast_posted", {"kind", kind});
  }
}

// Reports a failure everywhere: log, toast, error callback, and last a result with status "error".
// It does not touch the state; leaving recording or transcribing is up to the caller.
void Controller::ErrorOutcome(const char* stage, const murmel::Error& err, int64_t duration_ms) {
  logfile::Event(d_.log, "error", {"stage", stage, "message", err});
  Result r;
  r.Status = "error";
  r.Error = err.message();
  r.Meta.DurationMS = duration_ms;
  logfile::Event(d_.log, "pipeline_result", {"status", "error", "stage", stage});
  if (d_.notifier) PostToast("error", d_.notifier->Error(err.message()));
  if (d_.cb.Error) d_.cb.Error(err.message());
  EmitResult(r);
}

// The task is counted before its thread exists, so the destructor cannot miss one that is just
// starting.
void Controller::Spawn(std::function<void()> fn) {
  {
    std::lock_guard lock(tasks_mu_);
    tasks_++;
  }
  std::thread([this, fn = std::move(fn)] {
    fn();
    // Count and notification both happen under the lock. Otherwise the destructor could see zero
    // and destroy tasks_cv_ while this thread is still using it.
    std::lock_guard lock(tasks_mu_);
    tasks_--;
    tasks_cv_.notify_all();
  }).detach();
}

// ---- level readings ----

void Controller::LevelGate::Open() {
  std::unique_lock lock(mu_);
  // Readings held so far go first; one the reader gives meanwhile joins the held ones, so the
  // order is kept. Only one reader feeds a gate, so nothing passes beside this.
  while (!closed_ && !held_.empty()) {
    std::vector<double> batch;
    // Taking the whole batch lets the observer run without the lock. open_ is still false, so
    // readings that arrive meanwhile are held and picked up by the next round. With 1 and 2 held
    // and 3 arriving during the calls, the observer gets 1, 2, 3.
    batch.swap(held_);
    // Counts the batch as one call in progress, so that Close waits for it as well.
    passing_++;
    lock.unlock();
    for (double db : batch) fn_(db);
    lock.lock();
    passing_--;
    cv_.notify_all();
  }
  // Reached with the lock held and nothing left to deliver, so the next reading can go straight
  // through without overtaking one. A gate closed meanwhile stays shut.
  if (!closed_) open_ = true;
}

void Controller::LevelGate::Close() {
  std::unique_lock lock(mu_);
  open_ = false;
  closed_ = true;
  held_.clear();
  // Once this returns, no reading is being delivered and none will follow. The observer must not
  // close its own gate, because it would wait for itself.
  cv_.wait(lock, [&] { return passing_ == 0; });
}

void Controller::LevelGate::Pass(double db) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    if (!open_) {
      // When kMaxHeld readings are waiting, further ones are dropped and the oldest are kept.
      if (held_.size() < kMaxHeld) held_.push_back(db);
      return;
    }
    passing_++;
  }
  fn_(db);  // outside the gate's lock: a slow observer delays only Close
  {
    std::lock_guard lock(mu_);
    passing_--;
  }
  cv_.notify_all();
}

// The gate is detached under mu_ but closed without it, because Close waits for the observer,
// which may need mu_ itself. A second call finds no gate and does nothing.
void Controller::CloseLevels() {
  std::shared_ptr<LevelGate> gate;
  {
    std::lock_guard lock(mu_);
    gate = std::move(levels_);
    levels_.reset();
  }
  if (gate) gate->Close();
}

// ---- start ----

murmel::Error Controller::ReserveStartLocked() {
  if (state_ == St::kIdle) {
    // The state says recording before the capture exists. That keeps out a second start, while
    // starting_ holds back stop and cancel until the capture is really running. Whoever reserves
    // must go on to StartReserved, which clears the flag.
    state_ = St::kRecording;
    starting_ = true;
    return {};
  }
  if (state_ == St::kClosed) return ErrClosed();
  return murmel::Error::New(std::string("cannot start while ") + Text(state_));
}

murmel::Error Controller::StartRecording() {
  {
    std::unique_lock lock(mu_);
    // Waiting and reserving happen under one hold of the lock, so no other caller can take the
    // step in between.
    WaitForStartLocked(lock);
    if (auto err = ReserveStartLocked()) return err;
  }
  return StartReserved();
}

// The condition releases the lock while it waits, so the state may have changed on return and must
// be read afterwards. Callers get through once no start or cancel is half-done.
void Controller::WaitForStartLocked(std::unique_lock<std::mutex>& lock) {
  start_cv_.wait(lock, [&] { return !starting_ && !cancelling_; });
}

murmel::Error Controller::StartReserved() {
  auto cfg = d_.load_config();
  if (!cfg) {
    StartFailed("config_load", cfg.error());
    return cfg.error();
  }
  if (d_.server_warm) d_.server_warm(*cfg);

  murmel::Error err;
  // Readings that the capture delivers before "started" has been given wait for it, so the
  // page never sees a level before the recording it belongs to; the gate closes when the take
  // ends.
  auto levels = std::make_shared<LevelGate>(d_.cb.Level);
  {
    std::unique_lock lock(mu_);
    // A shutdown may have come while the settings were loading. The flag must still be cleared and
    // the waiters woken, or they would wait forever.
    if (state_ == St::kClosed) {
      starting_ = false;
      start_cv_.notify_all();
      return ErrClosed();
    }
    // Kept for Pipeline, so that settings saved during the recording take effect only with the
    // next one.
    take_cfg_ = *cfg;
    // The lock stays held while capture starts, so a shutdown cannot slip in between the check
    // above and the capture.
    levels_ = levels;
    audio::LevelFunc level;
    // The reading function holds no reference to the controller: a capture reader that drains
    // late finds the gate closed and nothing else.
    if (d_.cb.Level) level = [levels](double db) { levels->Pass(db); };
    // The cap and stall callbacks only start a task. Handling them directly would call
    // StopRecording, which needs mu_, held here, and would turn back into the capture that is
    // calling.
    err = d_.capture_start(
        cfg->MicDevice, std::move(level), [this] { Spawn([this] { Capped(); }); },
        [this] { Spawn([this] { Stalled(); }); });
  }
  if (err) {
    StartFailed("record_start", err);
    return err;
  }
  logfile::Event(d_.log, "record_start");
  EmitState("started");
  levels->Open();
  // Only now may a stop or cancel that arrived during the start go ahead, so that it finds the
  // capture running and its words follow "started".
  {
    std::lock_guard lock(mu_);
    starting_ = false;
  }
  start_cv_.notify_all();
  return {};
}

void Controller::StartFailed(const char* stage, const murmel::Error& err) {
  {
    std::lock_guard lock(mu_);
    // A shutdown in the meantime wins: closed is not turned back into idle.
    if (state_ != St::kClosed) state_ = St::kIdle;
    starting_ = false;
  }
  start_cv_.notify_all();
  ErrorOutcome(stage, err, 0);
  EmitState("idle");
}

// ---- stop ----

murmel::Result<Controller::StopTicket> Controller::ReserveStopLocked() {
  if (state_ == St::kClosed) return ErrClosed();
  if (state_ != St::kRecording)
    return murmel::Error::New(std::string("cannot stop while ") + Text(state_));
  // The ticket carries what a shutdown needs: a context to cancel and a signal for the end of the
  // work. The copy in pipeline_ is there for Shutdown to find.
  StopTicket t{Context::Background().WithCancel(), Signal()};
  state_ = St::kTranscribing;
  pipeline_ = t;
  return t;
}

std::pair<Result, murmel::Error> Controller::StopRecording() {
  // Only a placeholder, as the result has to hold something before the lock is taken; the
  // reservation overwrites it.
  murmel::Result<StopTicket> t = murmel::Error::New("unreserved");
  {
    std::unique_lock lock(mu_);
    WaitForStartLocked(lock);
    t = ReserveStopLocked();
  }
  if (!t) return {Result{}, t.error()};
  return StopReserved(*t);
}

// Pipeline has many ways out, and none of them resets the state. Calling Release here covers them
// all.
std::pair<Result, murmel::Error> Controller::StopReserved(const StopTicket& t) {
  auto out = Pipeline(t);
  Release(t);
  return out;
}

void Controller::Release(const StopTicket& t) {
  bool closed;
  {
    std::lock_guard lock(mu_);
    if (state_ != St::kClosed) state_ = St::kIdle;
    pipeline_.reset();
    closed = state_ == St::kClosed;
  }
  if (!closed) EmitState("idle");
  // Fired after the outcome and "idle" have been given, so a Shutdown waiting on it does not
  // return in the middle of those callbacks.
  t.done.Fire();
  t.ctx.Cancel();
}

std::pair<Result, murmel::Error> Controller::Pipeline(const StopTicket& t) {
  auto clip = d_.capture_stop();
  // The take ends here. Readings of the audio the stop drained belong to it and have passed; a
  // capture reader still draining after the stop's wait would follow "stopped".
  CloseLevels();
  if (!clip) {
    EmitState("stopped");
    ErrorOutcome("record_stop", clip.error(), 0);
    return {Result{}, clip.error()};
  }
  const int64_t clip_ms = WholeMillis(clip->Duration);
  logfile::Event(d_.log, "record_stop", {"duration_ms", clip_ms});
  EmitState("stopped");
  EmitState("transcribing");

  // The settings the take was started with: a dictation reads them once.
  std::optional<config::Config> cfg;
  {
    std::lock_guard lock(mu_);
    cfg = take_cfg_;
  }
  if (!cfg) {
    murmel::Error err = murmel::Error::New("the recording's settings are missing");
    ErrorOutcome("config_load", err, clip_ms);
    return {Result{}, err};
  }
  // A shutdown that came during the stop ends the work here without reporting an error.
  if (auto err = t.ctx.Err()) return {Result{}, err};

  logfile::Event(d_.log, "transcribe_command", {"flag", "--language " + cfg->Language});
  auto tr = d_.transcribe(t.ctx, *clip, *cfg);
  if (!tr) {
    // After a shutdown the transcription is expected to fail, because its context was cancelled,
    // so the failure is returned but not shown to the user.
    if (!IsClosed()) ErrorOutcome("pipeline", tr.error(), clip_ms);
    return {Result{}, tr.error()};
  }

  Result r;
  r.Status = tr->Status;
  r.Text = tr->Text;
  r.Meta.DurationMS = WholeMillis(tr->Duration);

  // Silence ends here: the clipboard keeps its content and no history row is written.
  if (r.Status == "no_speech") {
    logfile::Event(d_.log, "pipeline_result", {"status", "no_speech"});
    if (d_.notifier) PostToast("no_speech", d_.notifier->NoSpeech());
    EmitResult(r);
    return {r, {}};
  }

  // A clipboard failure does not end the dictation: the text still goes to the history.
  // ClipboardCopied stays false, which also prevents the automatic paste from inserting older
  // clipboard content.
  if (auto err = d_.clipboard_write(r.Text)) {
    logfile::Event(d_.log, "error", {"stage", "clipboard", "message", err});
  } else {
    r.Meta.ClipboardCopied = true;
  }

  store::Transcript row;
  // If the audio cannot be saved, the transcript is stored all the same, with an empty AudioPath.
  if (cfg->KeepAudio) {
    auto path = d_.save_clip(*clip);
    if (path) {
      r.Meta.AudioPath = *path;
      row.AudioPath = *path;
      keep_audio_told_ = false;
    } else {
      logfile::Event(d_.log, "error", {"stage", "keep_audio", "message", path.error()});
      // Told once, not at every dictation, until a recording is saved again.
      if (!keep_audio_told_.exchange(true) && d_.notifier) {
        PostToast("keep_audio_error",
                  d_.notifier->Error(std::string(kKeepAudioFailedText) + path.error().message()));
      }
    }
  }

  row.CreatedAt = FormatRFC3339(std::chrono::system_clock::now());
  row.Text = r.Text;
  row.Words = static_cast<int64_t>(SplitFields(r.Text).size());
  row.DurationMS = r.Meta.DurationMS;
  // A history that is not open is treated like a failed insert, so both take the error path below.
  murmel::Result<int64_t> id =
      d_.store ? d_.store->Insert(row)
               : murmel::Result<int64_t>(murmel::Error::New("history is not open"));
  if (!id) {
    ErrorOutcome("history_insert", id.error(), r.Meta.DurationMS);
    // The caller gets an empty result with the error, although the text may already be on the
    // clipboard.
    return {Result{}, id.error()};
  }
  logfile::Event(d_.log, "pipeline_result",
                 {"status", r.Status, "history_id", *id, "clipboard", r.Meta.ClipboardCopied});
  if (d_.notifier) PostToast("transcribed", d_.notifier->Success(r.Text, r.Meta.ClipboardCopied));
  EmitResult(r);
  // Runs as its own task, so the return to idle does not wait for the paste.
  if (r.Meta.ClipboardCopied && cfg->AutoPaste) Spawn([this] { AutoPaste(); });
  return {r, {}};
}

void Controller::AutoPaste() {
  if (!d_.paste) return;
  murmel::Error err = d_.paste();
  // A refusal recognised by is_self_refusal is logged as skipped, not as a failed paste.
  if (err && d_.is_self_refusal && d_.is_self_refusal(err)) {
    logfile::Event(d_.log, "auto_paste", {"skipped", "self"});
    return;
  }
  logfile::Event(d_.log, "auto_paste",
                 {"sent", !err, "err", err ? err.message() : std::string("<nil>")});
}

// ---- cancel, toggle, cap ----

murmel::Error Controller::CancelRecording() {
  {
    std::unique_lock lock(mu_);
    WaitForStartLocked(lock);
    if (state_ == St::kClosed) return ErrClosed();
    if (state_ != St::kRecording)
      return murmel::Error::New(std::string("cannot cancel while ") + Text(state_));
    // The cancel is reserved: the capture is ended without the lock (it may take a while),
    // and whoever comes next waits for it.
    cancelling_ = true;
  }
  // Closed before the capture is ended, so that no level reading follows "cancelled".
  CloseLevels();
  murmel::Error err = d_.capture_cancel();
  {
    std::lock_guard lock(mu_);
    // The state returns to idle even if the capture reported an error, so a failed cancel does not
    // block the next recording.
    if (state_ != St::kClosed) state_ = St::kIdle;
    cancelling_ = false;
  }
  start_cv_.notify_all();
  if (err) {
    ErrorOutcome("record_cancel", err, 0);
    EmitState("idle");
    return err;
  }
  logfile::Event(d_.log, "record_cancel");
  EmitState("cancelled");
  EmitState("idle");
  return {};
}

void Controller::Toggle() {
  // Decides and reserves under one hold of the lock. A second press during a start waits for it,
  // then finds the recording running and stops it. If that start failed, the second press finds
  // idle and starts anew.
  std::unique_lock lock(mu_);
  WaitForStartLocked(lock);
  switch (state_) {
    case St::kIdle: {
      (void)ReserveStartLocked();
      lock.unlock();
      (void)StartReserved();  // already reported by the start step
      return;
    }
    case St::kRecording: {
      auto t = ReserveStopLocked();
      lock.unlock();
      if (t) (void)StopReserved(*t);  // already emitted
      return;
    }
    // Transcribing or closed: the press is logged and dropped, not queued.
    default: {
      std::string state = Text(state_);
      lock.unlock();
      logfile::Event(d_.log, "toggle_dropped", {"state", state});
      return;
    }
  }
}

void Controller::Capped() {
  logfile::Event(d_.log, "record_cap");
  if (d_.notifier) PostToast("record_cap", d_.notifier->Capped());
  // If another caller stops the recording first, the reservation fails and its error is ignored.
  if (IsRecording()) (void)StopRecording();
}

void Controller::Stalled() {
  // The task may run after the recording has already ended; then no message is shown.
  if (!IsRecording()) return;
  logfile::Event(d_.log, "record_stalled");
  if (d_.notifier) PostToast("record_stalled", d_.notifier->Error(kMicStalledText));
  (void)StopRecording();  // the outcome is reported as for any stop
}

// ---- shutdown ----

void Controller::Shutdown() {
  std::optional<StopTicket> ticket;
  St prev;
  {
    std::unique_lock lock(mu_);
    // A cancel in its capture call finishes first. A reserved start is not waited for: it
    // starts its capture under the lock, so it either has (and is cancelled below) or will see
    // the closed state and give up.
    start_cv_.wait(lock, [&] { return !cancelling_; });
    // A repeated call returns at once, without waiting for the first one to finish.
    if (state_ == St::kClosed) return;
    prev = state_;
    state_ = St::kClosed;
    // Copied under the lock because Release clears pipeline_. It is set only while a stop is being
    // worked on.
    ticket = pipeline_;
  }
  // Closed: no start can begin a capture any more, so the cancel runs without the lock.
  if (prev == St::kRecording) {
    CloseLevels();
    murmel::Error err = d_.capture_cancel();
    // A start that was reserved but had not reached the capture also counts as recording, so "not
    // recording" is an expected answer and is not logged.
    if (err && !Is(err, audio::ErrNotRecording())) {
      logfile::Event(d_.log, "error", {"stage", "record_cancel", "message", err});
    } else if (!err) {
      logfile::Event(d_.log, "record_cancel");
      EmitState("cancelled");
    }
  }
  if (ticket) {
    ticket->ctx.Cancel();
    // Waits at most shutdown_wait for the cancelled work to end; a timeout is logged and the
    // shutdown goes on.
    if (!ticket->done.Wait(d_.shutdown_wait))
      logfile::Event(d_.log, "error", {"stage", "shutdown_pipeline_timeout"});
  }
  if (d_.server_shutdown) d_.server_shutdown();
}

// ---- pass-throughs and settings ----

murmel::Result<std::vector<std::string>> Controller::Devices() { return d_.devices(); }

murmel::Result<std::vector<store::Transcript>> Controller::GetHistory(const std::string& query,
                                                                      int64_t limit) {
  if (!d_.store) return murmel::Error::New("history is not open");
  return d_.store->List(query, limit);
}

murmel::Result<store::Stats> Controller::GetStats() {
  if (!d_.store) return murmel::Error::New("history is not open");
  return d_.store->Stats();
}

murmel::Error Controller::DeleteTranscript(int64_t id) {
  if (!d_.store) return murmel::Error::New("history is not open");
  return d_.store->Delete(id);
}

std::pair<config::Config, murmel::Error> Controller::GetConfig() {
  auto cfg = d_.load_config();
  if (!cfg) return {config::Config{}, cfg.error()};
  return {*cfg, {}};
}

// Unlike a load, which resets bad values, this refuses the whole record with the first broken
// rule, and nothing is saved.
murmel::Error Controller::SetConfig(const config::Config& cfg) {
  if (auto err = ValidateConfig(cfg)) return err;
  return d_.save_config(cfg);
}

murmel::Error Controller::ValidateConfig(const config::Config& cfg) const {
  return controller::ValidateConfig(cfg, d_.parse_hotkey);
}

// Looks only at the last path component, in lower case, for "en" as a separate part.
// "ggml-base.en.bin" and "ggml-small.en-q5.bin" match; "ggml-base.bin" does not, nor does a folder
// named "x.en.d".
bool EnglishOnlyModel(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  std::string name = ToLower(slash == std::string::npos ? path : path.substr(slash + 1));
  return name.rfind("en.", 0) == 0 || name.rfind("en-", 0) == 0 ||
         name.find(".en.") != std::string::npos || name.find(".en-") != std::string::npos;
}

namespace {

// Follows symbolic links. A path that cannot be examined counts as absent.
bool IsExistingFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace

murmel::Error ValidateConfig(const config::Config& cfg,
                             const std::function<murmel::Error(const std::string&)>& parse_hotkey) {
  // Rules are checked in order and the first broken one is returned. Without a parser the hotkey
  // is not checked.
  if (parse_hotkey) {
    if (auto err = parse_hotkey(cfg.Hotkey)) return err;
  }
  if (cfg.HotkeyMode != "toggle" && cfg.HotkeyMode != "push")
    return murmel::Error::New("hotkeyMode must be toggle or push");
  // Written as a negated test so that NaN is refused too: NaN < 0 is false. The uiScale test below
  // is built the same way and allows both limits.
  if (!(cfg.SilenceThresholdDB < 0))
    return murmel::Error::New("silenceThresholdDb must be negative");
  if (cfg.Language != "en" && cfg.Language != "ar" && cfg.Language != "auto")
    return murmel::Error::New("language must be en, ar, or auto");
  if (!(cfg.UIScale >= config::kMinUIScale && cfg.UIScale <= config::kMaxUIScale)) {
    return murmel::Error::New("uiScale must be between " + FormatFixed(config::kMinUIScale, 1) +
                              " and " + FormatFixed(config::kMaxUIScale, 1));
  }
  if (cfg.WhisperIdleUnloadSec < 0)
    return murmel::Error::New("whisperIdleUnloadSec must not be negative (0 means never unload)");
  // Covers "auto" as well as "ar", since either may need a language other than English.
  if (cfg.Language != "en" && EnglishOnlyModel(cfg.ModelPath))
    return murmel::Error::New(
        "English-only model \u2014 switch Language to English or pick a multilingual model");
  // An empty path is accepted, as the defaults leave it empty when nothing was found.
  if (!cfg.WhisperPath.empty() && !IsExistingFile(cfg.WhisperPath))
    return murmel::Error::New("whisperPath must point to an existing file");
  if (!cfg.ModelPath.empty() && !IsExistingFile(cfg.ModelPath))
    return murmel::Error::New("modelPath must point to an existing file");
  return {};
}

}  // namespace murmel::controller
