// The log file's system calls (POSIX).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/try.h"
#include "config/config.h"
#include "logfile/logfile.h"

namespace murmel::logfile {

namespace {

// Reports the failure on stderr and returns, so OpenIn goes on and appends to the file as it
// stands.
void RotationSkipped(const Error& err) {
  std::string msg = "murmel: log rotation skipped: " + err.message() + "\n";
  std::fwrite(msg.data(), 1, msg.size(), stderr);
}

void Rotate(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) RotationSkipped(Error::FromErrno("stat " + path, errno));
    return;
  }
  // A file of exactly kRotateBytes stays; one byte more moves it aside. The size is checked when a
  // log is opened, not while it is being written.
  if (st.st_size <= kRotateBytes) return;
  std::string old = path + ".1";
  if (::unlink(old.c_str()) != 0 && errno != ENOENT) {
    RotationSkipped(Error::FromErrno("remove " + old, errno));
    return;
  }
  if (::rename(path.c_str(), old.c_str()) != 0) {
    RotationSkipped(Error::FromErrno("rename " + path + " " + old, errno));
  }
}

}  // namespace

Result<std::unique_ptr<File>> File::OpenIn(const std::string& dir) {
  TRY(config::MkdirAll(dir));
  std::string path = dir + "/" + kFileName;
  // This must come before the open: a descriptor follows its file through a rename, so lines would
  // otherwise land in the ".1" file.
  Rotate(path);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return Error::FromErrno("open " + path, errno);
  return std::unique_ptr<File>(new File(std::move(path), fd));
}

File::~File() { (void)Close(); }  // nobody is left to tell

void File::Emit(std::string_view name, std::span<const Value> pairs) {
  // The line is formatted before the lock is taken, so threads wait for one another only during
  // the write.
  std::string line = FormatLine(std::chrono::system_clock::now(), name, pairs);
  std::lock_guard lock(mu_);
  if (fd_ < 0) return;
  // One write call per line (O_APPEND): a short or failed write is dropped, never retried, so
  // logging cannot disturb the caller.
  [[maybe_unused]] ssize_t n = ::write(fd_, line.data(), line.size());
}

Error File::Close() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return {};
  int rc = ::close(fd_);
  // The slot is cleared even when close failed. Later events are then dropped, and a second Close,
  // such as the destructor's, succeeds without closing a reused descriptor number.
  fd_ = -1;
  if (rc != 0) return Error::FromErrno("close " + path_, errno);
  return {};
}

}  // namespace murmel::logfile
