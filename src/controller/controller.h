// The dictation controller: the one owner of "is the microphone recording, and what happens
// next". Every start, stop, cancel and toggle (page, hotkey, tray, capture cap) goes through it.
// At most one recording and one transcription pipeline exist at a time.
//
// A change of state is first reserved under the controller's lock; the slow work (settings
// load, capture start, the pipeline) follows without it. A stop runs the pipeline on the
// caller's thread. Observers hear about it through Callbacks, which run outside the lock and
// must not call back into the controller.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/audio.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/signal.h"
#include "config/config.h"
#include "logfile/logfile.h"
#include "store/store.h"

namespace murmel::controller {

struct Meta {
  int64_t DurationMS = 0;        // "durationMs": the clip's length, whole ms
  bool ClipboardCopied = false;  // "clipboardCopied"
  std::string AudioPath;         // "audioPath", left out when empty
  bool operator==(const Meta&) const = default;
};

// The outcome of one dictation. Status: "transcribed", "no_speech" or "error".
struct Result {
  std::string Status;     // "status"
  std::string Text;       // "text"
  std::string Error;      // "error", left out when empty
  controller::Meta Meta;  // "meta", always present
  bool operator==(const Result&) const = default;
};
nlohmann::ordered_json ToJSON(const Result& r);

// Observers; each member may be empty.
struct Callbacks {
  // A state word: "started", "stopped", "transcribing", "cancelled", "idle".
  std::function<void(const std::string&)> State;
  // One input level reading in dBFS, passed through from capture.
  std::function<void(double)> Level;
  std::function<void(const controller::Result&)> Result;
  // The text of the error that ended a dictation or a start.
  std::function<void(const std::string&)> Error;
};

// Toast poster (the notification component implements it).
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual murmel::Error Capped() = 0;
  virtual murmel::Error Error(const std::string& message) = 0;
  virtual murmel::Error NoSpeech() = 0;
  virtual murmel::Error Success(const std::string& text, bool copied) = 0;
};

// What transcription gives for a clip.
struct Transcription {
  std::string Status;  // "transcribed" or "no_speech"
  std::string Text;
  std::chrono::nanoseconds Duration{0};
};

// The collaborators, wired by the application shell with the real modules; tests replace the
// ones they need to. Every function must be set except where noted.
struct Deps {
  // Settings (a fresh load each time; a dictation loads them once, when it starts).
  std::function<murmel::Result<config::Config>()> load_config;
  std::function<murmel::Error(const config::Config&)> save_config;
  // Capture. Stop/Cancel give audio::ErrNotRecording() when no capture runs.
  std::function<murmel::Error(const std::string& device, audio::LevelFunc, audio::CapFunc,
                              audio::StallFunc)>
      capture_start;
  std::function<murmel::Result<audio::Clip>()> capture_stop;
  std::function<murmel::Error()> capture_cancel;
  std::function<murmel::Result<std::vector<std::string>>()> devices;
  std::function<murmel::Result<std::string>(const audio::Clip&)> save_clip;
  // Transcription of a clip with the dictation's settings, giving up promptly when the context
  // ends.
  std::function<murmel::Result<Transcription>(const Context&, const audio::Clip&,
                                              const config::Config&)>
      transcribe;
  // Whisper server warm-up (returns at once, never fails) and shutdown. May be empty.
  std::function<void(const config::Config&)> server_warm;
  std::function<void()> server_shutdown;
  // Clipboard write ("clipboard unavailable: ..." on failure).
  std::function<murmel::Error(const std::string&)> clipboard_write;
  // Paste keystroke into the foreground window; is_self_refusal tells the refusal because the
  // foreground window is murmel's own. May be empty (auto-paste then does nothing).
  std::function<murmel::Error()> paste;
  std::function<bool(const murmel::Error&)> is_self_refusal;
  // The hotkey parser's verdict on a hotkey text (success when it parses).
  std::function<murmel::Error(const std::string&)> parse_hotkey;

  store::Store* store = nullptr;   // history; may be absent (pass-throughs then fail)
  logfile::Logger* log = nullptr;  // may be absent
  Notifier* notifier = nullptr;    // may be absent
  Callbacks cb;
  // How long Shutdown waits for a running pipeline.
  std::chrono::milliseconds shutdown_wait{5000};
};

// The state values.
inline constexpr const char* kIdle = "idle";
inline constexpr const char* kRecording = "recording";
inline constexpr const char* kTranscribing = "transcribing";
inline constexpr const char* kClosed = "closed";

// The start of the message shown once when a recording the user keeps cannot be saved; the
// reason follows. The dictation itself goes on: its text is copied and kept in the history.
inline constexpr const char* kKeepAudioFailedText =
    "The recording could not be saved (the text is kept): ";

