// murmel-e2e-peers: the peers the app needs in the end-to-end suite, on the private X server and
// session bus that tests/e2e/run set up. They must exist before WebKitWebDriver starts, since the
// app inherits the driver's environment.
//
//   murmel-e2e-peers --speech <audio file> --notifications <file> [--seconds <s>] [--grab
//   <chord>]...
//
// - a private PulseAudio whose default source "mic" speaks the first <s> seconds (default 3) of
//   the speech file (converted with ffmpeg to 16 kHz mono s16le) to every recording from its
//   start, silence otherwise;
// - a notification daemon on the session bus; every notification it receives is appended to
//   <file> as one JSON line {"app_name", "summary", "body", "app_icon", "expire_timeout"};
// - each --grab chord registered as a global hotkey and held, as another program would.
//
// Prints "PULSE_SERVER=<address>" on standard output once everything is up, then runs until
// SIGTERM or SIGINT and takes everything down again. Exit status 1 when a peer cannot start.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hotkey/hotkey.h"
#include "notify/fake_notifications.h"
#include "support/child.h"
#include "support/pulse.h"

extern char** environ;

namespace {

using murmel::testing::PulseServer;
using murmel::testing::TempDir;

int Fail(const std::string& text) {
  std::fprintf(stderr, "murmel-e2e-peers: %s\n", text.c_str());
  return 1;
}

// Runs a program to its end; its exit status, or -1 when it cannot start.
int Run(const std::vector<std::string>& argv) {
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, cargv[0], nullptr, nullptr, cargv.data(), environ) != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string speech, notifications, seconds = "3";
  std::vector<std::string> grabs;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return Fail("missing value after " + a);
    std::string v = argv[++i];
    if (a == "--speech") {
      speech = v;
    } else if (a == "--notifications") {
      notifications = v;
    } else if (a == "--seconds") {
      seconds = v;
    } else if (a == "--grab") {
      grabs.push_back(v);
    } else {
      return Fail("unknown option " + a);
    }
  }
  if (speech.empty() || notifications.empty())
    return Fail("usage: murmel-e2e-peers --speech <file> --notifications <file> [--grab <chord>]");
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!bus || !*bus) return Fail("DBUS_SESSION_BUS_ADDRESS is not set");

  // SIGTERM and SIGINT are taken synchronously below, so every destructor runs.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  TempDir dir;
  const std::string wav = dir / "speech.wav";
  if (Run({"ffmpeg", "-nostdin", "-v", "error", "-i", speech, "-t", seconds, "-ar", "16000", "-ac",
           "1", "-c:a", "pcm_s16le", "-map_metadata", "-1", "-bitexact", "-y", wav}) != 0)
    return Fail("ffmpeg could not make the microphone WAV from " + speech);

  PulseServer::Options po;
  po.source_wav = wav;
  po.refeed = true;
  auto pulse = std::make_unique<PulseServer>(po);
  if (!pulse->ok()) return Fail("pulseaudio did not start");

  murmel::notify::testing::FakeNotifications daemon(bus, {});
  if (!daemon.ok()) return Fail("the notification daemon did not start");

  std::vector<murmel::hotkey::Hotkey> held;
  for (const auto& chord : grabs) {
    auto hk = murmel::hotkey::Register(chord, "toggle", nullptr);
    if (!hk) return Fail("grab " + chord + ": " + hk.error().message());
    held.push_back(std::move(*hk));
  }

  std::printf("PULSE_SERVER=%s\n", pulse->server().c_str());
  std::fflush(stdout);

  size_t written = 0;
  timespec tick{0, 100 * 1000 * 1000};
  for (;;) {
    int sig = sigtimedwait(&stop, nullptr, &tick);
    auto got = daemon.received();
    if (got.size() > written) {
      std::ofstream out(notifications, std::ios::app);
      for (; written < got.size(); ++written) {
        const auto& n = got[written];
        nlohmann::json j{{"app_name", n.app_name},
                         {"summary", n.summary},
                         {"body", n.body},
                         {"app_icon", n.app_icon},
                         {"expire_timeout", n.expire_timeout}};
        out << j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
      }
    }
    if (sig == SIGTERM || sig == SIGINT) break;
  }
  for (auto& hk : held) (void)hk.Close();
  return 0;
}
