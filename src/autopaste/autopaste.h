// Auto-paste: types Ctrl+V into the window that has the keyboard focus, so that a transcript
// just copied lands in the user's application.
//
// Linux (X11): the foreground window is the input focus window (or, where a window manager
// names one, the _NET_ACTIVE_WINDOW), and its process is the _NET_WM_PID found on it or on the
// nearest ancestor window. Keys are sent through the XTEST extension.
#pragma once

#include "base/error.h"

namespace murmel::autopaste {

// "foreground window belongs to murmel": the focus is on this process's own window, so nothing
// was typed. An expected outcome, not a fault; compare with Is().
const Error& ErrForegroundSelf();

// Waits 80 ms, refuses with ErrForegroundSelf() when this process owns the foreground window,
// releases the modifier keys the user still holds (Ctrl, Alt, Shift, left and right Win, in this
// order) and sends Ctrl down, V down, V up, Ctrl up as one batch. Two calls never interleave
// their keys: each holds the paste lock for its whole run. A batch the system takes only in part
// fails with "<sender> sent %d of %d events: %w" (sender "XTest" on Linux, "SendInput" on
// Windows), after releasing whatever keys the part that went through left pressed.
Error Send();

}  // namespace murmel::autopaste
