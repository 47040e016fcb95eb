/*
 * Brings up a private session bus, the backend double and the real xdg-desktop-portal, in that
 * order, since each needs the one before it. The constructor waits for each process to report
 * itself, and ok_ turns true only when the requested setup is up. The destructor stops them in
 * reverse.
 */
#include "wayland/portal_desktop.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "support/wait.h"

namespace murmel::testing {

PortalDesktop::PortalDesktop(const std::vector<std::string>& double_args, bool frontend) {
  WriteFile(dir_ / "murmeltest.portal",
            "[portal]\nDBusName=org.freedesktop.impl.portal.desktop.murmeltest\n"
            "Interfaces=org.freedesktop.impl.portal.GlobalShortcuts;"
            "org.freedesktop.impl.portal.RemoteDesktop\nUseIn=murmeltest\n");
  bus_ = std::make_unique<DBusSession>();
  if (!bus_->ok()) return;
  // Bus only: backend_ stays null here, so backend() must not be called on such a fixture.
  if (!frontend) {
    ok_ = true;
    return;
  }
  std::vector<std::string> argv = {PORTAL_DOUBLE};
  argv.insert(argv.end(), double_args.begin(), double_args.end());
  backend_ = std::make_unique<Peer>(argv);
  if (backend_->WaitFor("ready").empty()) {
    ADD_FAILURE() << "the portal backend double did not start";
    return;
  }
  // XDG_CURRENT_DESKTOP has to equal UseIn in the portal file above, or the frontend would not
  // choose the double.
  frontend_ = Child({"/usr/libexec/xdg-desktop-portal", "--replace", "--verbose"},
                    {"XDG_DESKTOP_PORTAL_DIR=" + dir_.path(), "XDG_CURRENT_DESKTOP=murmeltest",
                     "GSETTINGS_BACKEND=memory", "HOME=" + dir_.path()},
                    dir_ / "frontend.log");
  ok_ = testing::WaitUntil(
      [&] {
        return FrontendLog().find("org.freedesktop.portal.Desktop acquired") != std::string::npos;
      },
      std::chrono::seconds(10), std::chrono::milliseconds(50));
  if (!ok_) ADD_FAILURE() << "xdg-desktop-portal did not come up:\n" << FrontendLog();
}

PortalDesktop::~PortalDesktop() {
  frontend_.Stop();
  backend_.reset();
  bus_.reset();
}

std::string PortalDesktop::FrontendLog() const { return ReadFile(dir_ / "frontend.log"); }

}  // namespace murmel::testing
