// Linux: the server program's name and a free loopback port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "whisperd/whisperd.h"

namespace murmel::whisperd {

const char* const kServerProgram = "whisper-server";

// Binds to port 0 so the kernel picks an unused port, then getsockname overwrites addr with the
// choice.
Result<int> FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::FromErrno("listen tcp 127.0.0.1:0", errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Saved first because close may change errno.
    const int e = errno;
    ::close(fd);
    return Error::FromErrno("listen tcp 127.0.0.1:0", e);
  }
  ::close(fd);
  // The port is stored in network byte order: on a little-endian machine 8080 would read as 36895
  // without ntohs.
  return static_cast<int>(ntohs(addr.sin_port));
}

}  // namespace murmel::whisperd
