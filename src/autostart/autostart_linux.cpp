// Linux: the freedesktop autostart desktop entry of the current user.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "autostart/autostart.h"
#include "base/program.h"

namespace murmel::autostart {
namespace {

// $XDG_CONFIG_HOME/autostart when it is an absolute path, else $HOME/.config/autostart.
Result<std::string> AutostartDir() {
  // A relative value such as "cfg" is ignored, as is an empty one; "/home/u/.cfg" gives
  // "/home/u/.cfg/autostart".
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && xdg[0] == '/') return std::string(xdg) + "/autostart";
  const char* home = std::getenv("HOME");
  std::string h = home ? home : "";
  if (h.empty()) {
    // An unset or empty HOME falls back to the password database, so the error below needs both
    // sources to give nothing.
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) h = pw->pw_dir;
  }
  if (h.empty()) return Error::New("neither XDG_CONFIG_HOME nor HOME is set");
  return h + "/.config/autostart";
}

std::string EntryPath(const std::string& dir, std::string_view name) {
  return dir + "/" + std::string(name) + ".desktop";
}

// Writes the file through a temporary file in the same folder renamed into place.
Error WriteAtomically(const std::string& path, const std::string& data) {
  // mkstemp replaces the six X in place, so afterwards tmp holds the real name that the cleanup
  // and the rename need. The file sits beside its target because rename cannot cross file systems.
  std::string tmp = path + ".XXXXXX";
  int fd = mkstemp(tmp.data());
  if (fd < 0) return Error::FromErrno("create " + tmp, errno);
  auto fail = [&](const char* what) {
    // errno is captured first, since close and unlink may overwrite it.
    Error e = Error::FromErrno(std::string(what) + " " + tmp, errno);
    close(fd);
    unlink(tmp.c_str());
    return e;
  };
  size_t off = 0;
  while (off < data.size()) {
    // A write may take only part of the data: if 300 of 500 bytes are accepted, the next round
    // starts at 300 with 200 left.
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    off += static_cast<size_t>(n);
  }
  // mkstemp creates the file with mode 0600, readable by the owner alone.
  if (fchmod(fd, 0644) != 0) return fail("chmod");
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (fsync(fd) != 0) return fail("sync");
  // fail() is not used from here on because it would close the descriptor a second time.
  if (close(fd) != 0) {
    Error e = Error::FromErrno("close " + tmp, errno);
    unlink(tmp.c_str());
    return e;
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    Error e = Error::FromErrno("rename to " + path, errno);
    unlink(tmp.c_str());
    return e;
  }
  return {};
}

}  // namespace

// The program users run (the launcher, not the window application it starts).
Result<std::string> ExecutablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error::WithCode("find executable path: " + ec.message(), ec.value());
  return program::LauncherFor(p.string(), program::IsExecutableFile);
}

State Status() {
  auto exe = ExecutablePath();
  if (!exe.ok()) return {};
  return StatusFor(kName, *exe);
}

State StatusFor(std::string_view name, std::string_view exe) {
  auto dir = AutostartDir();
  if (!dir.ok()) return {};
  const std::string path = EntryPath(*dir, name);
  struct stat st;
  // Opening a FIFO of this name could block, so anything but a regular file is turned away first.
  // A missing entry and an unreadable one both give the default State.
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return {};
  return CompareDesktopEntry(ss.str(), exe);
}

Error SetValue(std::string_view name, bool enable, std::string_view exe) {
  auto dir = AutostartDir();
  if (!dir.ok()) return Error::Wrap("open autostart folder", dir.error());
  const std::string path = EntryPath(*dir, name);
  if (enable) {
    // Checked before the folder is created, so a rejected call leaves nothing behind.
    if (exe.empty()) return Error::New("executable path is empty");
    std::error_code ec;
    std::filesystem::create_directories(*dir, ec);
    if (ec) {
      return Error::Wrap("open autostart folder",
                         Error::WithCode("create " + *dir + ": " + ec.message(), ec.value()));
    }
    if (Error e = WriteAtomically(path, DesktopEntry(exe))) {
      return Error::Wrap("write startup entry", e);
    }
    return {};
  }
  // An entry that is already gone counts as success, so disabling twice works.
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Error::Wrap("remove startup entry", Error::FromErrno("remove " + path, errno));
  }
  return {};
}

}  // namespace murmel::autostart
