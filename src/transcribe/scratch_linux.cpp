// Linux side of the fallback's scratch clips: a private folder and mkstemps files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "transcribe/internal.h"

namespace murmel::transcribe::internal {

Error MakeScratchDirPrivate(const std::string& dir) {
  // An explicit chmod sets the mode whatever the umask is, and also tightens a folder that already
  // existed.
  if (::chmod(dir.c_str(), 0700) != 0) return Error::FromErrno("chmod " + dir, errno);
  return {};
}

Result<std::string> WriteScratchFile(const std::string& dir, const std::string& bytes) {
  std::string path = dir + "/clip-XXXXXX.wav";
  // The X's are replaced in place, so path then holds the real name; 4 is the length of ".wav".
  const int fd = ::mkstemps(path.data(), 4);
  if (fd < 0) return Error::FromErrno("create " + path, errno);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // A signal before any byte was written just means trying again; a short write continues from
    // done.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Taken before close and unlink, which may overwrite errno. A write of 0 bytes sets none,
      // hence EIO.
      const int e = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(path.c_str());
      return Error::FromErrno("write " + path, e);
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write as late as close, so the clip counts as written after
  // this succeeds.
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(path.c_str());
    return Error::FromErrno("write " + path, e);
  }
  return path;
}

void RemoveScratchFile(const std::string& path) { ::unlink(path.c_str()); }

}  // namespace murmel::transcribe::internal
