/*
 * Writes a bus configuration into a temporary folder, runs dbus-daemon on it and publishes the
 * address in this process's environment only once the socket accepts connections. A failed start
 * leaves ok_ false and the environment unchanged, and puts the daemon's log into the test failure.
 */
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
  ok_ = WaitListening(daemon_, socket);
  if (!ok_) {
    ADD_FAILURE() << "dbus-daemon did not start; its log:\n" << ReadFile(dir_ / "dbus.log");
    return;
  }
  env_.emplace("DBUS_SESSION_BUS_ADDRESS", address_);
}

DBusSession::~DBusSession() {
  // The old address comes back first, so later lookups no longer find a bus that is shutting down.
  // The folder outlives the daemon, because dir_ is destroyed after this body.
  env_.reset();
  daemon_.Stop();
}

}  // namespace murmel::testing
