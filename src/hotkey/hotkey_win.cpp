// Windows: RegisterHotKey on a thread with its own message loop (the registration belongs to
// the thread that made it), GetAsyncKeyState for the push-to-talk key state.
#include <windows.h>

#include <future>
#include <thread>

#include "base/text.h"
#include "base/win32.h"
#include "hotkey/hotkey_internal.h"

namespace murmel::hotkey::internal {

namespace {

class WinLoop : public Hotkey::Loop {
 public:
  ~WinLoop() override { Join(); }
  uint32_t ThreadID() const override { return tid_.load(); }
  Error Quit() override {
    if (!::PostThreadMessageW(tid_.load(), WM_QUIT, 0, 0)) return win::LastError("");
    return {};
  }
  void Join() override {
    // A thread cannot join itself, so a call from the loop thread returns without waiting; a
    // repeated call finds nothing left to join.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

  std::thread thread_;
  std::atomic<uint32_t> tid_{0};
};

void Run(WinLoop* self, std::shared_ptr<LoopParams> p, std::promise<Error> registration) {
  // Stored before the registration is answered, so Quit has a thread to post to once StartLoop
  // returns.
  self->tid_.store(::GetCurrentThreadId());
  // The thread's message queue exists before anybody may post to it.
  MSG msg;
  ::PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
  // With no window given, WM_HOTKEY goes to this thread's queue, so registering, reading messages
  // and unregistering must all stay on this thread.
  if (!::RegisterHotKey(nullptr, kHotkeyID, RegistrationFlags(p->combo.flags), p->combo.code)) {
    registration.set_value(
        Error::Wrap("register hotkey " + Quote(p->combination), win::LastError("")));
    p->stop.Fire();
    p->done.Fire();
    return;
  }
  // Set before the promise, so the poller can read keys from the first press on.
  p->trigger->down = [](uint32_t code) {
    // The high bit means the key is down now; the low bit is ignored.
    return (::GetAsyncKeyState(static_cast<int>(code)) & 0x8000) != 0;
  };
  registration.set_value(Error());
  for (;;) {
    BOOL r = ::GetMessageW(&msg, nullptr, 0, 0);
    // 0 is the WM_QUIT posted by Quit, -1 a failed call; both go on to unregister the combination.
    if (r == 0 || r == -1) break;
    if (msg.message == kWmHotkey && msg.wParam == static_cast<WPARAM>(kHotkeyID)) Deliver(*p);
  }
  ::UnregisterHotKey(nullptr, kHotkeyID);
  p->stop.Fire();
  p->done.Fire();
}

}  // namespace

Result<std::unique_ptr<Hotkey::Loop>> StartLoop(std::shared_ptr<LoopParams> params) {
  auto loop = std::make_unique<WinLoop>();
  std::promise<Error> registration;
  auto outcome = registration.get_future();
  WinLoop* raw = loop.get();
  loop->thread_ = std::thread(Run, raw, params, std::move(registration));
  Error err = outcome.get();
  if (err) {
    // Run fires stop and done after answering, so joining ensures both have fired before the error
    // is returned.
    loop->Join();
    return err;
  }
  return std::unique_ptr<Hotkey::Loop>(std::move(loop));
}

}  // namespace murmel::hotkey::internal
