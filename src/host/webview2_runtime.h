// Where the WebView2 runtime comes from on Windows: WebView2Loader.dll beside the executable,
// else the installed Evergreen runtime, found as the loader finds it (the runtime's client key
// in the machine's 32-bit and 64-bit registry views and in the user's, each naming the
// installed version, "pv", and its install folder, "location"). The rules are portable and
// tested everywhere; webview2_runtime_win.cpp reads the registry.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace murmel::host::webview2 {

// The client id of the Evergreen WebView2 runtime in EdgeUpdate's registry keys.
inline constexpr const char* kRuntimeClientId = "{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

enum class Hive { kLocalMachine, kCurrentUser };

// One place the runtime may be registered, in the order they are tried.
struct RegistrySource {
  Hive hive;
  std::string key;        // under the hive
  bool wow64_32 = false;  // the 32-bit registry view (where 64-bit Windows keeps EdgeUpdate)
};
std::vector<RegistrySource> RuntimeSources();

// Reads a string value; nullopt when the key or value is missing or not a string.
using RegistryRead =
    std::function<std::optional<std::string>(const RegistrySource& source, std::string_view value)>;

struct Runtime {
  std::string version;  // "120.0.2210.144"
  std::string folder;   // <location>\<version>
  // The runtime's client DLL for x64, which the loader hands the environment request to.
  std::string client_dll;
};

// "0.0.0.0" and empty versions mean "not installed" (an uninstalled runtime leaves that behind);
// otherwise four dot-separated numbers.
bool IsInstalledVersion(std::string_view pv);

// The first registered runtime with a usable version and location; nullopt when none is.
// `exists` tells whether a file exists (the client DLL must).
std::optional<Runtime> FindRuntime(const RegistryRead& read,
                                   const std::function<bool(const std::string&)>& exists);

// The runtime installed on this machine (registry and file system of Windows).
std::optional<Runtime> FindInstalledRuntime();

// The start-up failure text when no runtime can be found.
inline constexpr const char* kMissingRuntimeText =
    "the Microsoft Edge WebView2 Runtime is not installed. Install it from "
    "https://developer.microsoft.com/microsoft-edge/webview2/ (the Evergreen Bootstrapper), "
    "then start murmel again";

}  // namespace murmel::host::webview2
