// The application object: builds every component in order at start-up, exposes the bound
// methods the page calls, routes tray clicks and hotkey events to the dictation controller, and
// tears everything down in order at shutdown.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>

#include "app/model_source.h"
#include "app/tasks.h"
#include "base/error.h"
#include "base/signal.h"
#include "config/config.h"
#include "controller/controller.h"
#include "host/host.h"
#include "host/tray.h"
#include "hotkey/hotkey.h"
#include "logfile/logfile.h"
#include "modelget/modelget.h"
#include "store/store.h"
#include "whisperd/whisperd.h"

namespace murmel::app {

// "application is not ready": a page call before start-up has published the controller.
const Error& ErrNotReady();

// "murmel could not start (<stage>): <error>"
std::string FatalText(const std::string& stage, const Error& err);

class App {
 public:
  App();
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The bound methods (page calls), by name.
  host::MethodTable Methods();

  // Points the model downloader at another source (automated tests only, see model_source.h).
  // Called before the host runs, so before Startup.
  void UseModelSource(ModelSource source) { model_source_ = std::move(source); }

  // The host's start-up hook (on a thread of the host's). Fatal failures end the process.
  void Startup(host::Host& host);
  // The host's shutdown hook; the sequence runs at most once.
  void Shutdown();
  // Shows and restores the window (tray, second launch).
  void ShowWindow();
  // A toggle asked for from outside (a second launch with --toggle).
  void ToggleDictation();
  // Reports a start-up failure (stderr, log, error box) and ends the process with status 1.
  [[noreturn]] void FatalStartup(const std::string& stage, const Error& err);

  // Hotkey events ("toggle", "push_start", ...), on the hotkey module's threads.
  void HandleHotkey(const std::string& event);

 private:
  controller::Controller* CurrentController() const;
  modelget::Manager* CurrentModels() const;
  whisperd::Manager* CurrentWhisperd() const;
  Result<controller::Controller*> Ready() const;
  logfile::Logger* Log() const { return log_.load(); }
  void Emit(const char* name, const host::Json& payload);

  // Tray.
  void StartTray();
  void TrayReady();
  void TrayExit();
  void UpdateTrayState(const std::string& word);
  void SetHotkeyFailure(const Error& err);
  void AddHotkeyUnavailable(const std::string& text);
  void InstallHotkey(hotkey::Hotkey registration, const std::string& combo);
  void HotkeyChangeFailed(const Error& err, const char* rollback);
  // Registration options: where the desktop owns the key, its reports of the user's own choice
  // update the key shown in the tray.
  hotkey::Options HotkeyOptions();
  // The desktop-shortcut offer (Wayland on GNOME): tray item and bound methods.
  void UpdateShortcutOffer();
  host::Json DesktopShortcutJson();
  Error SetDesktopShortcut(bool add);
  void PostErrorToast(const std::string& text, const char* kind);

  // Bound methods with logic of their own.
  Error CopyTranscript(int64_t id);
  Error SetAutostart(bool enabled);
  Error SetConfig(const config::Config& cfg);

  void OnState(const std::string& word);

  std::atomic<host::Host*> host_{nullptr};
  // Taken shared by Emit and exclusively by shutdown when it lets go of the host.
  std::shared_mutex emit_mu_;
  std::atomic<logfile::Logger*> log_{nullptr};
  std::unique_ptr<logfile::File> log_file_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<controller::Notifier> notifier_;
  std::unique_ptr<whisperd::Manager> whisperd_owned_;
  std::unique_ptr<controller::Controller> controller_owned_;
  std::unique_ptr<modelget::Manager> models_owned_;
  std::unique_ptr<host::Tray> tray_;
  std::optional<ModelSource> model_source_;  // set before start-up, read only by it

  mutable std::shared_mutex mu_;
  controller::Controller* controller_ = nullptr;  // guarded by mu_
  modelget::Manager* models_ = nullptr;           // guarded by mu_
  whisperd::Manager* whisperd_ = nullptr;         // guarded by mu_
  hotkey::Hotkey hotkey_;                         // guarded by mu_
  std::string hotkey_combo_;                      // guarded by mu_
  std::string hotkey_error_;                      // guarded by mu_
  host::TrayItemId hotkey_unavailable_ = 0;       // guarded by mu_
  host::TrayItemId start_stop_ = 0;               // guarded by mu_
  host::TrayItemId shortcut_offer_ = 0;           // guarded by mu_

  // One settings change at a time, from the page's call to the live hotkey and the file. Taken
  // before mu_, never while holding it; mu_ itself is never held across a slow call.
  std::mutex change_mu_;
  bool closing_ = false;  // guarded by change_mu_: shutdown has begun, no more changes

  // The application's own short-lived threads, waited for at shutdown.
  TaskGroup tasks_;

  Signal tray_ready_;
  Signal tray_done_;
  std::once_flag shutdown_once_;
  std::once_flag tray_quit_once_;
};

}  // namespace murmel::app
