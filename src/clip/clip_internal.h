// Internals of the clip module shared by its portable code, its platform files and its tests.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace murmel::clip::internal {

// The text as it goes to the clipboard: non-UTF-8 bytes become U+FFFD. Refuses an empty text and
// one holding a NUL character (see Write).
Result<std::string> ClipboardText(std::string_view text);

// Windows data: the clipboard format of Unicode text and the text in that format (UTF-16 code
// units, NUL-terminated, as the clipboard memory block holds it).
inline constexpr unsigned kCfUnicodeText = 13;
std::u16string UnicodeText(std::string_view utf8);

// How long Write waits for the thread that runs the clipboard to take the write up.
inline constexpr std::chrono::seconds kLoopTimeout{5};

// The platform's clipboard service: offers the (valid UTF-8) text. Its error is wrapped by Write.
Error SetText(const std::string& utf8);

#ifdef __linux__
// In a Wayland session: the data-control protocol where the compositor offers it, else wl-copy.
Error SetTextWayland(const std::string& utf8);
// How SetTextWayland reaches the clipboard on this compositor: "data-control", "wl-copy" or
// "none" (no compositor answered).
std::string_view WaylandMethod();
#endif

}  // namespace murmel::clip::internal
