/*
 * Connects the controller's desktop needs to the notification, clipboard and paste modules. Toasts
 * pass through an adapter that the controller owns by its interface, while pasting and session
 * logging are free functions. A paste error goes back to the caller, and just the case of a
 * desktop that cannot paste also raises a notification here.
 */
#include "app/desktop.h"

#include "autopaste/autopaste.h"
#include "clip/clip.h"
#include "notify/notify.h"
#ifndef _WIN32
#include "wayland/session.h"
#endif

namespace murmel::app {

namespace {

class ToastNotifier final : public controller::Notifier {
 public:
  murmel::Error Capped() override { return n_.Capped(); }
  // This method hides the type name Error inside the class, which is why the return types are
  // written murmel::Error.
  murmel::Error Error(const std::string& message) override { return n_.Error(message); }
  murmel::Error NoSpeech() override { return n_.NoSpeech(); }
  murmel::Error Success(const std::string& text, bool copied) override {
    return n_.Success(text, copied);
  }

 private:
  notify::Notifier n_;
};

}  // namespace

Error ConfigureToasts(std::string_view icon_ico) { return notify::Configure(icon_ico); }

std::unique_ptr<controller::Notifier> MakeNotifier() { return std::make_unique<ToastNotifier>(); }

Error Paste(logfile::Logger* log) {
  Error err = autopaste::Send();
  if (Is(err, autopaste::ErrPasteUnavailable())) {
    // A failed notification is logged but does not replace the paste error, which is what the
    // caller receives.
    if (Error t = notify::Push("Pasting is not available on this desktop",
                               "The text is on the clipboard: paste it with Ctrl+V.")) {
      logfile::Event(log, "error", {"stage", "toast", "message", t});
    } else {
      logfile::Event(log, "toast_posted", {"kind", "paste_unavailable"});
    }
  }
  return err;
}

void LogSession(logfile::Logger* log) {
#ifdef _WIN32
  logfile::Event(log, "session", {"kind", "windows"});
#else
  logfile::Event(log, "session",
                 {"kind", wayland::Name(wayland::Current()), "clipboard", clip::Method(), "paste",
                  autopaste::Method()});
#endif
}

bool IsSelfRefusal(const Error& err) { return Is(err, autopaste::ErrForegroundSelf()); }

}  // namespace murmel::app
