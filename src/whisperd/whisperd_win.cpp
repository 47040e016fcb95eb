// Windows: the server program's name and a free loopback port.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "whisperd/whisperd.h"

namespace murmel::whisperd {

const char* const kServerProgram = "whisper-server.exe";

// Winsock must be started before any socket call, and each successful WSAStartup is paired with
// one WSACleanup on every path out. Binding to port 0 lets the system choose, and getsockname
// reads the choice back into addr.
Result<int> FreePort() {
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0)
    return Error::New("listen tcp 127.0.0.1:0: WSAStartup failed");
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) {
    // The code is read before the cleanup calls, which may replace it.
    const int e = WSAGetLastError();
    WSACleanup();
    return Error::WithCode("listen tcp 127.0.0.1:0: socket error " + std::to_string(e), e);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 1) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int e = WSAGetLastError();
    closesocket(s);
    WSACleanup();
    return Error::WithCode("listen tcp 127.0.0.1:0: socket error " + std::to_string(e), e);
  }
  closesocket(s);
  WSACleanup();
  // addr is a local copy, so it is still readable after the cleanup.
  return static_cast<int>(ntohs(addr.sin_port));
}

}  // namespace murmel::whisperd
