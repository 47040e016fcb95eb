// murmel: local dictation. Starts hidden behind its tray icon; a second launch shows the first
// instance's window (or, with --toggle, toggles dictation there) and ends.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "app/app.h"
#include "app/model_source.h"
#include "config/config.h"
#include "host/assets.h"
#include "host/host.h"

int main(int argc, char** argv) {
  using namespace murmel;
  app::App application;
  // A test's own model source (only with --automation); taken out before the toolkit parses.
  auto source = app::TakeModelSource(argc, argv);
  if (!source) {
    std::fprintf(stderr, "murmel: %s\n", source.error().message().c_str());
    return 1;
  }
  if (*source) application.UseModelSource(**source);

  host::Options opts;
  opts.assets = host::PageAssets();
  if (auto dir = config::Dir()) opts.storage_dir = *dir + "/webview";
  opts.methods = application.Methods();
  // How long the hidden window keeps its web view (tests and benchmarks shorten it).
  if (const char* ms = std::getenv("MURMEL_VIEW_RELEASE_MS"); ms && *ms) {
    opts.view_release_after = std::chrono::milliseconds(std::strtoll(ms, nullptr, 10));
  }
  opts.on_startup = [&](host::Host& h) { application.Startup(h); };
  opts.on_shutdown = [&](host::Host&) { application.Shutdown(); };
  opts.on_second_instance = [&] { application.ShowWindow(); };
  opts.on_toggle = [&] { application.ToggleDictation(); };

  host::Host h(std::move(opts));
  auto status = h.Run(argc, argv);
  if (!status) application.FatalStartup("host_run", status.error());
  return *status;
}
