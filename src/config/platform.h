// The operating-system calls behind the settings module (config_linux.cpp, config_win.cpp).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace murmel::config::platform {

Platform Current();
// The environment values of this process.
Environment ReadEnvironment();
// Full path of an executable found on the executable search path, or "". On Linux a program
// installed in murmel's private folder (<prefix>/lib/murmel beside <prefix>/bin) comes first.
std::string FindProgram(std::string_view name);
// Writes bytes to a new temporary file "config-*.tmp" in dir (mode 0600), flushes it to disk and
// renames it over target. The temporary file never survives a failure.
Error WriteFileAtomic(const std::string& dir, const std::string& target, std::string_view bytes);
// mkdir with its parents, mode 0755.
Error MkdirAll(const std::string& path);

}  // namespace murmel::config::platform
