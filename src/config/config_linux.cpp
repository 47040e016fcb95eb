// Linux side of the settings module: environment, executable search, folders, atomic write.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "base/process.h"
#include "base/program.h"
#include "base/try.h"
#include "config/platform.h"

namespace murmel::config::platform {

namespace {

std::string GetEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

Error WriteAll(int fd, std::string_view bytes, const std::string& name) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("write " + name, errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Platform Current() { return Platform::kLinux; }

Environment ReadEnvironment() {
  Environment env;
  env.xdg_data_home = GetEnv("XDG_DATA_HOME");
  env.home = GetEnv("HOME");
  return env;
}

// An installed murmel keeps its speech engine in a private folder (<prefix>/lib/murmel/whisper-cli)
// where the window application runs from too (<prefix>/lib/murmel/murmel-app; a program in
// <prefix>/bin looks in <prefix>/lib/murmel); that one comes first, then PATH.
std::string FindProgram(std::string_view name) {
  std::string exe = program::SelfPath();
  if (auto slash = exe.find_last_of('/'); slash != std::string::npos && slash > 0) {
    std::string dir = exe.substr(0, slash);
    std::string private_dir =
        dir.ends_with("/lib/murmel") ? dir : dir.substr(0, dir.find_last_of('/')) + "/lib/murmel";
    std::string candidate = private_dir + "/" + std::string(name);
    if (program::IsExecutableFile(candidate)) return candidate;
  }
  return LookPath(name);
}

Error MkdirAll(const std::string& path) {
  if (path.empty()) return Error::New("mkdir: empty path");
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error::FromErrno("mkdir " + path, ENOTDIR);
  }
  size_t slash = path.find_last_of('/');
  while (slash != std::string::npos && slash > 0 && path[slash - 1] == '/') slash--;
  if (slash != std::string::npos && slash > 0) {
    TRY(MkdirAll(path.substr(0, slash)));
  }
  if (::mkdir(path.c_str(), 0755) != 0) {
    int e = errno;
    if (e == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Error::FromErrno("mkdir " + path, e);
  }
  return {};
}

Error WriteFileAtomic(const std::string& dir, const std::string& target, std::string_view bytes) {
  std::string tmpl = dir + "/config-XXXXXX.tmp";
  int fd = ::mkostemps(tmpl.data(), 4, O_CLOEXEC);
  if (fd < 0) return Error::FromErrno("create temporary file in " + dir, errno);
  const std::string& tmp = tmpl;
  // From here on the temporary file goes on every way out.
  auto fail = [&](Error err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  };
  if (::fchmod(fd, 0600) != 0) return fail(Error::FromErrno("chmod " + tmp, errno));
  if (Error err = WriteAll(fd, bytes, tmp)) return fail(err);
  if (::fsync(fd) != 0) return fail(Error::FromErrno("sync " + tmp, errno));
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return fail(Error::FromErrno("close " + tmp, errno));
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int e = errno;
    return fail(Error::FromErrno("rename " + tmp + " " + target, e));
  }
  // Make the rename itself durable; a failure here does not undo a completed save.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace murmel::config::platform
