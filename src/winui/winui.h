// System settings of the signed-in user that the window needs, and the start-up error box.
//
// Linux: the text scale is GSettings org.gnome.desktop.interface text-scaling-factor; the error
// box is a modal GTK message dialog when a display can be opened, else the text goes to the
// standard error stream only. Windows: HKCU\Software\Microsoft\Accessibility TextScaleFactor
// (a percentage) and MessageBoxW.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace murmel::winui {

// The system text scale as a factor from 1 to 4; 1 when it cannot be read or is out of range.
double TextScaleFactor();

// Shows a blocking error box with the title and message and returns when it is dismissed; with
// no display, writes "<title>: <message>" to the standard error stream and returns at once.
// Safe to call from any thread: when another thread runs the GTK main loop, the box is shown
// there and this call waits for it.
void ShowError(std::string_view title, std::string_view message);

// ---- Rules shared by every platform ----

// A factor from 1 to 4 (both included) is kept; anything else, NaN included, gives 1.
double ValidScale(double factor);
// The Windows TextScaleFactor percentage as a factor (125 gives 1.25), with ValidScale's range.
double ScaleFromPercent(int64_t percent);
// Text for a system call that takes a C string: one holding a NUL character is passed as absent
// (empty), invalid UTF-8 bytes become U+FFFD.
std::string BoxText(std::string_view s);

// The registry value read on Windows, and the MessageBoxW style (MB_ICONERROR|MB_SETFOREGROUND).
inline constexpr const char* kAccessibilityKey = "Software\\Microsoft\\Accessibility";
inline constexpr const char* kTextScaleValue = "TextScaleFactor";
inline constexpr unsigned kMessageBoxStyle = 0x00010010;

// The GSettings schema and key read on Linux.
inline constexpr const char* kInterfaceSchema = "org.gnome.desktop.interface";
inline constexpr const char* kTextScaleKey = "text-scaling-factor";

}  // namespace murmel::winui
