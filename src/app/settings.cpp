// Settings changes from the page, and the hotkey swap they may need: the new registration
// replaces the live one, or the previous one is restored and the file put back to match.
#include <optional>

#include "app/app.h"
#include "base/text.h"
#include "base/try.h"

namespace murmel::app {

void App::SetHotkeyFailure(const Error& err) {
  std::string text = "Global hotkey unavailable: " + err.message();
  {
    std::unique_lock lock(mu_);
    hotkey_error_ = text;
  }
  logfile::Event(Log(), "error", {"stage", "hotkey_register", "message", err});
  PostErrorToast(text, "hotkey_error");
  AddHotkeyUnavailable(text);
}

void App::AddHotkeyUnavailable(const std::string& text) {
  {
    std::unique_lock lock(mu_);
    if (hotkey_unavailable_ != 0 || start_stop_ == 0) return;
  }
  host::TrayItemId id = host::AddHotkeyUnavailable(*tray_, text);
  {
    std::unique_lock lock(mu_);
    hotkey_unavailable_ = id;
  }
  UpdateShortcutOffer();
}

void App::InstallHotkey(hotkey::Hotkey registration, const std::string& combo) {
  host::TrayItemId item;
  // Where the desktop owns the key (Wayland), the key it reports is the one shown.
  std::string shown = registration.Trigger();
  if (shown.empty()) shown = combo;
  hotkey::Hotkey replaced;
  {
    std::unique_lock lock(mu_);
    replaced = std::move(hotkey_);
    hotkey_ = std::move(registration);
    hotkey_combo_ = shown;
    hotkey_error_.clear();
    item = hotkey_unavailable_;
    hotkey_unavailable_ = 0;
  }
  // Closing a registration waits for its threads: never under the lock.
  if (replaced) {
    if (Error err = replaced.Close())
      logfile::Event(Log(), "error", {"stage", "hotkey_unregister", "message", err});
  }
  if (item != 0 && tray_) tray_->SetHidden(item, true);
}

hotkey::Options App::HotkeyOptions() {
  hotkey::Options o;
  o.on_trigger_changed = [this](const std::string& trigger) {
    {
      std::unique_lock lock(mu_);
      hotkey_combo_ = trigger;
    }
    logfile::Event(Log(), "hotkey_trigger_changed", {"trigger", trigger});
    if (controller::Controller* c = CurrentController()) UpdateTrayState(c->State());
  };
  return o;
}

void App::HotkeyChangeFailed(const Error& err, const char* rollback) {
  logfile::Event(Log(), "hotkey_change_failed", {"message", err, "rollback", rollback});
  PostErrorToast("Hotkey change failed. The previous hotkey is still active.",
                 "hotkey_change_error");
}

Error App::SetConfig(const config::Config& cfg) {
  // One change at a time, end to end: two quick changes would otherwise each read the previous
  // settings, save and swap the hotkey in any order, leaving the live hotkey different from the
  // file.
  std::lock_guard change(change_mu_);
  if (closing_) return ErrNotReady();
  controller::Controller* c = TRY(Ready());
  auto prev = TRY(config::Load());
  if (Error err = c->SetConfig(cfg)) {
    logfile::Event(Log(), "config_rejected", {"message", err});
    return err;
  }
  auto saved = [&](const char* hotkey_word) {
    logfile::Event(Log(), "config_saved",
                   {"hotkey", hotkey_word, "hotkey_mode", cfg.HotkeyMode, "language", cfg.Language,
                    "auto_paste", cfg.AutoPaste, "silence_threshold_db", cfg.SilenceThresholdDB});
  };
  auto same = hotkey::Equivalent(prev.Hotkey, cfg.Hotkey);
  if (same && *same && prev.HotkeyMode == cfg.HotkeyMode) {
    saved("unchanged");
    return {};
  }

  // Saves cfg again with the previous hotkey and mode, so the file names what is live.
  auto save_previous_hotkey = [&] {
    config::Config back = cfg;
    back.Hotkey = prev.Hotkey;
    back.HotkeyMode = prev.HotkeyMode;
    return config::Save(back);
  };

  hotkey::Hotkey live;
  {
    std::unique_lock lock(mu_);
    live = std::move(hotkey_);
    hotkey_ = hotkey::Hotkey();
  }
  const bool had_live = static_cast<bool>(live);
  if (had_live) {
    if (Error close_err = live.Close()) {
      {
        std::unique_lock lock(mu_);
        hotkey_ = std::move(live);
      }
      Error save_err = save_previous_hotkey();
      HotkeyChangeFailed(close_err, "previous_registration_retained");
      return Join(close_err, save_err);
    }
  }

  auto handler = [this](const hotkey::Event& e) { HandleHotkey(e); };
  auto reg = hotkey::Register(cfg.Hotkey, cfg.HotkeyMode, handler, HotkeyOptions());
  if (!reg) {
    Error restore_err;
    std::optional<hotkey::Hotkey> restored;
    if (had_live) {
      auto r = hotkey::Register(prev.Hotkey, prev.HotkeyMode, handler, HotkeyOptions());
      if (r) {
        restored = std::move(*r);
      } else {
        restore_err = r.error();
      }
    }
    Error save_err = save_previous_hotkey();
    if (!restored) {
      SetHotkeyFailure(Join(reg.error(), restore_err));
    } else {
      InstallHotkey(std::move(*restored), prev.Hotkey);
      HotkeyChangeFailed(reg.error(), "previous_registration_restored");
    }
    return Join(reg.error(), restore_err, save_err);
  }
  InstallHotkey(std::move(*reg), cfg.Hotkey);
  logfile::Event(Log(), "hotkey_registered",
                 {"combo", cfg.Hotkey, "mode", cfg.HotkeyMode, "source", "config"});
  saved("applied");
  UpdateTrayState(c->State());
  return {};
}

}  // namespace murmel::app
