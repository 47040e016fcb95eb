// The desktop's own keyboard shortcut for `murmel --toggle`, for desktops that give applications
// no global hotkey. On GNOME murmel can add it itself: a custom keybinding in the desktop's
// settings (GSettings, org.gnome.settings-daemon.plugins.media-keys) under a path of its own, so
// that removing it takes away exactly what murmel added and never the user's own shortcuts.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace murmel::shortcut {

struct State {
  bool offered = false;  // this desktop's shortcut settings can be written (GNOME)
  bool added = false;    // murmel's shortcut is in them
  std::string binding;   // as the desktop stores it: "<Control><Alt>space" (when added)
  std::string command;   // what it runs (when added)
};

// The state now. Never fails: a desktop without these settings is simply not offered.
State Current();

// Adds (or updates) murmel's shortcut for the combination (a hotkey text such as
// "ctrl+alt+space") running command. Errors: "add desktop shortcut: %w" (a combination that does
// not parse; settings that cannot be written), "this desktop has no custom shortcut settings".
Error Add(std::string_view combination, std::string_view command);
// Removes murmel's shortcut (nothing else). Removing what is not there is no error.
Error Remove();

// The desktop's notation of a combination: "<Control><Alt>space", "<Super><Shift>F12".
Result<std::string> Accelerator(std::string_view combination);
// The command that toggles dictation in the running instance: this executable, quoted for the
// desktop's command line, and "--toggle".
std::string ToggleCommand();

}  // namespace murmel::shortcut
