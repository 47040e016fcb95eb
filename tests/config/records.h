// The two records the save-loop helper and the crash-safety test agree on.
#pragma once

#include <string>

#include "config/config.h"

namespace murmel::config::testrecords {

// Both are large, so that writing either takes many pages and a kill can land in the middle.
inline Config A() {
  Config c;
  c.MicDevice = std::string(48 * 1024, 'a');
  c.Hotkey = "ctrl+shift+a";
  c.HotkeyMode = "toggle";
  c.Language = "en";
  c.SilenceThresholdDB = -50;
  c.UIScale = 1;
  c.WhisperIdleUnloadSec = 45;
  return c;
}

inline Config B() {
  Config c = A();
  c.Hotkey = "ctrl+alt+b";
  c.HotkeyMode = "push";
  c.Language = "ar";
  c.MicDevice = std::string(64 * 1024, 'm');
  c.AutoPaste = true;
  c.UIScale = 0.6;
  c.WhisperIdleUnloadSec = 0;
  return c;
}

}  // namespace murmel::config::testrecords
