#include "app/desktop.h"

#include "autopaste/autopaste.h"
#include "notify/notify.h"

namespace murmel::app {

namespace {

class ToastNotifier final : public controller::Notifier {
 public:
  murmel::Error Capped() override { return n_.Capped(); }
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

Error Paste() { return autopaste::Send(); }

bool IsSelfRefusal(const Error& err) { return Is(err, autopaste::ErrForegroundSelf()); }

}  // namespace murmel::app
