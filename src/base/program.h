// Where murmel's own programs are (Linux). Users run `murmel`, a small launcher that hands
// `--toggle` to a running instance without loading the toolkit and otherwise starts the window
// application, `murmel-app`. In a build tree the two sit side by side; installed, `murmel` is in
// <prefix>/bin and `murmel-app` in the private folder <prefix>/lib/murmel, beside the engine.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace murmel::program {

inline constexpr std::string_view kLauncherName = "murmel";
inline constexpr std::string_view kAppName = "murmel-app";

// True when path names an executable regular file.
using IsProgram = std::function<bool(const std::string& path)>;

// Where the window application may be for a launcher at `launcher` (an absolute path), best
// first: beside it (a build tree), then <prefix>/lib/murmel when the launcher is <prefix>/bin/...
std::vector<std::string> AppCandidates(std::string_view launcher);

// The program users run for the executable `exe`: when exe is the window application, the
// launcher that starts it (beside it, or <prefix>/bin/murmel for <prefix>/lib/murmel/murmel-app)
// if that exists; otherwise exe itself. Autostart entries and key bindings name this program.
std::string LauncherFor(std::string_view exe, const IsProgram& is_program);

// This process's executable (/proc/self/exe); empty when it cannot be read.
std::string SelfPath();
// LauncherFor(SelfPath()) on the real file system; empty when SelfPath() is.
std::string LauncherPath();
// True for an executable regular file.
bool IsExecutableFile(const std::string& path);

}  // namespace murmel::program
