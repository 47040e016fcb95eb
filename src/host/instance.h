// The quick way a second launch reaches the running instance: before any toolkit is brought up,
// the launch connects to a socket the running instance listens on, says "toggle" (`murmel
// --toggle`) or "show" (a plain `murmel`, e.g. from the application menu) and ends as soon as the
// instance has acknowledged. Other launches (other arguments, or nobody answering) go through the
// toolkit's single-instance lock, which also shows the window.
//
// Wire: the client writes one request line ("toggle\n" or "show\n"); the instance answers "ok\n"
// once it has taken the request and closes. Only peers running as the same user are heard.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace murmel::host {

inline constexpr std::string_view kToggleRequest = "toggle";
inline constexpr std::string_view kShowRequest = "show";

// The socket of the instance with this id: <XDG_RUNTIME_DIR>/<app id>.sock; empty when there is
// no runtime folder (then only the toolkit's lock is used).
std::string InstanceSocketPath(std::string_view app_id);

// The request a launch with these arguments hands over the quick way: kToggleRequest for exactly
// one --toggle, kShowRequest for no arguments at all; empty for any other launch.
std::string_view QuickRequest(int argc, char** argv);

// Hands request to the running instance. True once it acknowledged; false when nobody listens
// (no socket, a stale one, or no answer within timeout).
bool SendToInstance(const std::string& path, std::string_view request,
                    std::chrono::milliseconds timeout);

// The running instance's end: a thread that accepts connections and hands each request to
// on_request (on that thread). Stopping joins the thread and removes the socket.
class InstanceListener {
 public:
  // Replaces a stale socket at path; call only once this process holds the single-instance lock.
  static Result<std::unique_ptr<InstanceListener>> Listen(
      const std::string& path, std::function<void(std::string_view request)> on_request);
  ~InstanceListener();
  InstanceListener(const InstanceListener&) = delete;
  InstanceListener& operator=(const InstanceListener&) = delete;

  struct Impl;

 private:
  explicit InstanceListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace murmel::host
