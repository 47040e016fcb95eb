/*
 * Maps Windows virtual-key codes to X keysyms, by arithmetic for letters, digits and function keys
 * and by a table for the rest. Order matters: the portal trigger names the first keysym and the
 * X11 grab takes the first one that has a keycode, while the key-state check accepts any in the
 * list.
 */
#include "hotkey/x11_keys.h"

#include <X11/keysym.h>

namespace murmel::hotkey::x11 {

std::vector<unsigned long> KeysymsFor(uint32_t code) {
  // Letters give lower-case keysyms: 67 ('C') becomes XK_a + 2, which is XK_c.
  if (code >= 'A' && code <= 'Z') return {XK_a + (code - 'A')};
  if (code >= '0' && code <= '9') return {XK_0 + (code - '0')};
  // 112 is F1, 123 is F12 and 135 is F24.
  if (code >= 112 && code <= 135) return {XK_F1 + (code - 112)};
  switch (code) {
    case 8: return {XK_BackSpace};
    case 9: return {XK_Tab};
    case 13: return {XK_Return};
    case 16: return {XK_Shift_L, XK_Shift_R};
    case 17: return {XK_Control_L, XK_Control_R};
    case 18: return {XK_Alt_L, XK_Alt_R, XK_Meta_L, XK_Meta_R};
    case 27: return {XK_Escape};
    case 32: return {XK_space};
    case 33: return {XK_Prior};
    case 34: return {XK_Next};
    case 35: return {XK_End};
    case 36: return {XK_Home};
    case 37: return {XK_Left};
    case 38: return {XK_Up};
    case 39: return {XK_Right};
    case 40: return {XK_Down};
    case 46: return {XK_Delete};
    case 91: return {XK_Super_L};
    case 92: return {XK_Super_R};
    case 186: return {XK_semicolon};
    case 187: return {XK_equal};
    case 188: return {XK_comma};
    case 189: return {XK_minus};
    case 190: return {XK_period};
    case 191: return {XK_slash};
    case 192: return {XK_grave};
    case 219: return {XK_bracketleft};
    case 220: return {XK_backslash};
    case 221: return {XK_bracketright};
    case 222: return {XK_apostrophe};
    default: return {};
  }
}

}  // namespace murmel::hotkey::x11
