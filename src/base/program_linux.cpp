/*
 * Maps between the launcher and the window application by editing path text, with the file system
 * consulted only through a predicate or the small Linux calls at the end. AppCandidates only
 * builds paths and leaves the checking to its caller, while LauncherFor probes as it goes.
 * LauncherPath feeds the running process's own path and the real file check into LauncherFor.
 */
#include "base/program.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

namespace murmel::program {

namespace {

std::string_view DirOf(std::string_view path) {
  auto slash = path.find_last_of('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

std::string_view BaseOf(std::string_view path) {
  auto slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

constexpr std::string_view kPrivateDir = "/lib/murmel";

}  // namespace

std::vector<std::string> AppCandidates(std::string_view launcher) {
  std::vector<std::string> out;
  std::string_view dir = DirOf(launcher);
  // Empty for a bare name and also for a file directly under the root, such as "/murmel", so
  // neither gets candidates.
  if (dir.empty()) return out;
  out.push_back(std::string(dir) + "/" + std::string(kAppName));
  std::string_view prefix = DirOf(dir);  // <prefix> of <prefix>/bin
  if (BaseOf(dir) == "bin") {
    out.push_back(std::string(prefix) + std::string(kPrivateDir) + "/" + std::string(kAppName));
  }
  return out;
}

std::string LauncherFor(std::string_view exe, const IsProgram& is_program) {
  if (BaseOf(exe) != kAppName) return std::string(exe);
  std::string_view dir = DirOf(exe);
  std::string beside = std::string(dir) + "/" + std::string(kLauncherName);
  if (is_program(beside)) return beside;
  // The strict size test demands a non-empty prefix: /usr/lib/murmel gives /usr/bin/murmel, while
  // plain /lib/murmel falls through to exe.
  if (dir.size() > kPrivateDir.size() && dir.ends_with(kPrivateDir)) {
    std::string installed = std::string(dir.substr(0, dir.size() - kPrivateDir.size())) + "/bin/" +
                            std::string(kLauncherName);
    if (is_program(installed)) return installed;
  }
  return std::string(exe);
}

std::string SelfPath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  // readlink adds no terminating NUL, so the length must come from n.
  return std::string(buf, static_cast<size_t>(n));
}

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  // The regular-file test matters because X_OK also succeeds on a directory that may be searched.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string LauncherPath() {
  std::string self = SelfPath();
  if (self.empty()) return "";
  return LauncherFor(self, IsExecutableFile);
}

}  // namespace murmel::program
