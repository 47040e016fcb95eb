// The desktop-shortcut offer: in a Wayland session on GNOME without a global hotkey, murmel offers
// to add `murmel --toggle` as a custom shortcut in the desktop's keyboard settings (and to remove
// it again). Shown in the tray below "Hotkey unavailable"; the page reaches it through the bound
// methods GetDesktopShortcut and SetDesktopShortcut.
#include <thread>

#include "app/app.h"
#include "base/try.h"
#include "config/config.h"
#include "shortcut/shortcut.h"
#ifndef _WIN32
#include "wayland/session.h"
#endif

namespace murmel::app {

namespace {

bool WaylandSession() {
#ifdef _WIN32
  return false;
#else
  return wayland::Current() == wayland::Session::kWayland;
#endif
}

}  // namespace

// In other sessions the desktop is not asked and the defaults of shortcut::State go to the page.
// The query runs before mu_ is taken, so the lock covers only the read of hotkey_error_.
host::Json App::DesktopShortcutJson() {
  shortcut::State st;
  if (WaylandSession()) st = shortcut::Current();
  bool unavailable;
  {
    std::shared_lock lock(mu_);
    unavailable = !hotkey_error_.empty();
  }
  return host::Json{{"offered", st.offered},
                    {"added", st.added},
                    {"binding", st.binding},
                    {"command", st.command},
                    {"hotkeyUnavailable", unavailable}};
}

// Refuses before changing anything when the desktop offers no shortcut settings, and a config that
// fails to load also returns early through TRY. An outcome of Add or Remove, good or bad, is
// logged and returned.
Error App::SetDesktopShortcut(bool add) {
  if (!WaylandSession() || !shortcut::Current().offered) {
    return Error::New("this desktop has no custom shortcut settings");
  }
  Error err;
  std::string combo;
  if (add) {
    auto cfg = TRY(config::Load());
    combo = cfg.Hotkey;
    err = shortcut::Add(combo, shortcut::ToggleCommand());
  } else {
    err = shortcut::Remove();
  }
  if (err) {
    logfile::Event(Log(), "error", {"stage", "desktop_shortcut", "message", err});
  } else if (add) {
    logfile::Event(Log(), "desktop_shortcut_added", {"combo", combo});
  } else {
    logfile::Event(Log(), "desktop_shortcut_removed");
  }
  // Runs after a failure too, because the tray item is rebuilt from what the desktop reports
  // rather than from what was asked for.
  UpdateShortcutOffer();
  return err;
}

// Reads the ids and flags under a shared lock, then decides and calls the tray without it.
void App::UpdateShortcutOffer() {
  if (!tray_ || !WaylandSession()) return;
  shortcut::State st = shortcut::Current();
  host::TrayItemId item;
  bool unavailable;
  {
    std::shared_lock lock(mu_);
    if (start_stop_ == 0) return;
    item = shortcut_offer_;
    unavailable = hotkey_unavailable_ != 0;
  }
  // An added shortcut stays listed even when the hotkey works, so that it can still be removed.
  // Offered, not added and a working hotkey gives false, and the item is hidden.
  const bool show = st.offered && (st.added || unavailable);
  if (!show) {
    if (item != 0) tray_->SetHidden(item, true);
    return;
  }
  std::string title, tooltip;
  if (st.added) {
    title = "Remove the desktop shortcut " + st.binding;
    tooltip = "Removes the keyboard shortcut murmel added to the desktop's settings";
  } else {
    std::string combo;
    if (auto cfg = config::Load()) combo = cfg->Hotkey;
    // The title shows the accelerator form when the combo converts, otherwise the combo as
    // configured.
    auto accel = shortcut::Accelerator(combo);
    title = "Add " + (accel ? *accel : combo) + " as a desktop shortcut";
    tooltip = "Adds a keyboard shortcut that runs \"murmel --toggle\" to the desktop's settings";
  }
  if (item == 0) {
    // One item serves both adding and removing. The click rereads the desktop's state and asks for
    // the opposite, so a title that has gone stale does not decide. SetDesktopShortcut then calls
    // back into this method, which flips the title.
    item = tray_->AddItem(title, tooltip, [this] {
      std::thread([this] {
        bool added = shortcut::Current().added;
        if (Error err = SetDesktopShortcut(!added)) {
          PostErrorToast("The desktop shortcut could not be changed: " + err.message(),
                         "desktop_shortcut_error");
        }
      }).detach();
    });
    std::unique_lock lock(mu_);
    // Remembered so that later calls retitle or hide this item instead of adding another; 0 means
    // none exists yet.
    shortcut_offer_ = item;
  } else {
    tray_->SetTitle(item, title);
    tray_->SetItemTooltip(item, tooltip);
    tray_->SetHidden(item, false);
  }
}

}  // namespace murmel::app
