// Test helper for the Windows suites under wine: a host path (the build's "/work/...") as the
// Windows program sees it, on drive Z:, which wine maps to the host's root.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace murmel::testing {

// A path of the build a Windows suite is given through its CTest environment (not compiled in,
// so that the suite's objects are the same in every checkout and come from the compiler cache).
// Ends the program with a message when the variable is unset.
inline std::string BuildPathFromEnv(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) {
    std::fprintf(stderr, "%s is not set: run this suite through CTest, which sets it\n", name);
    std::exit(2);
  }
  return v;
}

inline std::string WinePath(std::string p) {
  if (!p.empty() && p[0] == '/') p = "Z:" + p;
  for (char& c : p)
    if (c == '/') c = '\\';
  return p;
}

}  // namespace murmel::testing
