#include "host/host.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "host/backend.h"
#include "host/worker_pool.h"

namespace murmel::host {

namespace {
// How many ends of the page's web process within how long make the window give up on its page.
constexpr std::size_t kWebProcessEndsBeforeGivingUp = 3;
constexpr auto kWebProcessEndWindow = std::chrono::minutes(1);
}  // namespace

// The platform-free core of the window host: launches, the bridge dispatch, window operations,
// the start-up and shutdown hooks, quitting. The window system is behind Backend (backend.h).

ResizeEdge ResizeEdgeAt(double w, double h, double x, double y) {
  bool left = x < kResizeBorder, right = x >= w - kResizeBorder;
  bool top = y < kResizeBorder, bottom = y >= h - kResizeBorder;
  if (top && left) return ResizeEdge::kNorthWest;
  if (top && right) return ResizeEdge::kNorthEast;
  if (bottom && left) return ResizeEdge::kSouthWest;
  if (bottom && right) return ResizeEdge::kSouthEast;
  if (top) return ResizeEdge::kNorth;
  if (bottom) return ResizeEdge::kSouth;
  if (left) return ResizeEdge::kWest;
  if (right) return ResizeEdge::kEast;
  return ResizeEdge::kNone;
}

Navigation DecideNavigation(std::string_view uri, bool new_window) {
  bool own = IsAppUri(uri) || uri == "about:blank";
  if (!new_window && own) return Navigation::kAllow;
  if (uri.rfind("https://", 0) == 0 || uri.rfind("http://", 0) == 0) {
    return Navigation::kOpenInBrowser;
  }
  return Navigation::kRefuse;
}

struct Host::Impl final : BackendEvents {
  Host* self = nullptr;
  Options opt;
  std::unique_ptr<Backend> backend;
  WorkerPool pool{16};
  bool started = false;                 // main loop only
  bool has_view = false;                // main loop only
  std::uint64_t hidden_generation = 0;  // main loop only: counts hides, so a later show cancels
  // Main loop only: when the page's web process ended while the window was shown, lately.
  std::deque<std::chrono::steady_clock::time_point> web_process_ends;
  std::atomic<bool> automation{false};
  std::atomic<bool> maximised{false};
  std::atomic<bool> visible{false};
  WindowState window_state;  // main loop only: the last state the window manager reported
  std::mutex mu;             // guards the threads and quitting
  bool quitting = false;
  std::thread startup_thread;
  std::thread shutdown_thread;

  void JoinHooks();
  bool Quitting() {
    std::lock_guard lock(mu);
    return quitting;
  }
  void StopWorkers();
  Result<Json> HostMethod(const Call& call);
  void ShowNow();
  void HideNow();
  void EnsureView();
  void ScheduleRelease(std::chrono::milliseconds after);

