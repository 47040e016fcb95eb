/*
 * Picks an installed WebView2 runtime by trying the registry places in order and building the DLL
 * path from the first entry that passes all checks. Registry and file access come in as callbacks,
 * so these rules call no Windows API themselves.
 */
#include "host/webview2_runtime.h"

namespace murmel::host::webview2 {

std::vector<RegistrySource> RuntimeSources() {
  const std::string clients =
      std::string("Software\\Microsoft\\EdgeUpdate\\Clients\\") + kRuntimeClientId;
  // Per-machine installs (64-bit Windows keeps EdgeUpdate in the 32-bit view), then per-user.
  return {{Hive::kLocalMachine, clients, true},
          {Hive::kLocalMachine, clients, false},
          {Hive::kCurrentUser, clients, false}};
}

bool IsInstalledVersion(std::string_view pv) {
  if (pv.empty() || pv == "0.0.0.0") return false;
  int parts = 0;
  size_t digits = 0;
  for (char c : pv) {
    if (c == '.') {
      if (digits == 0) return false;
      parts++;
      digits = 0;
      continue;
    }
    if (c < '0' || c > '9') return false;
    digits++;
  }
  return digits > 0 && parts == 3;
}

std::optional<Runtime> FindRuntime(const RegistryRead& read,
                                   const std::function<bool(const std::string&)>& exists) {
  for (const auto& source : RuntimeSources()) {
    auto pv = read(source, "pv");
    if (!pv || !IsInstalledVersion(*pv)) continue;
    auto location = read(source, "location");
    if (!location || location->empty()) continue;
    std::string base = *location;
    while (!base.empty() && (base.back() == '\\' || base.back() == '/')) base.pop_back();
    Runtime r;
    r.version = *pv;
    r.folder = base + "\\" + *pv;
    r.client_dll = r.folder + "\\EBWebView\\x64\\EmbeddedBrowserWebView.dll";
    // A stale entry only moves the search on, so it cannot hide a working install in a later
    // source.
    if (!exists(r.client_dll)) continue;
    return r;
  }
  return std::nullopt;
}

}  // namespace murmel::host::webview2
