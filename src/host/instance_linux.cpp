#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "host/instance.h"

namespace murmel::host {

namespace {

using Clock = std::chrono::steady_clock;

bool FillAddress(const std::string& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, path.data(), path.size());
  return true;
}

// Waits for events on fd until the deadline; false on time-out or error.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

}  // namespace

std::string InstanceSocketPath(std::string_view app_id) {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  if (!dir || dir[0] != '/') return "";
  return std::string(dir) + "/" + std::string(app_id) + ".sock";
}

bool IsQuickToggle(int argc, char** argv) {
  return argc == 2 && argv[1] && std::string_view(argv[1]) == "--toggle";
}

bool SendToInstance(const std::string& path, std::string_view request,
                    std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  sockaddr_un addr;
  if (!FillAddress(path, &addr)) return false;
  Fd s(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.fd < 0) return false;
  if (connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
  std::string line = std::string(request) + "\n";
  if (send(s.fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
    return false;
  }
  std::string answer;
  char buf[16];
  while (answer.find('\n') == std::string::npos && answer.size() < 16) {
    if (!WaitFor(s.fd, POLLIN, deadline)) return false;
    ssize_t n = recv(s.fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    answer.append(buf, static_cast<size_t>(n));
  }
  return answer == "ok\n";
}

struct InstanceListener::Impl {
  std::string path;
  Fd listen_fd;
  Fd stop_fd;
  std::function<void(std::string_view)> on_request;
  std::thread thread;

  void Serve();
  void Answer(int client);
};

Result<std::unique_ptr<InstanceListener>> InstanceListener::Listen(
    const std::string& path, std::function<void(std::string_view)> on_request) {
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  impl->on_request = std::move(on_request);
  sockaddr_un addr;
  if (!FillAddress(path, &addr)) return Error::New("instance socket path too long: " + path);
  impl->listen_fd.fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (impl->listen_fd.fd < 0) return Error::FromErrno("create instance socket", errno);
  // A socket left by an instance that did not end cleanly; this process holds the lock now.
  unlink(path.c_str());
  mode_t old = umask(0077);
  int bound = bind(impl->listen_fd.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  umask(old);
  if (bound != 0) return Error::FromErrno("bind instance socket " + path, errno);
  if (listen(impl->listen_fd.fd, 8) != 0) {
    Error err = Error::FromErrno("listen on instance socket " + path, errno);
    unlink(path.c_str());
    return err;
  }
  impl->stop_fd.fd = eventfd(0, EFD_CLOEXEC);
  if (impl->stop_fd.fd < 0) {
    Error err = Error::FromErrno("create instance socket's stop event", errno);
    unlink(path.c_str());
    return err;
  }
  Impl* d = impl.get();
  d->thread = std::thread([d] { d->Serve(); });
  return std::unique_ptr<InstanceListener>(new InstanceListener(std::move(impl)));
}

InstanceListener::InstanceListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

InstanceListener::~InstanceListener() {
  std::uint64_t one = 1;
  (void)!write(impl_->stop_fd.fd, &one, sizeof one);
  if (impl_->thread.joinable()) impl_->thread.join();
  unlink(impl_->path.c_str());
}

void InstanceListener::Impl::Serve() {
  for (;;) {
    pollfd p[2] = {{listen_fd.fd, POLLIN, 0}, {stop_fd.fd, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    if (!p[0].revents) continue;
    Fd client(accept4(listen_fd.fd, nullptr, nullptr, SOCK_CLOEXEC));
    if (client.fd < 0) continue;
    Answer(client.fd);
  }
}

void InstanceListener::Impl::Answer(int client) {
  // Only the same user may ask (the runtime folder is private, but its mode is not ours).
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(client, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()) {
    return;
  }
  auto deadline = Clock::now() + std::chrono::seconds(1);
  std::string line;
  char buf[64];
  while (line.find('\n') == std::string::npos) {
    if (line.size() > 64 || !WaitFor(client, POLLIN, deadline)) return;
    ssize_t n = recv(client, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return;
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return;
    }
    line.append(buf, static_cast<size_t>(n));
  }
  std::string_view request(line.data(), line.find('\n'));
  if (request != kToggleRequest) return;  // nothing else is spoken here
  on_request(request);
  static const char kOk[] = "ok\n";
  (void)!send(client, kOk, sizeof kOk - 1, MSG_NOSIGNAL);
}

}  // namespace murmel::host
