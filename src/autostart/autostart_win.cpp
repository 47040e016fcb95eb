// Windows: the string value under the current user's Run key.
#include <windows.h>

#include "autostart/autostart.h"
#include "base/win32.h"

namespace murmel::autostart {
namespace {

// An open registry key, closed on every way out.
class Key {
 public:
  ~Key() {
    if (h_) ::RegCloseKey(h_);
  }
  // Pass this to an API only while the key is empty: a handle already held would be overwritten
  // and never closed.
  HKEY* put() { return &h_; }
  HKEY get() const { return h_; }

 private:
  HKEY h_ = nullptr;
};

}  // namespace

Result<std::string> ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return win::LastError("find executable path");
    // A result equal to the buffer size means the path was cut off. A path of 300 characters fills
    // the first 260, the buffer doubles to 520, and the second call returns 300.
    if (n < buf.size()) {
      buf.resize(n);
      return win::Narrow(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

State Status() {
  auto exe = ExecutablePath();
  if (!exe.ok()) return {};
  return StatusFor(kName, *exe);
}

State StatusFor(std::string_view name, std::string_view exe) {
  Key key;
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, win::Widen(kRunKey).c_str(), 0, KEY_QUERY_VALUE,
                      key.put()) != ERROR_SUCCESS)
    return {};
  std::wstring wname = win::Widen(name);
  DWORD type = 0, size = 0;
  // Without a buffer this call only reports the type and the size in bytes.
  if (::RegQueryValueExW(key.get(), wname.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
    return {};
  if (type != REG_SZ && type != REG_EXPAND_SZ) return {};
  // The size counts bytes, not characters: "abc" with its terminator is 8 bytes, so the buffer
  // gets 8 / 2 + 1 = 5 characters. If the value outgrows that before the second query, the query
  // fails and the default State is returned.
  std::wstring data(size / sizeof(wchar_t) + 1, L'\0');
  size = static_cast<DWORD>(data.size() * sizeof(wchar_t));
  if (::RegQueryValueExW(key.get(), wname.c_str(), nullptr, &type,
                         reinterpret_cast<BYTE*>(data.data()), &size) != ERROR_SUCCESS)
    return {};
  // The stored string may or may not include its terminator, so trailing nulls are dropped before
  // the comparison.
  data.resize(size / sizeof(wchar_t));
  while (!data.empty() && data.back() == L'\0') data.pop_back();
  return CompareRunValue(win::Narrow(data), exe, true);
}

Error SetValue(std::string_view name, bool enable, std::string_view exe) {
  Key key;
  // Opens the key or creates it when absent, for disabling too; KEY_SET_VALUE covers both writing
  // and deleting.
  LSTATUS rc = ::RegCreateKeyExW(HKEY_CURRENT_USER, win::Widen(kRunKey).c_str(), 0, nullptr, 0,
                                 KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, key.put(), nullptr);
  if (rc != ERROR_SUCCESS)
    return Error::Wrap("open startup registry key", win::SystemError("", rc));
  std::wstring wname = win::Widen(name);
  if (enable) {
    if (exe.empty()) return Error::New("executable path is empty");
    std::wstring data = win::Widen(RunValue(exe));
    // The length is in bytes and includes the terminator: 40 characters give 82.
    rc = ::RegSetValueExW(key.get(), wname.c_str(), 0, REG_SZ,
                          reinterpret_cast<const BYTE*>(data.c_str()),
                          static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
    if (rc != ERROR_SUCCESS) return Error::Wrap("write startup entry", win::SystemError("", rc));
    return {};
  }
  // A value that does not exist counts as removed.
  rc = ::RegDeleteValueW(key.get(), wname.c_str());
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND)
    return Error::Wrap("remove startup entry", win::SystemError("", rc));
  return {};
}

}  // namespace murmel::autostart