  // BackendEvents
  const Options& options() const override { return opt; }
  void OnLaunch(const Launch& launch) override;
  void OnBridgeMessage(std::string_view page_uri, std::optional<std::string> text,
                       BridgeReply reply) override;
  void OnCloseRequest() override;
  void OnViewCloseRequest() override;
  void OnQuitRequest() override { self->Quit(); }
  void OnWindowState(const WindowState& state) override;
  void OnWebProcessEnded() override;
  void OnMenuOpening() override;
};

Host::Host(Options options) : Host(std::move(options), MakeBackend) {}

Host::Host(Options options, const BackendFactory& make_backend) : impl_(std::make_unique<Impl>()) {
  impl_->self = this;
  impl_->opt = std::move(options);
  impl_->backend = make_backend(*impl_);
}

Host::~Host() {
  impl_->JoinHooks();
  impl_->StopWorkers();
}

void Host::Impl::StopWorkers() {
  pool.Stop(std::chrono::seconds(5), [](std::size_t running) {
    std::fprintf(stderr, "murmel: waiting for %zu page call(s) to finish before exiting\n",
                 running);
  });
}

void Host::Impl::JoinHooks() {
  std::thread shutdown, startup;
  {
    std::lock_guard lock(mu);
    shutdown = std::move(shutdown_thread);
    startup = std::move(startup_thread);
  }
  if (shutdown.joinable()) shutdown.join();
  if (startup.joinable()) startup.join();
}

bool Host::automation() const { return impl_->automation.load(); }
bool Host::IsMaximised() const { return impl_->maximised.load(); }
bool Host::IsVisible() const { return impl_->visible.load(); }

void Host::Dispatch(std::function<void()> fn) { impl_->backend->Post(std::move(fn)); }

void Host::Show() {
  Impl* d = impl_.get();
  d->backend->Post([d] { d->ShowNow(); });
}

void Host::Hide() {
  Impl* d = impl_.get();
  d->backend->Post([d] { d->HideNow(); });
}

void Host::Minimise() {
  Impl* d = impl_.get();
  d->backend->Post([d] { d->backend->Minimise(); });
}

void Host::ToggleMaximise() {
  Impl* d = impl_.get();
  d->backend->Post([d] { d->backend->SetMaximised(!d->maximised); });
}

void Host::Impl::EnsureView() {
  if (has_view) return;
  has_view = true;
  backend->CreateView(automation);
}

void Host::Impl::ShowNow() {
  if (!started) return;
  ++hidden_generation;
  EnsureView();
  backend->Show();
  visible = true;
}

void Host::Impl::HideNow() {
  if (!started) return;
  backend->Hide();
  visible = false;
  ScheduleRelease(opt.view_release_after);
}

void Host::Impl::ScheduleRelease(std::chrono::milliseconds after) {
  if (!has_view || automation || after <= std::chrono::milliseconds::zero()) return;
  std::uint64_t generation = ++hidden_generation;
  backend->PostAfter(after, [this, generation] {
    if (generation != hidden_generation || visible || !has_view || Quitting()) return;
    has_view = false;
    backend->ReleaseView();
  });
}

void Host::Quit() {
  Impl* d = impl_.get();
  std::lock_guard lock(d->mu);
  if (d->quitting) return;
  d->quitting = true;
  d->shutdown_thread = std::thread([d] {
    std::thread startup;
    {
      std::lock_guard lock(d->mu);
      startup = std::move(d->startup_thread);
    }
    if (startup.joinable()) startup.join();
    if (d->opt.on_shutdown) d->opt.on_shutdown(*d->self);
    // The page's calls end while the main loop still runs: some wait for work done there.
    d->StopWorkers();
    d->backend->Post([d] { d->backend->StopLoop(); });
  });
}

void Host::Emit(std::string_view name, const Json& payload) {
  Impl* d = impl_.get();
  d->backend->Post([d, script = EventScript(name, payload)] {
    if (d->has_view) d->backend->RunScript(script);
  });
}

Result<int> Host::Run(int argc, char** argv) {
  Impl* d = impl_.get();
  auto status = d->backend->Run(argc, argv);
  d->JoinHooks();
  return status;
}

void Host::Impl::OnLaunch(const Launch& launch) {
  if (launch.first) {
    if (started) return;
    started = true;
    automation = launch.automation;
    backend->Open();
    if (launch.automation) EnsureView();  // WebDriver drives the view from the start
    if (!opt.start_hidden) ShowNow();
    std::lock_guard lock(mu);
    if ((opt.on_startup || launch.toggle) && !quitting) {
      // Launched by --toggle with no instance running: the dictation starts once the app is up.
      startup_thread = std::thread([this, toggle = launch.toggle] {
        if (opt.on_startup) opt.on_startup(*self);
        if (toggle && opt.on_toggle && !Quitting()) opt.on_toggle();
      });
    }
    return;
  }
  // A second launch: it ends with status 0 once this returns.
  if (launch.toggle) {
    if (opt.on_toggle) pool.Post(opt.on_toggle);
  } else if (opt.on_second_instance) {
    pool.Post(opt.on_second_instance);
  } else {
    ShowNow();
  }
}

void Host::Impl::OnBridgeMessage(std::string_view page_uri, std::optional<std::string> text,
                                 BridgeReply reply) {
  if (!IsAppUri(page_uri)) {
    reply(Error::New("bridge calls are accepted only from the app's own page"));
    return;
  }
  if (!text) {
    reply(Error::New("malformed bridge message: not a text"));
    return;
  }
  auto call = ParseCall(*text);
  if (!call) {
    reply(call.error());
    return;
  }
  if (call->method.rfind(kHostMethodPrefix, 0) == 0) {
    reply(HostMethod(*call));
    return;
  }
  auto shared = std::make_shared<BridgeReply>(std::move(reply));
  bool posted = pool.Post([this, shared, c = std::move(*call)] {
    auto result = std::make_shared<Result<Json>>(Invoke(opt.methods, c));
    backend->Post([shared, result] { (*shared)(*result); });
  });
  if (!posted) (*shared)(Error::New("murmel is shutting down"));
}

Result<Json> Host::Impl::HostMethod(const Call& call) {
  std::string_view op = std::string_view(call.method).substr(kHostMethodPrefix.size());
  if (op == "WindowShow") {
    ShowNow();
  } else if (op == "WindowHide") {
    HideNow();
  } else if (op == "WindowMinimise") {
    backend->Minimise();
  } else if (op == "WindowToggleMaximise") {
    backend->SetMaximised(!maximised);
  } else if (op == "WindowIsMaximised") {
    return Json(maximised.load());
  } else if (op == "WindowStartDrag") {
    backend->StartDrag();
  } else {
    return Error::New("unknown method \"" + call.method + "\"");
  }
  return Json(nullptr);
}

void Host::Impl::OnWindowState(const WindowState& state) {
  maximised = state.maximised;
  if (state == window_state) return;  // focus changes and the like
  window_state = state;
  // The page follows the window manager's news instead of asking after its own clicks, which
  // races the window manager. A page loaded later asks at its start.
  if (has_view) {
    backend->RunScript(EventScript(
        kWindowStateEvent, Json{{"maximised", state.maximised}, {"minimised", state.minimised}}));
  }
}

void Host::Impl::OnCloseRequest() {
  if (opt.hide_on_close) {
    HideNow();
  } else {
    self->Quit();
  }
}

void Host::Impl::OnViewCloseRequest() {
  // window.close() from the page hides like the close button; under WebDriver, closing the
  // browsing context ends the app (WebDriver's quit waits for the context to go away).
  if (automation) {
    backend->CloseWindow();
    has_view = false;
    visible = false;
    self->Quit();
  } else {
    self->Hide();
  }
}

void Host::Impl::OnMenuOpening() {
  if (!started || has_view || visible || Quitting()) return;
  EnsureView();
  if (opt.view_release_after > std::chrono::milliseconds::zero()) {
    ScheduleRelease(std::min(opt.view_release_after, opt.view_unshown_release_after));
  }
}

void Host::Impl::OnWebProcessEnded() {
  // While quitting the engine's processes end with us (a session's SIGTERM reaches them too).
  if (Quitting() || !has_view) return;
  if (!visible && !automation) {
    // Nobody looks: the view comes back when the window is next shown.
    std::fprintf(stderr, "murmel: the page's web process ended; the page loads at the next show\n");
    has_view = false;
    backend->ReleaseView();
    return;
  }
  // A web process that dies at every start (a broken graphics stack, say) would otherwise have
  // the window reload its page for ever. After a few ends in a short time the window closes and
  // the user is told; "Show window" tries again. Under WebDriver the view is kept and reloaded.
  const auto now = std::chrono::steady_clock::now();
  web_process_ends.push_back(now);
  while (now - web_process_ends.front() > kWebProcessEndWindow) web_process_ends.pop_front();
  if (!automation && web_process_ends.size() >= kWebProcessEndsBeforeGivingUp) {
    web_process_ends.clear();
    backend->Hide();
    visible = false;
    has_view = false;
    backend->ReleaseView();
    backend->ReportViewFailure(
        "its page stopped " + std::to_string(kWebProcessEndsBeforeGivingUp) +
        " times within a minute (the web engine's process ended each time). Dictation still works "
        "from the hotkey and the tray menu; \"Show window\" tries again");
    return;
  }
  std::fprintf(stderr, "murmel: the page's web process ended; reloading the page\n");
  backend->Reload();
}

}  // namespace murmel::host
