// The launch's end of the instance socket. Kept apart from the listener so that the `murmel`
// launcher links it without the rest of the host (see launcher_linux.cpp).
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdlib>
#include <string>

#include "host/instance.h"
#include "host/instance_socket_linux.h"

namespace murmel::host {

using instance_detail::Clock;
using instance_detail::Fd;
using instance_detail::FillAddress;
using instance_detail::WaitFor;

std::string InstanceSocketPath(std::string_view app_id) {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  // An unset, empty or relative value all give the empty path, which FillAddress later refuses, so
  // SendToInstance returns false.
  if (!dir || dir[0] != '/') return "";
  return std::string(dir) + "/" + std::string(app_id) + ".sock";
}

std::string_view QuickRequest(int argc, char** argv) {
  // argc counts the program name too, so 2 means exactly one argument.
  if (argc == 2 && argv[1] && std::string_view(argv[1]) == "--toggle") return kToggleRequest;
  if (argc <= 1) return kShowRequest;
  return {};
}

bool SendToInstance(const std::string& path, std::string_view request,
                    std::chrono::milliseconds timeout) {
  // One deadline spans all the reads of the answer; it does not start again with each piece.
  auto deadline = Clock::now() + timeout;
  sockaddr_un addr;
  if (!FillAddress(path, &addr)) return false;
  Fd s(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.fd < 0) return false;
  if (connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
  std::string line = std::string(request) + "\n";
  // MSG_NOSIGNAL makes a closed peer an ordinary error instead of a SIGPIPE that would end the
  // launch.
  if (send(s.fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
    return false;
  }
  std::string answer;
  char buf[16];
  // A stream may deliver "o" and "k\n" separately, so pieces are gathered up to the newline. The
  // 16-byte limit ends the loop for a peer that never sends one.
  while (answer.find('\n') == std::string::npos && answer.size() < 16) {
    if (!WaitFor(s.fd, POLLIN, deadline)) return false;
    ssize_t n = recv(s.fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    answer.append(buf, static_cast<size_t>(n));
  }
  return answer == "ok\n";
}

}  // namespace murmel::host
