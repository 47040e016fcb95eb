/*
 * Runs a private dbus-daemon and learns its address from the file that takes its standard output:
 * the constructor polls that file, then exports the address for this process and its later
 * children.
 */
#include "host/dbus_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace murmel::testing {

DBusSession::DBusSession() {
  std::string out = dir_ / "address";
  child_ = Child({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1",
                  "--address=unix:dir=" + dir_.path()},
                 {}, out);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string text = ReadFile(out);
    // Without a newline the address may be only half written.
    if (auto nl = text.find('\n'); nl != std::string::npos) {
      address_ = text.substr(0, nl);
      setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "dbus-daemon did not start";
}

DBusSession::~DBusSession() { child_.Stop(); }

}  // namespace murmel::testing
