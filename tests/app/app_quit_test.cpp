// Quitting the real application while it is busy: the App on the real window host (GTK under a
// private Xvfb and session bus), with its real children (ffmpeg on a virtual microphone, the
// whisper.cpp engine) and a real HTTPS model source, ended by SIGTERM as a session's end does:
// during a dictation (recording or transcribing), during a model download and right after
// start-up while the microphone is prewarmed. Each cycle builds a fresh App and host in this
// process and destroys them again, so anything that outlives its owner touches freed memory in a
// process that goes on running: the sanitizer builds (scripts/test-all asan|tsan) catch it. Every
// cycle must end within its limit, with the usual shutdown logged and no child left running.
// MURMEL_QUIT_RUNS sets how many cycles each case runs (20 by default).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "base/signal.h"
#include "config/config.h"
#include "host/host.h"
#include "hotkey/hotkey.h"
#include "support/child.h"
#include "support/dbus_session.h"
#include "support/env.h"
#include "support/https_server.h"
#include "support/pulse.h"
#include "support/wait.h"
#include "support/xvfb.h"

namespace murmel::app {
namespace {

using namespace std::chrono_literals;
using host::Json;
using testing::ReadFile;
using testing::TempDir;
using testing::WaitUntil;

// Set in the copies of this program that run one prewarm cycle each (see the prewarm case).
constexpr const char* kChildVar = "MURMEL_QUIT_TEST_CHILD";

int Runs() {
  const char* v = std::getenv("MURMEL_QUIT_RUNS");
  return v && *v ? std::max(1, std::atoi(v)) : 20;
}

bool IsChild() { return std::getenv(kChildVar) != nullptr; }

// The peers for the whole program: display, session bus, sound server with a microphone that
// speaks from the start of every recording, and the data folder. A child run inherits them
// through the environment.
class Peers : public ::testing::Environment {
 public:
  void SetUp() override {
    if (IsChild()) return;
    const std::string cli = testing::Env("MURMEL_WHISPER_CLI");
    const std::string model = testing::Env("MURMEL_TEST_MODEL");
    const std::string jfk = testing::Env("MURMEL_JFK_MP3");
    if (cli.empty() || model.empty() || jfk.empty()) return;  // the cases skip
    root_ = std::make_unique<TempDir>();
    // Set before any thread of ours runs; children and the copies of this program inherit them.
    setenv("XDG_DATA_HOME", (*root_ / "data").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", root_->path().c_str(), 1);
    setenv("HOME", (*root_ / "home").c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    std::filesystem::create_directories(*root_ / "home");
    bus_ = std::make_unique<testing::DBusSession>();
    xvfb_ = std::make_unique<testing::Xvfb>();
    ASSERT_TRUE(bus_->ok() && xvfb_->ok());
    const std::string wav = *root_ / "speech.wav";
    auto conv = testing::RunTool({"ffmpeg", "-nostdin", "-v", "error", "-i", jfk, "-t", "3", "-ar",
                                  "16000", "-ac", "1", "-c:a", "pcm_s16le", "-y", wav},
                                 30000);
    ASSERT_EQ(conv.status, 0) << "ffmpeg could not make the microphone WAV";
    testing::PulseServer::Options o;
    o.source_wav = wav;
    o.refeed = true;
    pulse_ = std::make_unique<testing::PulseServer>(o);
    ASSERT_TRUE(pulse_->ok());
    config::Config c = config::Defaults();
    c.WhisperPath = cli;
    c.ModelPath = model;
    c.Language = "en";
    c.AutoPaste = false;
    c.KeepAudio = false;
    ASSERT_FALSE(config::Save(c));
    ready_ = true;
  }
  void TearDown() override {
    pulse_.reset();
    xvfb_.reset();
    bus_.reset();
    root_.reset();
  }
  static bool ready() { return ready_ || IsChild(); }

 private:
  static inline bool ready_ = false;
  std::unique_ptr<TempDir> root_;
  std::unique_ptr<testing::DBusSession> bus_;
  std::unique_ptr<testing::Xvfb> xvfb_;
  std::unique_ptr<testing::PulseServer> pulse_;
};
::testing::Environment* const kPeers = ::testing::AddGlobalTestEnvironment(new Peers);

std::string DataDir() { return testing::Env("XDG_DATA_HOME") + "/murmel"; }

// The running children of this process (pid and start time, so a reused pid is never taken
// for one of them), from /proc.
std::set<std::pair<int, std::string>> RunningChildren() {
  std::set<std::pair<int, std::string>> out;
  const int self = getpid();
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ReadFile(e.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::vector<std::string> f;
    std::string field;
    for (char ch : stat.substr(close + 2)) {
      if (ch == ' ') {
        f.push_back(field);
        field.clear();
      } else {
        field += ch;
      }
    }
    if (f.size() < 20 || f[0] == "Z" || std::atoi(f[1].c_str()) != self) continue;
    out.insert({std::atoi(name.c_str()), f[19]});
  }
  return out;
}

std::string CommandOf(int pid) {
  std::string cmd = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  for (char& ch : cmd)
    if (ch == '\0') ch = ' ';
  return cmd;
}

int Random(int lo, int hi) {
  static std::mt19937 gen(std::random_device{}());
  return std::uniform_int_distribution<int>(lo, hi)(gen);
}

// One life of the application: a fresh App on a fresh host, started up; `work` runs on a thread
// of its own once start-up has returned and sends the quit signal when it sees fit. Checks that
// the host's loop ends with status 0 within the limit, that the usual shutdown was logged, and
// that no child the cycle started is still running once the App is gone.
struct CycleOptions {
  std::optional<ModelSource> source;  // the downloader's source
  // Runs once the host is destroyed and before the App is.
  std::function<void(App&)> after;
};
void Cycle(const std::string& what, const std::function<void(App&)>& work,
           const CycleOptions& o = {}) {
  SCOPED_TRACE(what);
  for (const char* f : {"murmel.log", "murmel.log.1"}) std::filesystem::remove(DataDir() + "/" + f);
  const auto before = RunningChildren();
  auto application = std::make_unique<App>();
  if (o.source) application->UseModelSource(*o.source);
  Signal started;
  std::thread worker;
  {
    host::Options opts;
    opts.methods = application->Methods();
    opts.on_startup = [&](host::Host& h) {
      application->Startup(h);
      started.Fire();
    };
    opts.on_shutdown = [&](host::Host&) { application->Shutdown(); };
    opts.on_toggle = [&] { application->ToggleDictation(); };
    auto h = std::make_unique<host::Host>(std::move(opts));
    worker = std::thread([&] {
      if (!started.Wait(60s)) {
        ADD_FAILURE() << "start-up did not finish";
        kill(getpid(), SIGTERM);
        return;
      }
      work(*application);
    });
    // If the quit is never handled the test would hang: a watchdog ends it with a message.
    std::atomic<bool> ended{false};
    std::thread watchdog([&] {
      if (!WaitUntil([&] { return ended.load(); }, 120s, 100ms)) {
        std::fprintf(stderr, "%s: the application did not end within 120 s\n", what.c_str());
        std::_Exit(3);
      }
    });
    std::string arg0 = "app_quit_test";
    char* argv[] = {arg0.data(), nullptr};
    auto status = h->Run(1, argv);
    ended = true;
    watchdog.join();
    worker.join();
    ASSERT_TRUE(status.ok()) << status.error().message();
    EXPECT_EQ(*status, 0);
  }
  if (o.after) o.after(*application);
  application.reset();

  // Children end once the App has gone; give a killed child a moment to be reaped.
  std::vector<std::string> left;
  WaitUntil(
      [&] {
        left.clear();
        for (const auto& c : RunningChildren())
          if (!before.contains(c))
            left.push_back(std::to_string(c.first) + " " + CommandOf(c.first));
        return left.empty();
      },
      5s, 100ms);
  EXPECT_TRUE(left.empty()) << "children left running: " << ::testing::PrintToString(left);
  const std::string log = ReadFile(DataDir() + "/murmel.log");
  EXPECT_NE(log.find("shutdown"), std::string::npos) << "no shutdown logged:\n" << log;
}

void Quit() { kill(getpid(), SIGTERM); }

Result<Json> Call(App& app, const std::string& method, const Json& args = Json::array()) {
  auto methods = app.Methods();
  return methods.at(method)(args);
}

class AppQuit : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Peers::ready()) GTEST_SKIP() << "engine not set up (eval \"$(scripts/engine env)\")";
  }
};

TEST_F(AppQuit, DuringADictation) {
  for (int i = 0; i < Runs() && !HasFailure(); i++) {
    // Half the cycles quit while recording, half while the engine transcribes.
    const bool transcribing = i % 2 == 1;
    std::future<Result<Json>> stop;
    Cycle("dictation run " + std::to_string(i), [&](App& app) {
      auto r = Call(app, "StartRecording");
      EXPECT_TRUE(r.ok()) << r.error().message();
      std::this_thread::sleep_for(std::chrono::milliseconds(Random(100, 1200)));
      if (transcribing) {
        stop = std::async(std::launch::async, [&app] { return Call(app, "StopRecording"); });
        std::this_thread::sleep_for(std::chrono::milliseconds(Random(0, 800)));
      }
      Quit();
      // The stop the quit interrupted answers (with its result or the cancellation).
      if (stop.valid()) stop.wait();
    });
  }
}

TEST_F(AppQuit, DuringAModelDownload) {
  // A model source that sends the headers of a large file and then a trickle, until the client
  // goes: the quit always meets a download in flight.
  testing::HttpsServer source;
  std::atomic<int> requests{0};
  source.Handlers().Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    requests++;
    res.set_content_provider(size_t{1} << 30, "application/octet-stream",
                             [&source](size_t, size_t, httplib::DataSink& sink) {
                               static const std::string chunk(1024, 'x');
                               if (!source.Sleep(100ms)) return false;
                               return sink.write(chunk.data(), chunk.size());
                             });
  });
  source.Start();
  for (int i = 0; i < Runs() && !HasFailure(); i++) {
    const int seen = requests;
    CycleOptions o;
    o.source = ModelSource{source.Url("/"), source.CaFile()};
    Cycle(
        "download run " + std::to_string(i),
        [&](App& app) {
          auto r = Call(app, "DownloadModel", Json::array({"tiny.en"}));
          EXPECT_TRUE(r.ok()) << r.error().message();
          EXPECT_TRUE(WaitUntil([&] { return requests > seen; }, 30s, 100ms))
              << "the download never reached the source";
          std::this_thread::sleep_for(std::chrono::milliseconds(Random(0, 400)));
          Quit();
        },
        o);
  }
}

