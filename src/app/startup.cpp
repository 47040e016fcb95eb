// Start-up (every component built in order, then published) and the orderly shutdown.
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/app.h"
#include "app/desktop.h"
#include "audio/audio.h"
#include "base/try.h"
#include "clip/clip.h"
#include "transcribe/transcribe.h"
#include "winui/winui.h"

namespace murmel::app {

using namespace std::chrono_literals;
using host::Json;

// The order follows the dependencies: the controller is handed raw pointers to the store, the log,
// the notifier and the whisper manager, so those are built first. Steps that end in FatalStartup
// do not come back, which is why the results are dereferenced right after them.
void App::Startup(host::Host& host) {
  // Set first, because FatalStartup needs the host to show its box on the window system's thread.
  host_ = &host;

  auto log = logfile::File::Open();
  if (!log) FatalStartup("log_open", log.error());
  log_file_ = std::move(*log);
  log_ = log_file_.get();
  logfile::Event(Log(), "startup");
  LogSession(Log());

  // Installed ahead of the first config::Load here, so its warnings reach the log. The handler
  // captures this, and Shutdown clears it again.
  config::SetWarningHandler([this](const config::Warning& w) {
    logfile::Event(Log(), "config_warning", {"message", w.text});
  });

  // Failing toasts are logged and start-up goes on, whereas a store that cannot be opened ends it.
  if (Error err = ConfigureToasts(host::IdleIconIco()))
    logfile::Event(Log(), "error", {"stage", "toast_configure", "message", err});
  notifier_ = MakeNotifier();

  auto st = store::Store::Init();
  if (!st) FatalStartup("store_init", st.error());
  store_ = std::move(*st);
  for (const auto& w : store_->LastSweep().Warnings)
    logfile::Event(Log(), "error", {"stage", "recording_sweep", "message", w});
  // Clips of the fallback engine that a crash left behind; the user did not keep them.
  if (Error err = transcribe::RemoveLeftoverClips())
    logfile::Event(Log(), "error", {"stage", "scratch_sweep", "message", err});

  whisperd_owned_ = std::make_unique<whisperd::Manager>(Log());
  // Hands over a raw pointer; whisperd_owned_ keeps the ownership.
  transcribe::SetServer(whisperd_owned_.get());

  controller::Deps d;
  d.load_config = [] { return config::Load(); };
  d.save_config = [](const config::Config& c) { return config::Save(c); };
  d.capture_start = [](const std::string& dev, audio::LevelFunc level, audio::CapFunc cap,
                       audio::StallFunc stalled) {
    return audio::Start(dev, std::move(level), std::move(cap), std::move(stalled));
  };
  d.capture_stop = [] { return audio::Stop(); };
  d.capture_cancel = [] { return audio::Cancel(); };
  d.devices = [] { return audio::Devices(); };
  d.save_clip = [](const audio::Clip& c) { return c.Save(); };
  d.transcribe = [](const Context& ctx, const audio::Clip& clip,
                    const config::Config& cfg) -> Result<controller::Transcription> {
    auto out = TRY(transcribe::FromRecording(ctx, clip, clip.PeakDB, cfg));
    return controller::Transcription{out.Status, out.Text, out.Duration};
  };
  whisperd::Manager* wd = whisperd_owned_.get();
  d.server_warm = [wd](const config::Config& c) { wd->EnsureStarted(c); };
  d.server_shutdown = [wd] { wd->Shutdown(); };
  d.clipboard_write = [](const std::string& text) { return clip::Write(text); };
  d.paste = [this] { return Paste(Log()); };
  d.is_self_refusal = [](const Error& e) { return IsSelfRefusal(e); };
  // Only the error part is kept: the controller learns whether the text parses, not what it parses
  // to.
  d.parse_hotkey = [](const std::string& text) { return hotkey::Parse(text).error(); };
  d.store = store_.get();
  d.log = Log();
  d.notifier = notifier_.get();
  d.cb.State = [this](const std::string& word) { OnState(word); };
  d.cb.Level = [this](double db) { Emit("rec:level", db); };
  d.cb.Result = [this](const controller::Result& r) { Emit("rec:result", controller::ToJSON(r)); };
  d.cb.Error = [this](const std::string& text) { Emit("rec:error", text); };
  controller_owned_ = std::make_unique<controller::Controller>(std::move(d));

  modelget::Callbacks mcb;
  mcb.Progress = [this](const modelget::Progress& p) {
    Json j;
    modelget::to_json(j, p);
    Emit("model:progress", j);
  };
  mcb.Done = [this](const modelget::Done& dn) {
    Json j;
    modelget::to_json(j, dn);
    Emit("model:done", j);
  };
  modelget::Options mopts;
  if (model_source_) {
    // An empty base_url keeps the default already in mopts, while ca_file is taken over even when
    // empty.
    if (!model_source_->base_url.empty()) mopts.base_url = model_source_->base_url;
    mopts.ca_file = model_source_->ca_file;
    logfile::Event(Log(), "model_source", {"url", mopts.base_url, "ca_file", mopts.ca_file});
  }
  models_owned_ = std::make_unique<modelget::Manager>(Log(), std::move(mcb), std::move(mopts));

  {
    // The pointers are published together under the lock, before the tray and the hotkey can bring
    // in user actions.
    std::unique_lock lock(mu_);
    controller_ = controller_owned_.get();
    models_ = models_owned_.get();
    whisperd_ = whisperd_owned_.get();
  }

  StartTray();
  if (!tray_ready_.Wait(3s))
    FatalStartup("tray_start", Error::New("system tray did not become ready"));

  // The first registration counts as a settings change: one from the page waits for it, so it
  // reads the settings the registration was made from.
  std::lock_guard change(change_mu_);
  // change_mu_ stays held to the end of this method and Shutdown sets closing_ under the same
  // mutex. So either this sees the flag and registers nothing, or Shutdown waits and then finds
  // the registered hotkey to close.
  if (closing_) return;  // shut down already: no hotkey, no prewarm
  auto cfg = config::Load();
  if (!cfg) FatalStartup("config_load", cfg.error());

  // Listing devices can be slow, so it runs as a task that Shutdown waits for. The name is copied
  // because cfg ends with this method.
  tasks_.Go([dev = cfg->MicDevice] { audio::Prewarm(dev); });

  {
    std::unique_lock lock(mu_);
    // Stored before registering, so the configured combo is known even if the registration fails.
    // A trigger reported by the registration replaces it below.
    hotkey_combo_ = cfg->Hotkey;
  }
  auto hk = hotkey::Register(
      cfg->Hotkey, cfg->HotkeyMode, [this](const hotkey::Event& e) { HandleHotkey(e); },
      HotkeyOptions());
  if (!hk) {
    // A missing hotkey is not fatal: the failure is recorded and the application keeps running.
    SetHotkeyFailure(hk.error());
    return;
  }
  // Read before hk is moved into hotkey_, since a moved-from registration can no longer be relied
  // on for it.
  const std::string trigger = hk->Trigger();
  {
    std::unique_lock lock(mu_);
    hotkey_ = std::move(*hk);
    if (!trigger.empty()) hotkey_combo_ = trigger;
  }
  if (trigger.empty()) {
    logfile::Event(Log(), "hotkey_registered", {"combo", cfg->Hotkey, "mode", cfg->HotkeyMode});
  } else {
    logfile::Event(Log(), "hotkey_registered",
                   {"combo", cfg->Hotkey, "mode", cfg->HotkeyMode, "trigger", trigger});
  }
  UpdateTrayState(controller_owned_->State());
}

// Reports to stderr, then the log, then a dialog, and ends the process. Each of the first two is
// done before the dialog, which may stay open for a long time.
void App::FatalStartup(const std::string& stage, const Error& err) {
  std::string text = FatalText(stage, err);
  std::fprintf(stderr, "%s\n", text.c_str());
  // _Exit does not flush stdio buffers, so the text is pushed out here.
  std::fflush(stderr);
  if (logfile::Logger* log = Log()) {
    log->Event("fatal_startup", {"stage", stage, "message", err});
    // Cleared before the file is closed, so that code asking for the log afterwards does not get
    // one whose file is gone.
    log_ = nullptr;
    if (log_file_) (void)log_file_->Close();
  }
  host::Host* h = host_.load();
  if (h != nullptr) {
    // The box is modal on the window system's own thread; wait until it is dismissed.
    Signal dismissed;
    // Capturing by reference works because this frame stays in place until the box is dismissed
    // and the signal fires.
    h->Dispatch([&] {
      winui::ShowError("murmel", text);
      dismissed.Fire();
    });
    dismissed.Wait();
  } else {
    winui::ShowError("murmel", text);
  }
  // Children (the whisper server) die with us; nothing else needs an orderly end here.
  std::_Exit(1);
}

// ---- shutdown ----

void App::Shutdown() {
  // Further callers block until the first run is complete and then return. The order goes from the
  // sources of work to what they use: hotkey, controller, tasks, whisper server, downloads, tray,
  // store, and the log last.
  std::call_once(shutdown_once_, [this] {
    // A settings change in progress finishes first; none starts after this.
    {
      std::lock_guard change(change_mu_);
      closing_ = true;
    }
    hotkey::Hotkey hk;
    {
      std::unique_lock lock(mu_);
      // Taken out under the lock but closed outside it, so that Close does not hold up, or wait
      // on, a thread that needs mu_.
      hk = std::move(hotkey_);
      hotkey_ = hotkey::Hotkey();
    }
    if (hk) {
      if (Error err = hk.Close())
        logfile::Event(Log(), "error", {"stage", "hotkey_unregister", "message", err});
    }
    if (controller::Controller* c = CurrentController()) c->Shutdown();
    // The controller is closed, so a toggle from the tray ends promptly; the prewarm is short.
    tasks_.Wait();
    // Comes after the controller and the tasks have ended, as the controller's callbacks can start
    // the server.
    if (whisperd::Manager* w = CurrentWhisperd()) w->Shutdown();
    modelget::Shutdown(CurrentModels());
    if (tray_) {
      // The once flag keeps this from repeating a quit already issued under it. A tray that has
      // not ended after three seconds is logged and left behind.
      std::call_once(tray_quit_once_, [this] { tray_->Quit(); });
      if (!tray_done_.Wait(3s)) logfile::Event(Log(), "error", {"stage", "tray_shutdown_timeout"});
    }
    // The controller holds a raw pointer to the store, so closing waits until the controller is
    // shut down. The pointer is null if start-up never got this far.
    if (store_) {
      if (Error err = store_->Close())
        logfile::Event(Log(), "error", {"stage", "store_close", "message", err});
    }
    config::SetWarningHandler(nullptr);
    // The host ends after this hook: events from threads still finishing are dropped.
    {
      std::unique_lock lock(emit_mu_);
      host_ = nullptr;
    }
    if (logfile::Logger* log = Log()) {
      log->Event("shutdown");
      log_ = nullptr;
      (void)log_file_->Close();
    }
  });
}

}  // namespace murmel::app
