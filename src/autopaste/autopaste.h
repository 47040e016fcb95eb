// Auto-paste: types Ctrl+V into the window that has the keyboard focus, so that a transcript
// just copied lands in the user's application.
//
// Linux (X11): the foreground window is the input focus window (or, where a window manager
// names one, the _NET_ACTIVE_WINDOW), and its process is the _NET_WM_PID found on it or on the
// nearest ancestor window. Keys are sent through the XTEST extension.
//
// Linux (Wayland): the keys go through the compositor's virtual-keyboard protocol (wlroots
// desktops) with a keymap of murmel's own, else through the desktop's RemoteDesktop portal (GNOME,
// KDE; the desktop asks the user once, its restore token is kept in the data folder); "murmel's
// window has the focus" is whether one of the process's GTK windows is active. Held modifiers
// cannot be seen there (and do not get in the way: the compositor applies the sending keyboard's
// modifiers). Where the compositor offers no way to send keys, Send fails with
// ErrPasteUnavailable() and types nothing.
#pragma once

#include <string>

#include "base/error.h"

namespace murmel::autopaste {

// "foreground window belongs to murmel": the focus is on this process's own window, so nothing
// was typed. An expected outcome, not a fault; compare with Is().
const Error& ErrForegroundSelf();

// "pasting is not available on this desktop": no way to send keys to other windows exists in this
// session; the text stays on the clipboard for the user to paste. Compare with Is().
const Error& ErrPasteUnavailable();

// How this session pastes, for the log: "xtest" (X11), "virtual-keyboard" or "remote-desktop"
// (Wayland), "none" (Wayland without a way), "sendinput" (Windows).
std::string Method();

// Waits 80 ms, refuses with ErrForegroundSelf() when this process owns the foreground window,
// releases the modifier keys the user still holds (Ctrl, Alt, Shift, left and right Win, in this
// order) and sends Ctrl down, V down, V up, Ctrl up as one batch. Two calls never interleave
// their keys: each holds the paste lock for its whole run. A batch the system takes only in part
// fails with "<sender> sent %d of %d events: %w" (sender "XTest" on Linux, "SendInput" on
// Windows), after releasing whatever keys the part that went through left pressed.
Error Send();

}  // namespace murmel::autopaste
