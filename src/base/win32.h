// Windows helpers shared by the *_win.cpp files: UTF-8 <-> UTF-16, system errors as Error
// values, and an owned HANDLE.
#pragma once

#ifndef _WIN32
#error "base/win32.h is for the Windows build only"
#endif

#include <windows.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace murmel::win {

// UTF-8 to UTF-16 and back (invalid sequences become U+FFFD).
std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

// The system's text for a Win32 error code, without the trailing line break. `module` names a
// DLL whose message table holds the code (e.g. "winhttp.dll"), or null for the system's.
std::string SystemMessage(DWORD code, const wchar_t* module = nullptr);
// "context: <system text>" with Code() giving the Win32 code.
Error SystemError(std::string_view context, DWORD code, const wchar_t* module = nullptr);
// The same for GetLastError().
Error LastError(std::string_view context);

// An owned kernel handle (null and INVALID_HANDLE_VALUE both mean none).
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(Handle&& o) noexcept : h_(o.Release()) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) Reset(o.Release());
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { Reset(); }

  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  explicit operator bool() const { return valid(); }
  HANDLE Release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void Reset(HANDLE h = nullptr) {
    if (valid()) ::CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

// An environment variable of this process, as UTF-8 (empty when unset).
std::string GetEnv(const wchar_t* name);

}  // namespace murmel::win
