// The published components, the tray, and the routing of hotkey events and state words.
#include "app/app.h"

#include <thread>

#include "config/config.h"
#include "sound/sound.h"

namespace murmel::app {

using namespace std::chrono_literals;
using host::Json;

const Error& ErrNotReady() {
  static const Error e = Error::New("application is not ready");
  return e;
}

std::string FatalText(const std::string& stage, const Error& err) {
  return "murmel could not start (" + stage + "): " + err.message();
}

App::App() = default;

App::~App() = default;

// ---- published components ----

controller::Controller* App::CurrentController() const {
  std::shared_lock lock(mu_);
  return controller_;
}

modelget::Manager* App::CurrentModels() const {
  std::shared_lock lock(mu_);
  return models_;
}

whisperd::Manager* App::CurrentWhisperd() const {
  std::shared_lock lock(mu_);
  return whisperd_;
}

Result<controller::Controller*> App::Ready() const {
  controller::Controller* c = CurrentController();
  if (!c) return ErrNotReady();
  return c;
}

void App::Emit(const char* name, const Json& payload) {
  // Under the lock: once shutdown has let go of the host, no event reaches it (a download
  // worker that outlived the downloader's bounded wait reports after the host is gone).
  std::shared_lock lock(emit_mu_);
  if (host::Host* h = host_.load()) h->Emit(name, payload);
}

// ---- tray ----

void App::StartTray() {
  host::Tray::Options opts;
  if (auto dir = config::Dir()) opts.icon_dir = *dir + "/icons";
  tray_ = std::make_unique<host::Tray>(opts);
  // The thread holds its own handle on the end signal: Shutdown returns (and the App may be
  // destroyed) as soon as the signal has fired, while Fire may still be waking the waiter.
  std::thread([this, done = tray_done_] {
    Error err = tray_->Run([this] { TrayReady(); }, [this] { TrayExit(); });
    if (err) logfile::Event(Log(), "error", {"stage", "tray_run", "message", err});
    done.Fire();
  }).detach();
}

void App::TrayReady() {
  tray_->SetIcon(host::TrayIcon::kIdle);
  host::StandardMenu menu = host::AddStandardMenu(
      *tray_, [this] { ShowWindow(); },
      [this] {
        if (controller::Controller* c = CurrentController()) tasks_.Go([c] { c->Toggle(); });
      },
      [this] {
        tasks_.Go([this] {
          if (host::Host* h = host_.load()) h->Quit();
        });
      });
  tray_->SetIconClickItem(menu.show);
  std::string pending;
  {
    std::unique_lock lock(mu_);
    start_stop_ = menu.start_stop;
    pending = hotkey_error_;
  }
  if (!pending.empty()) AddHotkeyUnavailable(pending);
  UpdateShortcutOffer();
  if (controller::Controller* c = CurrentController()) UpdateTrayState(c->State());
  logfile::Event(Log(), "tray_ready");
  tray_ready_.Fire();
}

void App::TrayExit() { logfile::Event(Log(), "tray_exit"); }

void App::UpdateTrayState(const std::string& word) {
  host::TrayItemId item;
  std::string combo;
  {
    std::shared_lock lock(mu_);
    item = start_stop_;
    combo = hotkey_combo_;
  }
  if (item == 0 || !tray_) return;
  host::ApplyLook(*tray_, item, host::LookForWord(word, combo));
}

void App::ShowWindow() {
  if (host::Host* h = host_.load()) h->Show();
}

void App::ToggleDictation() {
  if (controller::Controller* c = CurrentController()) c->Toggle();
}

void App::PostErrorToast(const std::string& text, const char* kind) {
  if (!notifier_) return;
  if (Error err = notifier_->Error(text)) {
    logfile::Event(Log(), "error", {"stage", "toast", "message", err});
  } else {
    logfile::Event(Log(), "toast_posted", {"kind", kind});
  }
}

void App::HandleHotkey(const std::string& event) {
  controller::Controller* c = CurrentController();
  if (!c) return;
  if (event == hotkey::kToggle) {
    c->Toggle();
  } else if (event == hotkey::kPushStart) {
    Emit("rec:start-source", "push");
    (void)c->StartRecording();
  } else if (event == hotkey::kPushStop) {
    if (c->IsRecording()) (void)c->StopRecording();
  } else if (event == hotkey::kPushDropped) {
    logfile::Event(Log(), "push_dropped", {"state", c->State()});
  } else if (event == hotkey::kPushDeadline) {
    logfile::Event(Log(), "push_deadline");
    if (notifier_) {
      if (Error err = notifier_->Capped())
        logfile::Event(Log(), "error", {"stage", "toast", "message", err});
    }
    if (c->IsRecording()) (void)c->StopRecording();
  }
}

void App::OnState(const std::string& word) {
  Emit("rec:state", word);
  UpdateTrayState(word);
  if (word == "started") {
    sound::Live();
  } else if (word == "stopped" || word == "cancelled") {
    sound::Off();
  }
}

}  // namespace murmel::app
