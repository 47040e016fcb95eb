// Test fixture: a private D-Bus session bus, started and stopped by PID. While it lives,
// DBUS_SESSION_BUS_ADDRESS in this process's environment points at it; the previous value comes
// back at destruction.
//
// Services the bus starts (D-Bus activation, from the service folders given) inherit the bus's
// environment: give HOME and the XDG variables pointing into the test's TempDir through `env`.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/env.h"

namespace murmel::testing {

class DBusSession {
 public:
  struct Options {
    // Extra "NAME=value" entries for the bus's environment.
    std::vector<std::string> env;
    // Folders of *.service files for activation; none by default, so no real desktop service is
    // ever started behind a test's back.
    std::vector<std::string> service_dirs;
  };

  DBusSession() : DBusSession(Options{}) {}
  explicit DBusSession(const Options& opts);
  ~DBusSession();
  DBusSession(const DBusSession&) = delete;
  DBusSession& operator=(const DBusSession&) = delete;

  // True once the bus accepts connections; tests should ASSERT_TRUE(bus.ok()).
  bool ok() const { return ok_; }
  // The bus address: "unix:path=<folder>/bus".
  const std::string& address() const { return address_; }
  // "DBUS_SESSION_BUS_ADDRESS=<address>", to hand to a Child's environment.
  std::string ClientEnv() const { return "DBUS_SESSION_BUS_ADDRESS=" + address_; }
  pid_t pid() const { return daemon_.pid(); }

 private:
  TempDir dir_;
  std::string address_;
  Child daemon_;
  bool ok_ = false;
  std::optional<ScopedEnv> env_;  // the test's bus while it runs
};

}  // namespace murmel::testing
