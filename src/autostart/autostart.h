// Start at sign-in: a per-user sign-in entry that starts the program, and whether that entry
// names the running executable.
//
// Linux: the desktop entry $XDG_CONFIG_HOME/autostart/<name>.desktop (else ~/.config/autostart)
// whose Exec line names the executable. Windows: the string value <name> under the current
// user's Run key holding the executable's path in double quotes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace murmel::autostart {

// The name of the sign-in entry.
inline constexpr const char* kName = "murmel";

// Sent to the page as {"enabled": ..., "stale": ...}. At most one is true.
struct State {
  bool Enabled = false;  // the entry exists and names the running executable
  bool Stale = false;    // the entry exists but names another file
  bool operator==(const State&) const = default;
};
// The JSON text {"enabled":bool,"stale":bool}.
std::string ToJSON(const State& s);

// The state for the running executable under kName; both flags false when the executable's
// path cannot be found. Never fails.
State Status();
// The state of the entry `name` for the given executable path. Never fails: a missing or
// unreadable entry gives both flags false.
State StatusFor(std::string_view name, std::string_view exe);
// Writes (enable) or removes the entry `name`. Enabling with an empty path fails with
// "executable path is empty"; removing an entry that does not exist succeeds.
Error SetValue(std::string_view name, bool enable, std::string_view exe);

// The full path of the running executable.
Result<std::string> ExecutablePath();

// ---- Rules shared by every platform (pure text, tested everywhere) ----

// Compares the data of a Windows Run value with the executable path: white space trimmed at both
// ends, one pair of enclosing double quotes dropped, both paths cleaned lexically (either
// separator), compared ignoring letter case when ignore_case (Windows) is set.
State CompareRunValue(std::string_view data, std::string_view exe, bool ignore_case);
// The Run value's data for an executable: the path in double quotes.
std::string RunValue(std::string_view exe);
// The Run key under HKEY_CURRENT_USER.
inline constexpr const char* kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// The desktop entry that starts `exe` at sign-in (freedesktop autostart).
std::string DesktopEntry(std::string_view exe);
// One argument of an Exec line: double quotes with the escapes the desktop entry format allows
// inside them (", `, $ and \), and "%" doubled. Paired with ParseExec.
std::string QuoteExecArg(std::string_view arg);
// The arguments of an Exec value (after the string-level unescaping of the file's value).
// Fails on an unterminated quote. A backslash before any other character inside quotes is kept
// as it is. Field codes such as %f are dropped; "%%" gives "%".
Result<std::vector<std::string>> ParseExec(std::string_view exec);
// The state of a desktop entry file's text for the executable path (case-sensitive, cleaned
// lexically). An entry that is hidden or switched off counts as absent; an entry whose Exec is
// missing, unreadable or not exactly the executable with no arguments counts as stale.
State CompareDesktopEntry(std::string_view text, std::string_view exe);

}  // namespace murmel::autostart
