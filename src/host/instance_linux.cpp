/*
 * Runs the listening end of the instance socket on one thread. Listen binds the socket, creates a
 * stop event and starts Serve, which polls both and passes each accepted connection to Answer.
 * Answer checks the peer's user, reads one line, calls on_request and then acknowledges.
 * Connections are handled one after another, so a slow client or callback delays the next one as
 * well as the destructor, which signals the stop event and joins the thread.
 */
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
#include "host/instance_socket_linux.h"

namespace murmel::host {

using instance_detail::Clock;
using instance_detail::Fd;
using instance_detail::FillAddress;
using instance_detail::WaitFor;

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
  // Non-blocking, because a client can vanish between poll and accept4; a blocking accept would
  // then hang and leave the stop event unheard.
  impl->listen_fd.fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (impl->listen_fd.fd < 0) return Error::FromErrno("create instance socket", errno);
  // A socket left by an instance that did not end cleanly; this process holds the lock now.
  unlink(path.c_str());
  // bind creates the socket file under the umask, so group and others get no access from the
  // start. The mask belongs to the whole process and is therefore restored at once.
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
  // The thread keeps a raw pointer, which stays valid when the unique_ptr moves into the listener,
  // since the Impl itself stays where it is.
  Impl* d = impl.get();
  d->thread = std::thread([d] { d->Serve(); });
  return std::unique_ptr<InstanceListener>(new InstanceListener(std::move(impl)));
}

InstanceListener::InstanceListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The join must come before the members are destroyed, because Serve uses the descriptors and the
// callback until it returns.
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
    // Tested before the listening socket, so waiting connections cannot put off a stop.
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
  // Bounds the reading as a whole, so a silent client holds up the thread for about a second at
  // most.
  auto deadline = Clock::now() + std::chrono::seconds(1);
  std::string line;
  char buf[64];
  while (line.find('\n') == std::string::npos) {
    if (line.size() > 64 || !WaitFor(client, POLLIN, deadline)) return;
    // Should poll report data that is not there, this returns EAGAIN and the loop goes back to the
    // bounded wait instead of blocking.
    ssize_t n = recv(client, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return;
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return;
    }
    line.append(buf, static_cast<size_t>(n));
  }
  std::string_view request(line.data(), line.find('\n'));
  if (request != kToggleRequest && request != kShowRequest) return;  // nothing else is spoken here
  // The view points into line and is valid only during this call. The client gets its answer after
  // the callback returns, so the callback's running time counts against the client's timeout.
  on_request(request);
  static const char kOk[] = "ok\n";
  (void)!send(client, kOk, sizeof kOk - 1, MSG_NOSIGNAL);
}

}  // namespace murmel::host
