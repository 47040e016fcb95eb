// Test helper for the Windows suites under wine: a host path (the build's "/work/...") as the
// Windows program sees it, on drive Z:, which wine maps to the host's root.
#pragma once

#include <string>

namespace murmel::testing {

inline std::string WinePath(std::string p) {
  if (!p.empty() && p[0] == '/') p = "Z:" + p;
  for (char& c : p)
    if (c == '/') c = '\\';
  return p;
}

}  // namespace murmel::testing
