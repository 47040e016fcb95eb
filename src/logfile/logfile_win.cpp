// The log file's system calls (Windows).
#include <windows.h>

#include <cstdio>

#include "base/try.h"
#include "base/win32.h"
#include "config/config.h"
#include "logfile/logfile.h"

namespace murmel::logfile {

namespace {

void RotationSkipped(const Error& err) {
  std::string msg = "murmel: log rotation skipped: " + err.message() + "\n";
  std::fwrite(msg.data(), 1, msg.size(), stderr);
}

void Rotate(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  std::wstring w = win::Widen(path);
  if (!::GetFileAttributesExW(w.c_str(), GetFileExInfoStandard, &data)) {
    DWORD e = ::GetLastError();
    if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND)
      RotationSkipped(win::SystemError("stat " + path, e));
    return;
  }
  int64_t size = (static_cast<int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  if (size <= kRotateBytes) return;
  std::string old = path + ".1";
  if (!::MoveFileExW(w.c_str(), win::Widen(old).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    RotationSkipped(win::LastError("rename " + path + " " + old));
  }
}

}  // namespace

Result<std::unique_ptr<File>> File::OpenIn(const std::string& dir) {
  TRY(config::MkdirAll(dir));
  std::string path = dir + "\\" + kFileName;
  Rotate(path);
  // Appending handle: every write goes to the end, whoever else writes. Others may read it, and
  // rotation by another instance may rename it.
  HANDLE h = ::CreateFileW(win::Widen(path).c_str(), FILE_APPEND_DATA,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return win::LastError("open " + path);
  // The handle is kept in the int slot the POSIX file uses (kernel handles fit in 32 bits).
  return std::unique_ptr<File>(
      new File(std::move(path), static_cast<int>(reinterpret_cast<intptr_t>(h))));
}

File::~File() { (void)Close(); }  // nobody is left to tell

void File::Emit(std::string_view name, std::span<const Value> pairs) {
  std::string line = FormatLine(std::chrono::system_clock::now(), name, pairs);
  std::lock_guard lock(mu_);
  if (fd_ < 0) return;
  // One write per line: a short or failed write is dropped, never retried, so logging cannot
  // disturb the caller.
  DWORD n = 0;
  ::WriteFile(reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd_)), line.data(),
              static_cast<DWORD>(line.size()), &n, nullptr);
}

Error File::Close() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return {};
  BOOL ok = ::CloseHandle(reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd_)));
  fd_ = -1;
  if (!ok) return win::LastError("close " + path_);
  return {};
}

}  // namespace murmel::logfile
