// Windows file operations for the downloader; every error keeps its Win32 code.
#include <windows.h>

#include <string>

#include "base/win32.h"
#include "modelget/file.h"

namespace murmel::modelget::file {

namespace {

HANDLE H(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// The failure value has every bit set, directory bit included, so it must be ruled out before the
// bit test; a missing path therefore counts as no directory.
bool IsDir(const std::wstring& p) {
  DWORD a = ::GetFileAttributesW(p.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

Error MakeDirs(const std::string& path) {
  if (path.empty()) return win::SystemError("mkdir", ERROR_PATH_NOT_FOUND);
  // Create each missing element from the root down (a drive "C:" or a share is never created).
  for (size_t i = 1; i <= path.size(); i++) {
    // Cuts fall just before each separator and at the end of the path: "C:/a/b" gives "C:"
    // (skipped below), "C:/a" and "C:/a/b".
    if (i != path.size() && path[i] != '/' && path[i] != '\\') continue;
    std::string part = path.substr(0, i);
    if (part.size() == 2 && part[1] == ':') continue;
    if (part.find_first_not_of("/\\") == std::string::npos) continue;
    std::wstring w = win::Widen(part);
    if (IsDir(w)) continue;
    if (::CreateDirectoryW(w.c_str(), nullptr)) continue;
    DWORD e = ::GetLastError();
    if (e == ERROR_ALREADY_EXISTS) {
      // IsDir said no a moment ago, so either someone else created the directory in between, which
      // is fine, or a file holds the name, which is an error.
      if (IsDir(w)) continue;
      return win::SystemError("mkdir " + part, ERROR_DIRECTORY);
    }
    // The first elements of a share ("\\server\share") cannot be created or listed.
    if (path.rfind("\\\\", 0) == 0 && e == ERROR_BAD_NETPATH) continue;
    return win::SystemError("mkdir " + part, e);
  }
  return Error();
}

// An existing target is replaced, and write-through delays the return until the move has reached
// the disk. Copying is not enabled, so both paths must be on the same volume.
Error Rename(const std::string& from, const std::string& to) {
  if (!::MoveFileExW(win::Widen(from).c_str(), win::Widen(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return win::LastError("rename " + from + " " + to);
  return Error();
}

Error Remove(const std::string& path) {
  if (!::DeleteFileW(win::Widen(path).c_str())) {
    DWORD e = ::GetLastError();
    // A file that is already gone counts as removed, so callers can clean up without checking
    // first.
    if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND)
      return win::SystemError("remove " + path, e);
  }
  return Error();
}

Result<Writer> Writer::Create(const std::string& path) {
  HANDLE h =
      ::CreateFileW(win::Widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                    nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return win::LastError("open " + path);
  Writer w;
  w.h_ = reinterpret_cast<intptr_t>(h);
  return w;
}

// -1 marks a writer without a handle. The source gives up its handle here, so exactly one object
// closes it.
Writer::Writer(Writer&& o) noexcept : h_(o.h_) { o.h_ = -1; }

Writer& Writer::operator=(Writer&& o) noexcept {
  if (this != &o) {
    if (h_ != -1) ::CloseHandle(H(h_));
    h_ = o.h_;
    o.h_ = -1;
  }
  return *this;
}

Writer::~Writer() {
  if (h_ != -1) ::CloseHandle(H(h_));
}

bool Writer::IsOpen() const { return h_ != -1; }

Error Writer::Write(std::string_view data) {
  if (h_ == -1) return win::SystemError("write", ERROR_INVALID_HANDLE);
  while (!data.empty()) {
    DWORD n = 0;
    // WriteFile takes a 32-bit length. Without the 1 GiB cap, a 4 GiB buffer would be cast to 0.
    DWORD want = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    if (!::WriteFile(H(h_), data.data(), want, &n, nullptr)) return win::LastError("write");
    // A success that wrote nothing would leave data unchanged and the loop running forever.
    if (n == 0) return win::SystemError("write", ERROR_WRITE_FAULT);
    data.remove_prefix(n);
  }
  return Error();
}

// No ranged, asynchronous write-back on Windows: Sync alone makes the file durable.
void Writer::StartFlush(int64_t, int64_t) {}
void Writer::WaitFlushed(int64_t, int64_t) {}

Error Writer::Sync() {
  if (h_ == -1) return win::SystemError("sync", ERROR_INVALID_HANDLE);
  if (!::FlushFileBuffers(H(h_))) return win::LastError("sync");
  return Error();
}

Error Writer::Close() {
  if (h_ == -1) return Error();
  HANDLE h = H(h_);
  // Cleared before closing, so that neither a second Close nor the destructor closes the handle
  // again, even when CloseHandle fails.
  h_ = -1;
  if (!::CloseHandle(h)) return win::LastError("close");
  return Error();
}

}  // namespace murmel::modelget::file
