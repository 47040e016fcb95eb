// The desktop pieces the application wires into the controller: toasts and the paste keystroke.
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"
#include "controller/controller.h"
#include "logfile/logfile.h"

namespace murmel::app {

// Registers the app for notifications with the icon (ICO bytes).
Error ConfigureToasts(std::string_view icon_ico);
// The controller's toast poster on top of the notification module.
std::unique_ptr<controller::Notifier> MakeNotifier();
// Ctrl+V into the foreground window. Where this desktop offers no way to paste, the user is told
// so by a notification (the text stays on the clipboard) and the refusal is returned.
Error Paste(logfile::Logger* log);

// The desktop session and the backends chosen for it, logged once at start-up as the event
// `session` (kind, clipboard, paste).
void LogSession(logfile::Logger* log);
// True when the paste was refused because the foreground window is murmel's own.
bool IsSelfRefusal(const Error& err);

}  // namespace murmel::app
