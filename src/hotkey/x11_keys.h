// X11 side of the hotkey module: the X keysyms that stand for a Windows virtual-key code.
#pragma once

#include <cstdint>
#include <vector>

namespace murmel::hotkey::x11 {

// The keysyms of a virtual-key code, the preferred one first: one for an ordinary key, left and
// right (and Meta for Alt) for the modifier keys 16, 17 and 18. Empty for an unknown code.
std::vector<unsigned long> KeysymsFor(uint32_t code);

}  // namespace murmel::hotkey::x11
