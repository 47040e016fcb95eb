// The seam between the window host's platform-free core (host.cpp) and a window system
// (host_linux.cpp: GTK 3 + WebKitGTK; host_win.cpp: Win32 + WebView2).
//
// The core owns every rule: what a launch means (first, second, --toggle), the bridge dispatch
// with its origin check and worker pool, the window operations the page may call, the start-up
// and shutdown hooks and their threads, quitting. A backend owns only the toolkit: its main loop,
// the single-instance transport, one window with one web view, and the toolkit's signals, which
// it turns into calls on BackendEvents.
//
// Threads: Backend::Post may be called from any thread, before, during and after Run. Every other
// Backend method, and every BackendEvents method, runs on the backend's main loop.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "host/bridge.h"

namespace murmel::host {

struct Options;

// What the window manager says of the window.
struct WindowState {
  bool maximised = false;
  bool minimised = false;
  bool operator==(const WindowState&) const = default;
};

// One launch of the program as the single-instance lock sees it: the first (this process will
// run the app) or a later one handed over from another process.
struct Launch {
  bool first = true;
  bool toggle = false;      // --toggle
  bool automation = false;  // --automation
};

// Answers one bridge call; called once, on the main loop, with the result or the error whose
// text the page's Promise rejects with.
using BridgeReply = std::function<void(const Result<Json>&)>;

// What a backend reports to the core. Implemented by the core.
class BackendEvents {
 public:
  virtual ~BackendEvents() = default;
  virtual const Options& options() const = 0;
  // A launch: the first one once the toolkit runs, later ones as other processes hand over.
  virtual void OnLaunch(const Launch& launch) = 0;
  // A message the page posted to the bridge. page_uri is the address of the document that sent
  // it (empty when unknown); text is absent when the message was not a text.
  virtual void OnBridgeMessage(std::string_view page_uri, std::optional<std::string> text,
                               BridgeReply reply) = 0;
  // The window's close button (or the window manager's close).
  virtual void OnCloseRequest() = 0;
  // The page asked to close its window (window.close(), WebDriver's "close window").
  virtual void OnViewCloseRequest() = 0;
  // A request to end the whole application (SIGTERM/SIGINT/SIGHUP, the session ending).
  virtual void OnQuitRequest() = 0;
  // The window manager changed the window's state (maximised, restored, minimised). May repeat
  // an unchanged state.
  virtual void OnWindowState(const WindowState& state) = 0;
  // The web engine's process for the page ended unexpectedly.
  virtual void OnWebProcessEnded() = 0;
  // The tray's menu is opening: a click on "Show window" may follow (by a few hundred
  // milliseconds at the quickest), so the view can start being made now.
  virtual void OnMenuOpening() = 0;
};

// A window system. Created by MakeBackend (one definition per platform).
class Backend {
 public:
  virtual ~Backend() = default;
  // Turns SIGINT/SIGTERM/SIGHUP into OnQuitRequest (also those that arrive before the loop
  // runs), brings up the toolkit, takes or hands over the single-instance lock, reports
  // launches, and runs the main loop until StopLoop. Its result is the process's exit status (0
  // in a launch that handed over to the first instance); an error when the window system cannot
  // start.
  virtual Result<int> Run(int argc, char** argv) = 0;
  // Runs fn on the main loop, after what was posted before it. Any thread.
  virtual void Post(std::function<void()> fn) = 0;
  // Runs fn on the main loop once delay has passed.
  virtual void PostAfter(std::chrono::milliseconds delay, std::function<void()> fn) = 0;

  // The first launch: keeps the loop alive until StopLoop and creates the hidden window, still
  // without a web view.
  virtual void Open() = 0;
  // Creates the web view (and the web engine's processes) in the window, loading the start page
  // with the bridge; with automation the view is drivable by WebDriver.
  virtual void CreateView(bool automation) = 0;
  // Destroys the web view and everything the engine keeps for it, so its processes end; the
  // window stays.
  virtual void ReleaseView() = 0;
  // Ends the main loop; Run then returns 0 after releasing the window.
  virtual void StopLoop() = 0;
  // Destroys the window and its view at once (WebDriver waits for the browsing context to go).
  virtual void CloseWindow() = 0;

  // Window operations; nothing without a window.
  virtual void Show() = 0;  // shows, unminimises and raises
  virtual void Hide() = 0;
  virtual void Minimise() = 0;
  virtual void SetMaximised(bool maximised) = 0;
  // Starts moving the window with the mouse button pressed last in the view.
  virtual void StartDrag() = 0;
  // Runs a script in the page; nothing without a view.
  virtual void RunScript(const std::string& script) = 0;
  // Loads the start page again.
  virtual void Reload() = 0;
  // Tells the user that the window cannot show its page, and why (a message box of the window
  // system's own; one at a time). The core has already hidden the window and released the view.
  virtual void ReportViewFailure(const std::string& why) = 0;
};

std::unique_ptr<Backend> MakeBackend(BackendEvents& events);

// The borders of a frameless window where the pointer resizes it.
enum class ResizeEdge {
  kNone,
  kNorthWest,
  kNorth,
  kNorthEast,
  kWest,
  kEast,
  kSouthWest,
  kSouth,
  kSouthEast
};
inline constexpr double kResizeBorder = 5;
// The edge under a point of a w × h view.
ResizeEdge ResizeEdgeAt(double w, double h, double x, double y);

// What the view does with a navigation to uri: the app's own page stays in the view, web links
// open in the user's browser, anything else is refused.
enum class Navigation { kAllow, kOpenInBrowser, kRefuse };
Navigation DecideNavigation(std::string_view uri, bool new_window);

}  // namespace murmel::host
