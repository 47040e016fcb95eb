// Forced into every test program of the Windows build: the few POSIX names the portable suites
// use, on top of the C runtime of mingw-w64.
#pragma once

#ifdef __cplusplus
#define _USE_MATH_DEFINES
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#ifndef EDQUOT
#define EDQUOT 122  // Linux's value, which the portable rules are tested with
#endif

namespace murmel::testing::compat {
// The suites name the data folder's base XDG_DATA_HOME, as on Linux; on Windows the same base is
// %LOCALAPPDATA%, so setting one sets the other.
inline const char* BaseVariable(const char* name) {
  return std::strcmp(name, "XDG_DATA_HOME") == 0 ? "LOCALAPPDATA" : name;
}
}  // namespace murmel::testing::compat

// mkdir with a mode, which Windows does not have.
#include <direct.h>
inline int mkdir(const char* path, unsigned /*mode*/) { return _mkdir(path); }

inline int setenv(const char* name, const char* value, int overwrite) {
  name = murmel::testing::compat::BaseVariable(name);
  if (!overwrite && std::getenv(name)) return 0;
  return _putenv_s(name, value) == 0 ? 0 : -1;
}
inline int unsetenv(const char* name) {
  return _putenv_s(murmel::testing::compat::BaseVariable(name), "") == 0 ? 0 : -1;
}
#endif
