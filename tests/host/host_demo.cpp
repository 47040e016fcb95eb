// murmel-host-demo: the window host with a tiny method table and the app's tray menu, for the
// host's integration and end-to-end tests. It prints what happens, one line each, to stdout:
//   startup | tray ready | call <method> | report <json> | toggle <state> | second instance |
//   shutdown | exit <status>
// Environment: MURMEL_DEMO_PAGE=test serves tests/host/page instead of the real page;
// MURMEL_DEMO_HOTKEY_FAIL=<text> shows the "Hotkey unavailable" item with that text;
// MURMEL_DEMO_SHOW=1 starts with the window shown; MURMEL_VIEW_RELEASE_MS as for murmel;
// MURMEL_LAUNCH_TRIM_MS sets how long after launch the pages start-up read are given back;
// XDG_DATA_HOME decides where the page's storage lives.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "base/signal.h"
#include "host/host.h"
#include "host/tray.h"

namespace murmel::host {
const AssetTable& TestPageAssets();  // generated from tests/host/page
}

using murmel::Error;
using murmel::Result;
using namespace murmel::host;

namespace {

// Lines come from the main thread, the tray's thread, the hooks and detached toggles; the lock
// keeps each line and its flush together.
std::mutex out_mu;
void Say(const std::string& line) {
  std::lock_guard lock(out_mu);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string DataDir() {
  // A variable that is set but empty counts as unset. XDG_DATA_HOME=/x gives /x/murmel, while
  // HOME=/x alone gives /x/.local/share/murmel.
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg) return std::string(xdg) + "/murmel";
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "/tmp") + "/.local/share/murmel";
}

}  // namespace

int main(int argc, char** argv) {
  const char* page = std::getenv("MURMEL_DEMO_PAGE");
  const char* hotkey_fail = std::getenv("MURMEL_DEMO_HOTKEY_FAIL");
  const std::string combo = "ctrl+alt+space";

  Tray tray({"murmel", ""});
  StandardMenu menu;
  std::mutex state_mu;
  std::string state = "idle";
  murmel::Signal tray_ready, tray_done;
  std::thread tray_thread;
  // The options and their callbacks must exist before the Host does, so they reach it through this
  // pointer, which is set just before Run.
  Host* host_ptr = nullptr;

  auto toggle = [&] {
    std::string word;
    {
      // The lock covers only the change of state. The new word is copied out, so the tray, the
      // page and the output are told without holding it.
      std::lock_guard lock(state_mu);
      state = state == "idle" ? "recording" : "idle";
      word = state == "recording" ? "started" : "idle";
    }
    ApplyLook(tray, menu.start_stop, LookForWord(word, combo));
    if (host_ptr) host_ptr->Emit("rec:state", word);
    Say("toggle " + word);
  };

  Options o;
  o.assets = page && std::string(page) == "test" ? TestPageAssets() : PageAssets();
  o.storage_dir = DataDir() + "/webview";
  // Unset keeps the host's default; a value other than "1" starts hidden.
  if (const char* show = std::getenv("MURMEL_DEMO_SHOW")) o.start_hidden = std::string(show) != "1";
  if (const char* ms = std::getenv("MURMEL_VIEW_RELEASE_MS")) {
    // atoll gives 0 for text that is not a number, and with 0 the host keeps the view.
    o.view_release_after = std::chrono::milliseconds(std::atoll(ms));
  }
  if (const char* ms = std::getenv("MURMEL_LAUNCH_TRIM_MS")) {
    o.trim_after_launch = std::chrono::milliseconds(std::atoll(ms));
  }
  auto say_call = [](const char* name) { Say(std::string("call ") + name); };
  o.methods = {
      {"Ping",
       [&](const Json&) -> Result<Json> {
         say_call("Ping");
         return Json("pong");
       }},
      {"Echo",
       [&](const Json& a) -> Result<Json> {
         say_call("Echo");
         return a.at(0);
       }},
      {"Fail",
       [&](const Json& a) -> Result<Json> {
         say_call("Fail");
         return Error::New("demo failure: " + a.at(0).get<std::string>());
       }},
      {"Sleep",
       [&](const Json& a) -> Result<Json> {
         say_call("Sleep");
         std::this_thread::sleep_for(std::chrono::milliseconds(a.at(0).get<int>()));
         return a.at(0);
       }},
      {"Emit",
       [&](const Json& a) -> Result<Json> {
         say_call("Emit");
         host_ptr->Emit(a.at(0).get<std::string>(), a.at(1));
         return Json(nullptr);
       }},
      {"Visible",
       [&](const Json&) -> Result<Json> {
         say_call("Visible");
         return Json(host_ptr->IsVisible());
       }},
      {"Toggle",
       [&](const Json&) -> Result<Json> {
         toggle();
         return Json(nullptr);
       }},
      {"Report",
       [&](const Json& a) -> Result<Json> {
         Say("report " + a.at(0).dump());
         return Json(nullptr);
       }},
  };
  o.on_startup = [&](Host& h) {
    Say("startup");
    // tray.Run holds its thread until the tray quits, so it gets one of its own. The start-up hook
    // goes on only after the ready callback has filled the menu and fired tray_ready.
    tray_thread = std::thread([&] {
      Error err = tray.Run(
          [&] {
            // Toggle and Quit leave the tray's thread at once for detached ones, because the
            // shutdown hook waits for the tray loop to end, which a busy callback would hold up.
            menu = AddStandardMenu(
                tray, [&] { host_ptr->Show(); }, [&] { std::thread(toggle).detach(); },
                [&] { std::thread([&] { host_ptr->Quit(); }).detach(); });
            tray.SetIconClickItem(menu.show);
            ApplyLook(tray, menu.start_stop, LookForWord("idle", combo));
            if (hotkey_fail) AddHotkeyUnavailable(tray, hotkey_fail);
            tray_ready.Fire();
          },
          [&] { Say("tray exit"); });
      if (err) Say("tray error " + err.message());
      tray_done.Fire();
    });
    if (!tray_ready.Wait(std::chrono::seconds(3))) {
      Say("tray not ready");
      // Ends the process without unwinding main, so the tray thread, still joinable, is not
      // destroyed on the way out.
      std::exit(1);
    }
    Say("tray ready");
    (void)h;
  };
  o.on_shutdown = [&](Host&) {
    Say("shutdown");
    tray.Quit();
    // Gives up after 3 s with a line of output; the join after Run then waits without a limit.
    if (!tray_done.Wait(std::chrono::seconds(3))) Say("tray shutdown timeout");
  };
  o.on_second_instance = [&] {
    Say("second instance");
    host_ptr->Show();
  };
  o.on_toggle = toggle;

  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Declared after everything its callbacks capture, so it is destroyed before them.
  Host host(std::move(o));
  host_ptr = &host;
  auto status = host.Run(argc, argv);
  // Destroying a joinable thread would terminate the program, so the join comes before either
  // return. The thread was never started if the start-up hook did not run.
  if (tray_thread.joinable()) tray_thread.join();
  if (!status) {
    std::fprintf(stderr, "murmel-host-demo: %s\n", status.error().message().c_str());
    return 1;
  }
  Say("exit " + std::to_string(*status));
  return *status;
}
