// Test fixture: the real xdg-desktop-portal on a private session bus, with murmel-portal-double
// (portal_double.cpp) as the desktop's backend for GlobalShortcuts and RemoteDesktop. While it
// lives, DBUS_SESSION_BUS_ADDRESS in this process names the private bus.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/dbus_session.h"
#include "wayland/target.h"

namespace murmel::testing {

class PortalDesktop {
 public:
  // double_args go to the backend double (--assign, --deny). With frontend false only the bus
  // runs: a desktop without the portal.
  explicit PortalDesktop(const std::vector<std::string>& double_args = {}, bool frontend = true);
  ~PortalDesktop();
  bool ok() const { return ok_; }
  Peer& backend() { return *backend_; }
  std::string FrontendLog() const;

 private:
  TempDir dir_;
  std::unique_ptr<DBusSession> bus_;
  std::unique_ptr<Peer> backend_;
  Child frontend_;
  bool ok_ = false;
};

}  // namespace murmel::testing
