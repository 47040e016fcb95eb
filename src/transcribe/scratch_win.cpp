// Windows side of the fallback's scratch clips. The data folder under %LOCALAPPDATA% is the
// user's own (its ACL inherits the profile's), so the folder needs nothing more; each clip is a
// new file opened with CREATE_NEW under a random name and shared with no one while written.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <random>

#include "base/win32.h"
#include "transcribe/internal.h"

namespace murmel::transcribe::internal {

Error MakeScratchDirPrivate(const std::string& /*dir*/) { return {}; }

Result<std::string> WriteScratchFile(const std::string& dir, const std::string& bytes) {
  std::random_device rd;
  std::string path;
  win::Handle file;
  for (int attempt = 0; attempt < 100 && !file; attempt++) {
    char name[32];
    std::snprintf(name, sizeof name, "clip-%08x.wav", static_cast<unsigned>(rd()));
    path = dir + "\\" + name;
    file.Reset(::CreateFileW(win::Widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_TEMPORARY, nullptr));
    if (!file && ::GetLastError() != ERROR_FILE_EXISTS) return win::LastError("create " + path);
  }
  if (!file) return win::SystemError("create " + path, ERROR_FILE_EXISTS);
  size_t done = 0;
  while (done < bytes.size()) {
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1 << 30));
    if (!::WriteFile(file.get(), bytes.data() + done, want, &n, nullptr) || n == 0) {
      Error err = win::LastError("write " + path);
      file.Reset();
      ::DeleteFileW(win::Widen(path).c_str());
      return err;
    }
    done += n;
  }
  if (!::CloseHandle(file.Release())) {
    Error err = win::LastError("write " + path);
    ::DeleteFileW(win::Widen(path).c_str());
    return err;
  }
  return path;
}

void RemoveScratchFile(const std::string& path) { ::DeleteFileW(win::Widen(path).c_str()); }

}  // namespace murmel::transcribe::internal
