// murmel (Linux): the program users and their key bindings run. `murmel --toggle` is usually a
// desktop key binding, so it must reach a running instance at once: this launcher links no
// toolkit (loading GTK and WebKit alone takes longer than a key press may), hands the toggle over
// the instance socket, and otherwise becomes the window application, murmel-app, with the same
// arguments and the same process id. A plain `murmel` while murmel runs (the application menu)
// hands "show" over the same way, so the window's show does not wait for the toolkit to load.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "base/program.h"
#include "host/host.h"
#include "host/instance.h"

int main(int argc, char** argv) {
  using namespace murmel;
  if (std::string_view request = host::QuickRequest(argc, argv); !request.empty()) {
    std::string socket = host::InstanceSocketPath(host::ApplicationIdFromGuid(host::kAppGuid));
    if (!socket.empty() && host::SendToInstance(socket, request, std::chrono::seconds(1))) {
      return 0;
    }
    // Nobody answered: the application starts (and toggles once it is up, for --toggle).
  }
  std::string self = program::SelfPath();
  std::string tried;
  for (const std::string& app : program::AppCandidates(self)) {
    if (!program::IsExecutableFile(app)) {
      tried += (tried.empty() ? "" : ", ") + app;
      continue;
    }
    execv(app.c_str(), argv);
    std::fprintf(stderr, "murmel could not start (app_exec): %s: %s\n", app.c_str(),
                 std::strerror(errno));
    return 1;
  }
  std::fprintf(stderr,
               "murmel could not start (app_exec): the window application %s was not found "
               "(looked for %s); reinstall murmel\n",
               std::string(program::kAppName).c_str(),
               tried.empty() ? self.c_str() : tried.c_str());
  return 1;
}
