// The window host: one frameless window showing the app's page from files built into the
// executable, the bridge between page and native code, the single-instance lock, and the process's
// main loop with its start-up and shutdown hooks. The rules live here (host.cpp); the window system
// is a Backend (backend.h). Linux: GTK 3 + WebKitGTK 4.1, single instance through GtkApplication on
// the session bus.
//
//   host::Options o;                         // defaults are the app's window options
//   o.assets = host::PageAssets();           // frontend/dist (library murmel::host_page)
//   o.methods = {{"Ping", [](const host::Json&) -> Result<host::Json> { return "pong"; }}};
//   o.on_startup = [&](host::Host& h) { ... };
//   host::Host h(std::move(o));
//   auto status = h.Run(argc, argv);        // returns when the app has quit
//
// Threads: on_startup and on_shutdown run on threads of their own (never the main loop), so they
// may wait for things the main loop does (the tray). Methods run on worker threads, several at
// once. Every public method of Host may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "host/assets.h"
#include "host/bridge.h"

namespace murmel::host {

// The application's fixed GUID: the key of the single-instance lock (and, in upper case with
// braces, the toast activator identity).
inline constexpr std::string_view kAppGuid = "bb0a7935-1c42-4416-adc9-b8e6250f6acc";

// The single-instance id on the session bus, derived from a GUID: D-Bus names cannot start an
// element with a digit or contain "-" in a well-known name, so the GUID's hex digits follow a
// fixed prefix: "io.murmel.Murmel.gbb0a79351c42...". Empty when guid is not a GUID.
std::string ApplicationIdFromGuid(std::string_view guid);
// True for a valid GApplication / D-Bus well-known name.
bool IsValidApplicationId(std::string_view id);

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

class Host;
class Backend;
class BackendEvents;

// Makes the window system a Host runs on (backend.h); the default is the platform's own.
using BackendFactory = std::function<std::unique_ptr<Backend>(BackendEvents&)>;

struct Options {
  std::string title = "murmel";
  int width = 1100;
  int height = 760;
  int min_width = 720;
  int min_height = 640;
  bool frameless = true;
  bool start_hidden = true;
  bool hide_on_close = true;
  Rgba background{0x11, 0x13, 0x15, 0xff};
  // The web view (and the web engine's processes) exists only while it is needed: it is created
  // when the window is first shown and released once the window has stayed hidden this long;
  // zero keeps it once created. Under --automation it is created at launch and kept. The tray's
  // menu opening starts making it ahead of a "Show window" click; a view made so and never shown
  // is released after view_unshown_release_after (or view_release_after, if shorter).
  std::chrono::milliseconds view_release_after = std::chrono::minutes(10);
  std::chrono::milliseconds view_unshown_release_after = std::chrono::seconds(30);
  // Start-up reads many file pages a hidden tray app never needs again (the dynamic linker's
  // tables, the constructors of the web engine's libraries); this long after the window is opened,
  // while no view exists, they are given back (Linux). Zero never does.
  std::chrono::milliseconds trim_after_launch = std::chrono::seconds(10);
  // The single-instance id; empty uses ApplicationIdFromGuid(kAppGuid).
  std::string application_id;
  // The page files; the page starts at index.html.
  AssetTable assets;
  // Where the page's local storage and caches live (e.g. $XDG_DATA_HOME/murmel/webview); created
  // when missing. Empty keeps them in memory only.
  std::string storage_dir;
  // The bound methods the page can call.
  MethodTable methods;
  // Called once the (hidden) window exists; on a thread of its own.
  std::function<void(Host&)> on_startup;
  // Called once when the application ends, before the main loop stops; on a thread of its own,
  // after on_startup has returned.
  std::function<void(Host&)> on_shutdown;
  // A second launch without arguments; default: Show(). Runs on a worker thread.
  std::function<void()> on_second_instance;
  // A second launch with --toggle; default: nothing. Runs on a worker thread.
  std::function<void()> on_toggle;
};

class Host {
 public:
  explicit Host(Options options);
  // On a window system of the caller's choice.
  Host(Options options, const BackendFactory& make_backend);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Runs the application with the process's arguments and returns its exit status once it has
  // quit: 0 after Quit(), also 0 in a second launch that handed over to the first instance.
  // Flags: --toggle (a second launch asks the first to toggle dictation), --automation (lets
  // WebKitWebDriver drive the window). An error when the window system cannot be started.
  Result<int> Run(int argc, char** argv);

  // Window operations.
  void Show();  // shows, unminimises and raises the window
  void Hide();
  void Minimise();
  void ToggleMaximise();
  bool IsMaximised() const;
  bool IsVisible() const;
  // Ends the application: runs on_shutdown (once), then stops the main loop. Returns at once.
  void Quit();

  // Delivers an event with one payload to the page. Events emitted while no page is loaded
  // (before the first show, after the view was released) are dropped: the page loads its state
  // through its start-up calls.
  void Emit(std::string_view name, const Json& payload);
  // Runs fn on the main loop (later, also when called from it).
  void Dispatch(std::function<void()> fn);

  // True when --automation was given.
  bool automation() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace murmel::host
