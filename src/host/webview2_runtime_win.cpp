// The registry and file system behind FindRuntime.
#include <windows.h>

#include "base/win32.h"
#include "host/webview2_runtime.h"

namespace murmel::host::webview2 {

std::optional<Runtime> FindInstalledRuntime() {
  auto read = [](const RegistrySource& s, std::string_view value) -> std::optional<std::string> {
    HKEY root = s.hive == Hive::kLocalMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
    // One view flag is set in either case, so the result does not depend on the bitness of this
    // process. A value of another type than REG_SZ fails the call.
    DWORD flags = RRF_RT_REG_SZ | (s.wow64_32 ? RRF_SUBKEY_WOW6432KEY : RRF_SUBKEY_WOW6464KEY);
    std::wstring key = win::Widen(s.key), name = win::Widen(value);
    DWORD size = 0;
    // This call only asks for the size, in bytes.
    if (::RegGetValueW(root, key.c_str(), name.c_str(), flags, nullptr, nullptr, &size) !=
        ERROR_SUCCESS)
      return std::nullopt;
    // One element more than reported: 10 bytes give 5 + 1 elements, so 12 bytes are offered to the
    // second call.
    std::wstring data(size / sizeof(wchar_t) + 1, L'\0');
    size = static_cast<DWORD>(data.size() * sizeof(wchar_t));
    if (::RegGetValueW(root, key.c_str(), name.c_str(), flags, nullptr, data.data(), &size) !=
        ERROR_SUCCESS)
      return std::nullopt;
    // Cuts at the first NUL; the padding would otherwise end up inside the version and path
    // strings.
    data.resize(wcslen(data.c_str()));
    return win::Narrow(data);
  };
  auto exists = [](const std::string& path) {
    DWORD a = ::GetFileAttributesW(win::Widen(path).c_str());
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
  };
  return FindRuntime(read, exists);
}

}  // namespace murmel::host::webview2
