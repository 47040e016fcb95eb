// Windows side of the settings module: environment, executable search, folders, atomic write.
#include <windows.h>

#include <random>
#include <string>

#include "base/process.h"
#include "base/try.h"
#include "base/win32.h"
#include "config/platform.h"

namespace murmel::config::platform {

namespace {
constexpr int kBusyAttempts = 40;
constexpr DWORD kBusyDelayMs = 50;
}  // namespace

Platform Current() { return Platform::kWindows; }

Environment ReadEnvironment() {
  Environment env;
  env.local_app_data = win::GetEnv(L"LOCALAPPDATA");
  return env;
}

std::string FindProgram(std::string_view name) { return LookPath(name); }

Error MkdirAll(const std::string& path) {
  if (path.empty()) return Error::New("mkdir: empty path");
  std::wstring w = win::Widen(path);
  DWORD attr = ::GetFileAttributesW(w.c_str());
  if (attr != INVALID_FILE_ATTRIBUTES) {
    if (attr & FILE_ATTRIBUTE_DIRECTORY) return {};
    return win::SystemError("mkdir " + path, ERROR_DIRECTORY);
  }
  size_t slash = path.find_last_of("/\\");
  while (slash != std::string::npos && slash > 0 &&
         (path[slash - 1] == '/' || path[slash - 1] == '\\'))
    slash--;
  // Stop at the drive ("C:") or the share ("\\server\share").
  if (slash != std::string::npos && slash > 0 && !(slash == 2 && path[1] == ':')) {
    std::string parent = path.substr(0, slash);
    if (!(parent.size() == 2 && parent[1] == ':')) {
      TRY(MkdirAll(parent));
    }
  }
  if (!::CreateDirectoryW(w.c_str(), nullptr)) {
    DWORD e = ::GetLastError();
    attr = ::GetFileAttributesW(w.c_str());
    if (e == ERROR_ALREADY_EXISTS && attr != INVALID_FILE_ATTRIBUTES &&
        (attr & FILE_ATTRIBUTE_DIRECTORY))
      return {};
    return win::SystemError("mkdir " + path, e);
  }
  return {};
}

Error WriteFileAtomic(const std::string& dir, const std::string& target, std::string_view bytes) {
  // A new temporary file "config-<random>.tmp": CREATE_NEW never opens one that exists.
  std::random_device rd;
  win::Handle h;
  std::string tmp;
  for (int attempt = 0; attempt < 100 && !h.valid(); attempt++) {
    char name[32];
    std::snprintf(name, sizeof name, "config-%08x.tmp", static_cast<unsigned>(rd()));
    tmp = dir + "\\" + name;
    h.Reset(::CreateFileW(win::Widen(tmp).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_WRITE_THROUGH, nullptr));
    if (!h.valid() && ::GetLastError() != ERROR_FILE_EXISTS)
      return win::LastError("create temporary file in " + dir);
  }
  if (!h.valid()) return win::LastError("create temporary file in " + dir);
  std::wstring wtmp = win::Widen(tmp);
  // From here on the temporary file goes on every way out.
  auto fail = [&](Error err) {
    h.Reset();
    ::DeleteFileW(wtmp.c_str());
    return err;
  };
  while (!bytes.empty()) {
    DWORD n = 0;
    DWORD want = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
    if (!::WriteFile(h.get(), bytes.data(), want, &n, nullptr))
      return fail(win::LastError("write " + tmp));
    bytes.remove_prefix(n);
  }
  if (!::FlushFileBuffers(h.get())) return fail(win::LastError("sync " + tmp));
  h.Reset();
  // Replaces the settings file in one step (the old one stays whole until then) and waits until
  // the move is on disk. Another program reading the file (a virus scanner, an editor) can hold
  // it for a moment: that is waited out for a while.
  std::wstring wtarget = win::Widen(target);
  for (int attempt = 0;; attempt++) {
    if (::MoveFileExW(wtmp.c_str(), wtarget.c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      return {};
    DWORD e = ::GetLastError();
    bool busy =
        e == ERROR_ACCESS_DENIED || e == ERROR_SHARING_VIOLATION || e == ERROR_LOCK_VIOLATION;
    if (!busy || attempt >= kBusyAttempts)
      return fail(win::SystemError("rename " + tmp + " " + target, e));
    ::Sleep(kBusyDelayMs);
  }
}

}  // namespace murmel::config::platform
