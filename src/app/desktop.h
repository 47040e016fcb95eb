// The desktop pieces the application wires into the controller: toasts and the paste keystroke.
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"
#include "controller/controller.h"

namespace murmel::app {

// Registers the app for notifications with the icon (ICO bytes).
Error ConfigureToasts(std::string_view icon_ico);
// The controller's toast poster on top of the notification module.
std::unique_ptr<controller::Notifier> MakeNotifier();
// Ctrl+V into the foreground window.
Error Paste();
// True when the paste was refused because the foreground window is murmel's own.
bool IsSelfRefusal(const Error& err);

}  // namespace murmel::app