// The microphone prewarm runs once per process (its answer is kept), so each cycle is a copy of
// this program that runs one life of the application (DISABLED_OnePrewarmCycle).
TEST_F(AppQuit, WhileTheMicrophoneIsPrewarmedAtLaunch) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  for (int i = 0; i < Runs() && !HasFailure(); i++) {
    SCOPED_TRACE("prewarm run " + std::to_string(i));
    auto env = testing::MergedEnvironment({std::string(kChildVar) + "=1"});
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string a0 = self, a1 = "--gtest_filter=AppQuit.DISABLED_OnePrewarmCycle",
                a2 = "--gtest_also_run_disabled_tests", a3 = "--gtest_brief=1";
    char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), nullptr};
    const pid_t pid = fork();
    if (pid == 0) {
      execve(argv[0], argv, envp.data());
      _exit(127);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A sanitizer's report makes the copy end with a status other than 0 (its report is on
    // stderr, shared with ours).
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
}

TEST_F(AppQuit, DISABLED_OnePrewarmCycle) {
  Cycle("prewarm", [](App&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(Random(0, 150)));
    Quit();
  });
}

// Threads that finish after the shutdown (a download worker outliving the downloader's bounded
// wait, a late hotkey press) may still report: nothing reaches the host once it is gone.
TEST_F(AppQuit, EventsAfterTheShutdownReachNoHost) {
  CycleOptions o;
  o.after = [](App& app) {
    // The host has been destroyed; a push-to-talk press emits "rec:start-source" first.
    app.HandleHotkey(std::string(hotkey::kPushStart));
    app.HandleHotkey(std::string(hotkey::kToggle));
  };
  Cycle(
      "late events", [](App&) { Quit(); }, o);
}

}  // namespace
}  // namespace murmel::app
