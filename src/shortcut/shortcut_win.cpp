// Windows gives applications a global hotkey of their own: nothing to offer here.
#include "shortcut/shortcut.h"

namespace murmel::shortcut {

State Current() { return {}; }
Error Add(std::string_view, std::string_view) {
  return Error::New("this desktop has no custom shortcut settings");
}
Error Remove() { return {}; }
Result<std::string> Accelerator(std::string_view) {
  return Error::New("this desktop has no custom shortcut settings");
}
std::string ToggleCommand() { return "murmel.exe --toggle"; }

}  // namespace murmel::shortcut