// Told when the microphone has delivered no audio for a while (unplugged, its source removed):
// the take is ended and what came before it is transcribed.
inline constexpr const char* kMicStalledText =
    "The microphone stopped sending sound, so the recording was ended. What was recorded "
    "before is being transcribed. Check that the microphone is connected.";

// "controller is closed": every start, stop and cancel after Shutdown (one shared value).
const murmel::Error& ErrClosed();

class Controller {
 public:
  explicit Controller(Deps deps);
  // Waits for the short-lived threads it started (cap handling, auto-paste).
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  murmel::Error StartRecording();
  // The pipeline's Result, or an empty Result and the error.
  std::pair<controller::Result, murmel::Error> StopRecording();
  murmel::Error CancelRecording();
  void Toggle();
  bool IsRecording() const;
  std::string State() const;
  void Shutdown();

  // Pass-throughs to settings, history and devices.
  murmel::Result<std::vector<std::string>> Devices();
  murmel::Result<std::vector<store::Transcript>> GetHistory(const std::string& query,
                                                            int64_t limit);
  murmel::Result<store::Stats> GetStats();
  murmel::Error DeleteTranscript(int64_t id);
  // The loaded settings together with the load's error.
  std::pair<config::Config, murmel::Error> GetConfig();
  murmel::Error SetConfig(const config::Config& cfg);
  murmel::Error ValidateConfig(const config::Config& cfg) const;

 private:
  enum class St { kIdle, kRecording, kTranscribing, kClosed };
  static const char* Text(St s);

  struct StopTicket {
    Context ctx;
    Signal done;
  };

  // Lets one take's level readings through to the observer, from its "started" until the take
  // ends. Readings the capture gives before "started" (its first blocks arrive while the start
  // is still being announced) are held and handed over, in order, when the gate opens, so the
  // observer sees the whole take. After Close has returned no reading is being passed on and
  // none will be, even from a capture reader that is still draining, so no level follows the
  // words that end the take.
  class LevelGate {
   public:
    explicit LevelGate(std::function<void(double)> fn) : fn_(std::move(fn)) {}
    void Open();
    void Close();
    void Pass(double db);

   private:
    // At most this many readings wait for "started" (a minute at one per 50 ms).
    static constexpr size_t kMaxHeld = 1200;
    const std::function<void(double)> fn_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;         // guarded by mu_
    bool closed_ = false;       // guarded by mu_: final
    int passing_ = 0;           // guarded by mu_: readings being handed to the observer
    std::vector<double> held_;  // guarded by mu_: readings from before the gate opened
  };

  murmel::Error ReserveStartLocked();
  murmel::Error StartReserved();
  void StartFailed(const char* stage, const murmel::Error& err);
  // Waits (releasing the lock) while a reserved start has not yet begun capture.
  void WaitForStartLocked(std::unique_lock<std::mutex>& lock);
  murmel::Result<StopTicket> ReserveStopLocked();
  std::pair<controller::Result, murmel::Error> StopReserved(const StopTicket& t);
  std::pair<controller::Result, murmel::Error> Pipeline(const StopTicket& t);
  void Release(const StopTicket& t);
  // Ends the current take's level readings (waiting for one being passed on); without the lock.
  void CloseLevels();
  void Capped();
  void Stalled();
  void AutoPaste();
  bool IsClosed() const;

  void EmitState(const std::string& word);
  void EmitResult(const controller::Result& r);
  void ErrorOutcome(const char* stage, const murmel::Error& err, int64_t duration_ms);
  void PostToast(const char* kind, const murmel::Error& err);
  // Runs fn on a new thread that the destructor waits for.
  void Spawn(std::function<void()> fn);

  Deps d_;
  mutable std::mutex mu_;
  std::condition_variable start_cv_;
  St state_ = St::kIdle;   // guarded by mu_
  bool starting_ = false;  // guarded by mu_: a reserved start has not begun capture yet
  // guarded by mu_: a cancel is in the capture's cancel, without the lock; every other change
  // waits for it.
  bool cancelling_ = false;
  // guarded by mu_: the settings the current dictation was started with.
  std::optional<config::Config> take_cfg_;
  std::optional<StopTicket> pipeline_;        // guarded by mu_: set only while transcribing
  std::shared_ptr<LevelGate> levels_;         // guarded by mu_: the current take's readings
  std::atomic<bool> keep_audio_told_{false};  // the user knows their recordings are not saved

  std::mutex tasks_mu_;
  std::condition_variable tasks_cv_;
  int tasks_ = 0;  // guarded by tasks_mu_
};

// True when the model file's name marks an English-only model ("en." / "en-" at the start, or
// ".en." / ".en-" anywhere; letter case ignored).
bool EnglishOnlyModel(const std::string& path);

// The settings checks, in order; the first failure is returned. parse_hotkey may be empty
// (then the hotkey is not checked).
murmel::Error ValidateConfig(const config::Config& cfg,
                             const std::function<murmel::Error(const std::string&)>& parse_hotkey);

}  // namespace murmel::controller
