/*
 * Converts text between UTF-8 and UTF-16 and turns Win32 error codes into Error values with
 * readable text. The conversions and GetEnv call the system twice, first for the length and then
 * to fill a buffer of that size. LastError builds on SystemError, which takes its text from
 * SystemMessage.
 */
#include "base/win32.h"

#include <vector>

namespace murmel::win {

std::wstring Widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  // The explicit length means the view needs no terminator, and n counts none.
  int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr,
                                0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

std::string SystemMessage(DWORD code, const wchar_t* module) {
  wchar_t* buf = nullptr;
  // The system allocates the buffer, which LocalFree releases below. Placeholders such as %1 stay
  // in the text because no arguments are passed for them.
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS;
  HMODULE mod = nullptr;
  if (module) {
    // Finds the DLL only if this process has already loaded it; otherwise the system's table alone
    // is searched.
    mod = ::GetModuleHandleW(module);
    if (mod) flags |= FORMAT_MESSAGE_FROM_HMODULE;
  }
  flags |= FORMAT_MESSAGE_FROM_SYSTEM;
  DWORD n = ::FormatMessageW(flags, mod, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf) {
    text = Narrow(std::wstring_view(buf, n));
    while (!text.empty() &&
           (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
      text.pop_back();
  }
  if (buf) ::LocalFree(buf);
  if (text.empty()) text = "error " + std::to_string(code);
  return text;
}

Error SystemError(std::string_view context, DWORD code, const wchar_t* module) {
  std::string msg(context);
  if (!msg.empty()) msg += ": ";
  msg += SystemMessage(code, module);
  return Error::WithCode(std::move(msg), static_cast<int>(code));
}

Error LastError(std::string_view context) { return SystemError(context, ::GetLastError()); }

std::string GetEnv(const wchar_t* name) {
  DWORD n = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return "";
  std::wstring v(n, L'\0');
  // The first call counts the terminator and this one does not: for "abc" n goes from 4 to 3, and
  // the resize drops the NUL.
  n = ::GetEnvironmentVariableW(name, v.data(), n);
  v.resize(n);
  return Narrow(v);
}

}  // namespace murmel::win
