// Test fixture: a private D-Bus session bus (dbus-daemon), stopped by PID. While it lives,
// DBUS_SESSION_BUS_ADDRESS in this process names it; children started later inherit it.
#pragma once

#include <string>

#include "support/child.h"

namespace murmel::testing {

class DBusSession {
 public:
  DBusSession();  // fails the current test when the bus does not come up within 10 s
  ~DBusSession();
  DBusSession(const DBusSession&) = delete;
  DBusSession& operator=(const DBusSession&) = delete;
  bool ok() const { return !address_.empty(); }
  const std::string& address() const { return address_; }

 private:
  TempDir dir_;
  Child child_;
  std::string address_;
};

}  // namespace murmel::testing
