#include "support/dbus_session.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

namespace murmel::testing {
namespace {

bool CanConnect(const std::string& socket_path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof(addr.sun_path) - 1);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  close(fd);
  return ok;
}

}  // namespace

DBusSession::DBusSession(const Options& opts) {
  const std::string socket = dir_ / "bus";
  address_ = "unix:path=" + socket;
  std::string conf =
      "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
      " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
      "<busconfig>\n"
      "  <type>session</type>\n"
      "  <keep_umask/>\n"
      "  <listen>" +
      address_ +
      "</listen>\n"
      "  <auth>EXTERNAL</auth>\n";
  for (const auto& d : opts.service_dirs) conf += "  <servicedir>" + d + "</servicedir>\n";
  conf +=
      "  <policy context=\"default\">\n"
      "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
      "    <allow eavesdrop=\"true\"/>\n"
      "    <allow own=\"*\"/>\n"
      "  </policy>\n"
      "</busconfig>\n";
  WriteFile(dir_ / "session.conf", conf);

  daemon_ = Child({"dbus-daemon", "--config-file=" + (dir_ / "session.conf"), "--nofork",
                   "--nopidfile", "--nosyslog"},
                  opts.env, dir_ / "dbus.log");
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    if (!daemon_.Running()) break;
    if (CanConnect(socket)) {
      ok_ = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!ok_) {
    ADD_FAILURE() << "dbus-daemon did not start; its log:\n" << ReadFile(dir_ / "dbus.log");
    return;
  }
  if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    had_env_ = true;
    old_env_ = old;
  }
  setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

DBusSession::~DBusSession() {
  if (ok_) {
    if (had_env_) {
      setenv("DBUS_SESSION_BUS_ADDRESS", old_env_.c_str(), 1);
    } else {
      unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
  }
  daemon_.Stop();
}

}  // namespace murmel::testing
