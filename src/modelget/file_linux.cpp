// POSIX file operations for the downloader; every error keeps its errno.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "modelget/file.h"

namespace murmel::modelget::file {

namespace {

int Fd(intptr_t h) { return static_cast<int>(h); }

}  // namespace

Error MakeDirs(const std::string& path) {
  if (path.empty()) return Error::FromErrno("mkdir", ENOENT);
  // Create each missing element from the root down.
  for (size_t i = 1; i <= path.size(); i++) {
    // Starting at 1 skips a leading slash: "/a/b" yields "/a" and then "/a/b". The end of the
    // string counts as a separator, so the last element is created too.
    if (i != path.size() && path[i] != '/') continue;
    std::string part = path.substr(0, i);
    if (mkdir(part.c_str(), 0755) == 0) continue;
    // Saved at once, because the stat call below may overwrite errno.
    int e = errno;
    if (e == EEXIST) {
      struct stat st {};
      // stat follows symbolic links, so a link to a directory is accepted. A plain file in the way
      // is reported as ENOTDIR.
      if (stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return Error::FromErrno("mkdir " + part, ENOTDIR);
    }
    return Error::FromErrno("mkdir " + part, e);
  }
  return Error();
}

Error Rename(const std::string& from, const std::string& to) {
  if (rename(from.c_str(), to.c_str()) != 0) {
    return Error::FromErrno("rename " + from + " " + to, errno);
  }
  return Error();
}

Error Remove(const std::string& path) {
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Error::FromErrno("remove " + path, errno);
  }
  return Error();
}

Result<Writer> Writer::Create(const std::string& path) {
  // O_TRUNC discards what an earlier attempt left under this name, so a download starts from byte
  // 0.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Error::FromErrno("open " + path, errno);
  Writer w;
  w.h_ = fd;
  return w;
}

// The source gives up its handle, so the descriptor is closed once.
Writer::Writer(Writer&& o) noexcept : h_(o.h_) { o.h_ = -1; }

Writer& Writer::operator=(Writer&& o) noexcept {
  if (this != &o) {
    // The descriptor held so far is closed first, or it would leak; the self-assignment test keeps
    // this from closing the one being moved.
    if (h_ >= 0) ::close(Fd(h_));
    h_ = o.h_;
    o.h_ = -1;
  }
  return *this;
}

Writer::~Writer() {
  if (h_ >= 0) ::close(Fd(h_));
}

bool Writer::IsOpen() const { return h_ >= 0; }

Error Writer::Write(std::string_view data) {
  if (h_ < 0) return Error::FromErrno("write", EBADF);
  // write may take fewer bytes than offered: if 100000 of 262144 are accepted, the loop goes on
  // with the remaining 162144. An interrupted call is simply repeated.
  while (!data.empty()) {
    ssize_t n = ::write(Fd(h_), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("write", errno);
    }
    // A zero result makes no progress and would loop forever, so it becomes an I/O error.
    if (n == 0) return Error::FromErrno("write", EIO);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

void Writer::StartFlush(int64_t offset, int64_t length) {
  // Starts write-out of the data pages only, not the file's metadata, so it does not replace Sync.
  if (h_ >= 0) (void)sync_file_range(Fd(h_), offset, length, SYNC_FILE_RANGE_WRITE);
}

void Writer::WaitFlushed(int64_t offset, int64_t length) {
  // Writes out whatever of the range is still dirty and waits for all of it.
  if (h_ >= 0) {
    (void)sync_file_range(
        Fd(h_), offset, length,
        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
  }
}

Error Writer::Sync() {
  if (h_ < 0) return Error::FromErrno("sync", EBADF);
  // Unlike the range calls above, fsync also covers the metadata needed to read the data back,
  // such as the file size.
  if (fsync(Fd(h_)) != 0) return Error::FromErrno("sync", errno);
  return Error();
}

Error Writer::Close() {
  if (h_ < 0) return Error();
  int fd = Fd(h_);
  // Cleared before the close, so a repeated Close or the destructor cannot close a number the
  // system has since given to another file.
  h_ = -1;
  // The descriptor is gone after close() even when it reports an error (Linux).
  if (::close(fd) != 0 && errno != EINTR) return Error::FromErrno("close", errno);
  return Error();
}

}  // namespace murmel::modelget::file
