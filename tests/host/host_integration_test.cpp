// The window host for real: murmel-host-demo under a private Xvfb and D-Bus session bus. The
// test page drives the bridge from inside WebKit and reports what it saw; the tray is read and
// clicked through its dbusmenu on the bus; second launches go through the single-instance lock.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/dbus_session.h"
#include "host/host.h"
#include "support/child.h"
#include "support/wait.h"
#include "support/xvfb.h"

namespace murmel::testing {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

class Peers : public ::testing::Environment {
 public:
  void SetUp() override {
    xvfb_ = std::make_unique<Xvfb>();
    dbus_ = std::make_unique<DBusSession>();
    ASSERT_TRUE(xvfb_->ok());
    ASSERT_TRUE(dbus_->ok());
  }
  void TearDown() override {
    dbus_.reset();
    xvfb_.reset();
  }

 private:
  std::unique_ptr<Xvfb> xvfb_;
  std::unique_ptr<DBusSession> dbus_;
};
::testing::Environment* const kPeers = ::testing::AddGlobalTestEnvironment(new Peers);

// One run of the demo: stdout and stderr into a file, killed by PID at the end, exit status kept.
class Demo {
 public:
  Demo(const TempDir& dir, std::vector<std::string> args = {}, std::vector<std::string> env = {}) {
    log_ = dir / ("demo-" + std::to_string(++count_) + ".log");
    env.push_back("XDG_DATA_HOME=" + dir.path() + "/data");
    env.push_back("XDG_RUNTIME_DIR=" + dir.path());
    env.push_back("ASAN_OPTIONS=detect_leaks=0");
    env.push_back("NO_AT_BRIDGE=1");
    // Everything the child needs is built before fork: after it only async-signal-safe calls.
    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e) {
      std::string v = *e;
      std::string name = v.substr(0, v.find('='));
      bool replaced = false;
      for (const auto& o : env) replaced = replaced || o.rfind(name + "=", 0) == 0;
      if (!replaced) vars.push_back(v);
    }
    vars.insert(vars.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::vector<char*> argv{const_cast<char*>(MURMEL_HOST_DEMO)};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      setsid();  // its own session, as an app started by the desktop
      int fd = open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
  }
  ~Demo() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  std::string Log() const { return ReadFile(log_); }
  // Waits until the log has a line starting with prefix; gives the rest of that line.
  std::optional<std::string> WaitLine(const std::string& prefix, std::chrono::seconds limit = 30s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      std::string log = Log();
      size_t at = 0;
      while (at < log.size()) {
        size_t nl = log.find('\n', at);
        if (nl == std::string::npos) break;
        std::string line = log.substr(at, nl - at);
        if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
        at = nl + 1;
      }
      if (Exited()) return std::nullopt;
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }
  // Waits until the log has n lines starting with prefix.
  bool WaitCount(const std::string& prefix, size_t n, std::chrono::seconds limit = 10s) {
    return WaitUntil(
        [&] {
          std::string log = "\n" + Log();
          size_t count = 0;
          for (size_t at = 0; (at = log.find("\n" + prefix, at)) != std::string::npos; ++at)
            ++count;
          return count >= n;
        },
        limit, 50ms);
  }
  bool Exited() {
    if (status_) return true;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
    return status_.has_value();
  }
  // The exit status, or -1 when the process did not end in time (it is then killed).
  int Wait(std::chrono::seconds limit = 15s) {
    if (!WaitUntil([&] { return Exited(); }, limit, 20ms)) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      status_ = -1;
      return -1;
    }
    return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : -1;
  }
  void Terminate() { kill(pid_, SIGTERM); }
  // A signal to the whole session (the app and every process it started), as at sign-out.
  void SignalSession(int sig) { kill(-pid_, sig); }
  pid_t pid() const { return pid_; }

 private:
  static inline int count_ = 0;
  std::string log_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

TEST(HostPage, BridgeCallsEventsAndServingFromTheAppScheme) {
  TempDir dir;
  for (int run = 1; run <= 2; ++run) {
    Demo demo(dir, {}, {"MURMEL_DEMO_PAGE=test", "MURMEL_DEMO_SHOW=1"});
    auto report = demo.WaitLine("report ", 60s);
    ASSERT_TRUE(report) << demo.Log();
    Json r = Json::parse(*report);
    ASSERT_FALSE(r.contains("error")) << r.dump(2);
    EXPECT_EQ(r["hasBridge"], true);
    EXPECT_EQ(r["ping"], "pong");
    EXPECT_EQ(r["echo"], Json::parse(R"({"a":[1,"ü",null],"s":"</script>\u2028"})"));
    EXPECT_EQ(r["fail"], "demo failure: boom");
    EXPECT_EQ(r["unknown"], "unknown method \"NoSuchMethod\"");
    EXPECT_EQ(r["oversized"], "bridge message too large (2097152 bytes, limit 1048576)");
    EXPECT_EQ(r["malformed"], "malformed bridge message: not JSON");
    EXPECT_EQ(r["notText"], "malformed bridge message: not a text");
    EXPECT_EQ(r["noMethod"], "malformed bridge message: no method name");
    EXPECT_EQ(r["unknownHost"], "unknown method \"host:Explode\"");
    EXPECT_EQ(r["badArgs"].get<std::string>().rfind("Sleep: ", 0), 0u) << r["badArgs"];
    // Three 400 ms calls at once take about 400 ms, not 1200: methods run side by side.
    EXPECT_LT(r["parallelMs"].get<int>(), 1100) << r["parallelMs"];
    EXPECT_EQ(r["jsType"], "text/javascript; charset=utf-8");
    EXPECT_EQ(r["htmlType"], "text/html; charset=utf-8");
    EXPECT_EQ(r["csp"], host::ContentSecurityPolicy());
    EXPECT_EQ(r["missingStatus"], 404);
    EXPECT_EQ(r["inlineRan"], false);
    EXPECT_EQ(r["evalRan"], false);
    EXPECT_EQ(r["events"], Json::parse(R"([{"n":7,"text":"h\u00e9llo \u2028 \"quoted\""},2])"));
    EXPECT_EQ(r["maximised"], false);
    EXPECT_EQ(r["visibleAfterShow"], true);
    EXPECT_EQ(r["visibleAfterHide"], false);
    // Local storage persists under the data folder from one run to the next.
    if (run == 1) {
      EXPECT_TRUE(r["storedBefore"].is_null()) << r["storedBefore"];
    } else {
      EXPECT_EQ(r["storedBefore"], "1");
    }
    demo.Terminate();
    EXPECT_EQ(demo.Wait(), 0) << demo.Log();
    std::string log = demo.Log();
    EXPECT_NE(log.find("startup\n"), std::string::npos);
    EXPECT_NE(log.find("shutdown\n"), std::string::npos);
    EXPECT_NE(log.find("exit 0\n"), std::string::npos);
  }
}

TEST(HostSingleInstance, SecondLaunchShowsTheFirstAndToggleIsHandedOver) {
  TempDir dir;
  // --toggle with nothing running starts the app and toggles once it is up.
  Demo first(dir, {"--toggle"});
  ASSERT_TRUE(first.WaitLine("toggle started", 60s)) << first.Log();
  EXPECT_LT(first.Log().find("tray ready"), first.Log().find("toggle started")) << first.Log();
  {
    // A plain second launch hands "show" over the instance socket: it needs no display either.
    Demo second(dir, {}, {"DISPLAY="});
    EXPECT_EQ(second.Wait(), 0) << second.Log();
    EXPECT_EQ(second.Log().find("startup"), std::string::npos) << second.Log();
  }
  EXPECT_TRUE(first.WaitLine("second instance", 10s)) << first.Log();
  {
    // A later --toggle reaches the instance without the toolkit: it needs no display.
    Demo toggler(dir, {"--toggle"}, {"DISPLAY="});
    EXPECT_EQ(toggler.Wait(), 0) << toggler.Log();
  }
  EXPECT_TRUE(first.WaitLine("toggle idle", 10s)) << first.Log();
  {
    // Without the socket (a runtime folder cleaned behind the app's back) the launch takes the
    // toolkit's way and still reaches the instance.
    std::string sock = dir.path() + "/" + host::ApplicationIdFromGuid(host::kAppGuid) + ".sock";
    ASSERT_EQ(std::rename(sock.c_str(), (sock + ".moved").c_str()), 0);
    Demo toggler(dir, {"--toggle"});
    EXPECT_EQ(toggler.Wait(), 0) << toggler.Log();
    ASSERT_EQ(std::rename((sock + ".moved").c_str(), sock.c_str()), 0);
  }
  EXPECT_TRUE(first.WaitCount("toggle started", 2)) << first.Log();
  {
    Demo bad(dir, {"--no-such-flag"});
    EXPECT_NE(bad.Wait(), 0);
  }
  EXPECT_FALSE(first.Exited());
  first.Terminate();
  EXPECT_EQ(first.Wait(), 0) << first.Log();
}

// A client of the tray's StatusNotifierItem and its dbusmenu.
class TrayClient {
 public:
  TrayClient() {
    GError* err = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus_) {
      ADD_FAILURE() << err->message;
      g_error_free(err);
    }
  }
  ~TrayClient() {
    if (bus_) g_object_unref(bus_);
  }
  GVariant* Call(const std::string& name, const char* path, const char* iface, const char* method,
                 GVariant* args, const char* type) {
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(bus_, name.c_str(), path, iface, method, args,
                                              G_VARIANT_TYPE(type), G_DBUS_CALL_FLAGS_NONE, 5000,
                                              nullptr, &err);
    if (!r) {
      last_error_ = err->message;
      g_error_free(err);
    }
    return r;
  }
  bool Connect() {
    std::string id = host::ApplicationIdFromGuid(host::kAppGuid);
    GVariant* r = Call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                       "GetNameOwner", g_variant_new("(s)", id.c_str()), "(s)");
    if (!r) return false;
    const char* owner;
    g_variant_get(r, "(&s)", &owner);
    owner_ = owner;
    g_variant_unref(r);
    auto menu = Property("Menu");
    if (!menu) return false;
    menu_path_ = *menu;
    return true;
  }
  std::optional<std::string> Property(const char* prop) {
    GVariant* r = Call(owner_, kItemPath, "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.kde.StatusNotifierItem", prop), "(v)");
    if (!r) return std::nullopt;
    GVariant* v;
    g_variant_get(r, "(v)", &v);
    std::string s = g_variant_get_string(v, nullptr);
    g_variant_unref(v);
    g_variant_unref(r);
    return s;
  }
  struct Item {
    int id;
    std::string label;
    std::string type;
    bool enabled = true;
    bool visible = true;
  };
  std::vector<Item> Layout() {
    std::vector<Item> items;
    GVariant* r =
        Call(owner_, menu_path_.c_str(), "com.canonical.dbusmenu", "GetLayout",
             g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
    if (!r) return items;
    GVariant* root = g_variant_get_child_value(r, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      Item item;
      GVariant* props;
      g_variant_get(child, "(i@a{sv}@av)", &item.id, &props, nullptr);
      const char* s;
      if (g_variant_lookup(props, "label", "&s", &s)) item.label = s;
      if (g_variant_lookup(props, "type", "&s", &s)) item.type = s;
      gboolean b;
      if (g_variant_lookup(props, "enabled", "b", &b)) item.enabled = b;
      if (g_variant_lookup(props, "visible", "b", &b)) item.visible = b;
      g_variant_unref(props);
      items.push_back(item);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(r);
    return items;
  }
  std::optional<Item> Find(const std::string& label) {
    for (auto& i : Layout()) {
      if (i.label == label) return i;
    }
    return std::nullopt;
  }
  bool Click(const std::string& label) {
    auto item = Find(label);
    if (!item) return false;
    GVariant* r =
        Call(owner_, menu_path_.c_str(), "com.canonical.dbusmenu", "Event",
             g_variant_new("(isvu)", item->id, "clicked", g_variant_new_int32(0), 0u), "()");
    if (r) g_variant_unref(r);
    return r != nullptr;
  }
  // What a desktop's tray sends as it opens the menu: AboutToShow on the root, or (others) the
  // root's "opened" event.
  bool OpenMenu(bool as_event) {
    GVariant* r = as_event
                      ? Call(owner_, menu_path_.c_str(), "com.canonical.dbusmenu", "Event",
                             g_variant_new("(isvu)", 0, "opened", g_variant_new_int32(0), 0u), "()")
                      : Call(owner_, menu_path_.c_str(), "com.canonical.dbusmenu", "AboutToShow",
                             g_variant_new("(i)", 0), "(b)");
    if (r) g_variant_unref(r);
    return r != nullptr;
  }
  const std::string& last_error() const { return last_error_; }

  static constexpr const char* kItemPath = "/org/ayatana/NotificationItem/murmel";

 private:
  GDBusConnection* bus_ = nullptr;
  std::string owner_, menu_path_, last_error_;
};

// Waits for the demo's tray to be up and connects the client to it.
::testing::AssertionResult ConnectTray(Demo& demo, TrayClient& tray) {
  if (!demo.WaitLine("tray ready"))
    return ::testing::AssertionFailure() << "no tray\n" << demo.Log();
  if (!WaitUntil([&] { return tray.Connect(); }, 10s, 50ms))
    return ::testing::AssertionFailure() << tray.last_error();
  return ::testing::AssertionSuccess();
}

// The web engine's page processes among the descendants of pid.
std::vector<pid_t> WebProcessIds(pid_t root) {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, std::string> comm;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::string stat = ReadFile(e.path() / "stat");
    size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    pid_t pid = std::stoi(name);
    comm[pid] = stat.substr(open + 1, close - open - 1);
    parent[pid] = std::atoi(stat.c_str() + close + 4);  // ") S <ppid>"
  }
  std::vector<pid_t> out;
  for (const auto& [pid, name] : comm) {
    if (name.rfind("WebKitWebProces", 0) != 0) continue;
    for (pid_t p = parent[pid]; p > 1; p = parent[p]) {
      if (p == root) {
        out.push_back(pid);
        break;
      }
    }
  }
  return out;
}
int WebProcesses(pid_t root) { return static_cast<int>(WebProcessIds(root).size()); }

TEST(HostView, MadeOnFirstShowAndReleasedAfterStayingHidden) {
  TempDir dir;
  Demo demo(dir, {}, {"MURMEL_DEMO_PAGE=test", "MURMEL_VIEW_RELEASE_MS=1500"});
  ASSERT_TRUE(demo.WaitLine("tray ready")) << demo.Log();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(WebProcesses(demo.pid()), 0) << "a hidden window holds no web process";
  for (int show = 1; show <= 2; ++show) {
    {
      Demo second(dir);  // "Show window" from a second launch
      EXPECT_EQ(second.Wait(), 0) << second.Log();
    }
    // The test page runs, hides the window and reports; its local storage counts the runs.
    auto deadline = std::chrono::steady_clock::now() + 60s;
    std::optional<Json> report;
    while (!report && std::chrono::steady_clock::now() < deadline) {
      std::string log = demo.Log();
      size_t at = 0, count = 0;
      while ((at = log.find("report ", at)) != std::string::npos) {
        size_t nl = log.find('\n', at);
        if (++count == static_cast<size_t>(show))
          report = Json::parse(log.substr(at + 7, nl - at - 7));
        at = nl;
      }
      if (!report) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(report) << demo.Log();
    EXPECT_EQ((*report)["ping"], "pong");
    EXPECT_EQ((*report)["visibleAfterHide"], false);
    EXPECT_EQ((*report)["storedBefore"], show == 1 ? Json(nullptr) : Json("1"));
    EXPECT_GE(WebProcesses(demo.pid()), 1) << "the page is shown by a web process";
    EXPECT_TRUE(WaitUntil([&] { return WebProcesses(demo.pid()) == 0; }, 15s))
        << "the web process outlived the release period";
  }
  demo.Terminate();
  EXPECT_EQ(demo.Wait(), 0) << demo.Log();
  EXPECT_EQ(demo.Log().find("reloading"), std::string::npos) << demo.Log();
}

// A web process that dies at every start (a broken graphics stack, say): the shown window reloads
// its page twice, then closes, lets the view go and tells the user, instead of reloading for ever.
TEST(HostView, AWebProcessThatKeepsDyingClosesTheWindowAndSaysSo) {
  TempDir dir;
  // The timing lines say when each page has loaded. A web process killed before it has reported in
  // to the app makes the web engine abort the whole app, so each one is ended once its page is up.
  Demo demo(dir, {}, {"MURMEL_DEMO_SHOW=1", "MURMEL_HOST_TIMING=1"});
  ASSERT_TRUE(demo.WaitLine("tray ready")) << demo.Log();
  for (size_t end = 1; end <= 3; ++end) {
    ASSERT_TRUE(demo.WaitCount("murmel-timing: loaded", end, 30s)) << demo.Log();
    std::vector<pid_t> web = WebProcessIds(demo.pid());
    ASSERT_FALSE(web.empty()) << "no web process for the shown window\n" << demo.Log();
    for (pid_t pid : web) kill(pid, SIGKILL);
    if (end < 3) {
      EXPECT_TRUE(
          demo.WaitCount("murmel: the page's web process ended; reloading the page", end, 20s))
          << demo.Log();
    }
  }
  auto said = demo.WaitLine("murmel cannot show its window: ", 20s);
  ASSERT_TRUE(said) << demo.Log();
  EXPECT_EQ(
      *said,
      "its page stopped 3 times within a minute (the web engine's process ended each time). "
      "Dictation still works from the hotkey and the tray menu; \"Show window\" tries again.");
  EXPECT_TRUE(WaitUntil([&] { return WebProcesses(demo.pid()) == 0; }, 15s))
      << "the view was kept after giving up";
  demo.Terminate();
  EXPECT_EQ(demo.Wait(), 0) << demo.Log();
}

// A web process that ends while the window is hidden: the view goes with it, and the next show
// makes a new one.
TEST(HostView, AWebProcessEndingWhileHiddenLetsTheViewGoUntilTheNextShow) {
  TempDir dir;
  // The test page hides the window once it has run and reports.
  Demo demo(dir, {}, {"MURMEL_DEMO_PAGE=test", "MURMEL_VIEW_RELEASE_MS=600000"});
  ASSERT_TRUE(demo.WaitLine("tray ready")) << demo.Log();
  for (size_t show = 1; show <= 2; ++show) {
    {
      Demo second(dir);  // "Show window" from a second launch
      EXPECT_EQ(second.Wait(), 0) << second.Log();
    }
    ASSERT_TRUE(demo.WaitCount("report ", show, 60s)) << demo.Log();
    if (show == 2) break;
    std::vector<pid_t> web = WebProcessIds(demo.pid());
    ASSERT_FALSE(web.empty()) << demo.Log();
    for (pid_t pid : web) kill(pid, SIGKILL);
    ASSERT_TRUE(
        demo.WaitLine("murmel: the page's web process ended; the page loads at the next show", 20s))
        << demo.Log();
    EXPECT_TRUE(WaitUntil([&] { return WebProcesses(demo.pid()) == 0; }, 15s)) << demo.Log();
  }
  demo.Terminate();
  EXPECT_EQ(demo.Wait(), 0) << demo.Log();
}

// Resident KiB of what the app may give back (host/working_set_linux.h): private, read-only
// mappings of files that hold no changed page.
long CleanFilePagesKiB(pid_t pid) {
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  long total = 0, rss = 0;
  bool candidate = false;
  std::string line;
  while (std::getline(smaps, line)) {
    char perms[8] = {};
    char path[2] = {};
    if (std::sscanf(line.c_str(), "%*x-%*x %7s %*s %*s %*s %1s", perms, path) >= 1 &&
        std::strlen(perms) == 4) {
      candidate = path[0] == '/' && perms[1] == '-' && perms[3] == 'p';
      continue;
    }
    long kib = 0;
    if (std::sscanf(line.c_str(), "Rss: %ld kB", &kib) == 1) rss = kib;
    if (std::sscanf(line.c_str(), "Anonymous: %ld kB", &kib) == 1 && candidate && kib == 0) {
      total += rss;
    }
  }
  return total;
}

// Start-up reads file pages that a hidden tray app never needs again; a little after launch,
// while no view exists, the app gives them back, and what it needs later comes back from the
// files: the window still shows its page.
TEST(HostView, PagesReadAtStartUpAreGivenBackWhileNoViewExists) {
  TempDir dir;
  Demo demo(dir, {},
            {"MURMEL_DEMO_PAGE=test", "MURMEL_HOST_TIMING=1", "MURMEL_LAUNCH_TRIM_MS=2000"});
  auto trimmed = [&] { return demo.Log().find("murmel-timing: trimmed") != std::string::npos; };
  // The most start-up held at once, until the app says it has given the pages back.
  long peak = 0;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!trimmed() && !demo.Exited() && std::chrono::steady_clock::now() < deadline) {
    peak = std::max(peak, CleanFilePagesKiB(demo.pid()));
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(trimmed()) << demo.Log();
  EXPECT_EQ(WebProcesses(demo.pid()), 0) << "a hidden window holds no web process";
  long after = CleanFilePagesKiB(demo.pid());
  EXPECT_LT(after * 4, peak) << "clean file pages resident: " << peak << " KiB at the most, "
                             << after << " KiB after the trim";

  {
    Demo second(dir);  // "Show window" from a second launch
    EXPECT_EQ(second.Wait(), 0) << second.Log();
  }
  auto report = demo.WaitLine("report ", 60s);
  ASSERT_TRUE(report) << demo.Log();
  EXPECT_EQ(Json::parse(*report)["ping"], "pong");
  demo.Terminate();
  EXPECT_EQ(demo.Wait(), 0) << demo.Log();
}

// A link off the app opens in the user's default browser (found as GIO finds it).
TEST(HostPage, LinksOpenInTheDefaultBrowserWithTheUsersEnvironment) {
  TempDir dir;
  std::string out = dir / "browser.out";
  std::string browser = dir / "browser.sh";
  {
    std::ofstream sh(browser);
    sh << "#!/bin/sh\n{ printf 'uri=%s\\n' \"$1\"; env; } > '" << out << ".tmp'\nmv '" << out
       << ".tmp' '" << out << "'\n";
  }
  std::filesystem::permissions(browser, std::filesystem::perms::owner_all);
  std::filesystem::create_directories(dir / "data/applications");
  std::filesystem::create_directories(dir / "config");
  {
    std::ofstream desktop(dir / "data/applications/test-browser.desktop");
    desktop << "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" << browser
            << " %u\nMimeType=x-scheme-handler/https;\n";
    std::ofstream mime(dir / "config/mimeapps.list");
    mime << "[Default Applications]\nx-scheme-handler/https=test-browser.desktop\n";
  }
  Demo demo(
      dir, {},
      {"MURMEL_DEMO_PAGE=test", "MURMEL_DEMO_SHOW=1", "XDG_CONFIG_HOME=" + dir.path() + "/config"});
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(out); }, 60s)) << demo.Log();
  std::string env = "\n" + ReadFile(out);
  EXPECT_NE(env.find("\nuri=https://murmel.invalid/help?from=page\n"), std::string::npos) << env;
  EXPECT_NE(env.find("\nXDG_CONFIG_HOME="), std::string::npos) << "the rest is the app's: " << env;
  demo.Terminate();
  EXPECT_EQ(demo.Wait(), 0) << demo.Log();
}

// True once pid has a handler for SIGTERM: the window host exists.
bool CatchesTerm(pid_t pid) {
  std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("SigCgt:");
  if (at == std::string::npos) return false;
  unsigned long long mask = std::strtoull(status.c_str() + at + 7, nullptr, 16);
  return (mask >> (SIGTERM - 1)) & 1;
}

TEST(HostSignals, SessionEndAtAnyMomentIsTheUsualShutdown) {
  // The session's signals reach the app and the web engine's processes alike, at moments from
  // the host's first instant to a running app whose page is being loaded or has loaded.
  TempDir dir;
  struct Moment {
    int sig;
    std::chrono::milliseconds after;
    const char* wait_for;  // a line of the demo's to wait for before the delay, or null
  };
  const Moment moments[] = {{SIGTERM, 0ms, nullptr},      {SIGTERM, 100ms, nullptr},
                            {SIGHUP, 400ms, nullptr},     {SIGINT, 1200ms, nullptr},
                            {SIGTERM, 0ms, "tray ready"}, {SIGTERM, 150ms, "tray ready"},
                            {SIGTERM, 0ms, "report "}};
  for (int round = 0; round < 2; ++round) {
    for (const Moment& m : moments) {
      // With a line to wait for, the window is shown at launch: the page loads meanwhile.
      std::vector<std::string> env;
      if (m.wait_for) env = {"MURMEL_DEMO_SHOW=1", "MURMEL_DEMO_PAGE=test"};
      std::string what = std::string(strsignal(m.sig)) + " after " +
                         std::to_string(m.after.count()) + " ms" +
                         (m.wait_for ? std::string(" after \"") + m.wait_for + "\"" : "");
      Demo demo(dir, {}, env);
      ASSERT_TRUE(WaitUntil([&] { return CatchesTerm(demo.pid()) || demo.Exited(); }, 30s)) << what;
      if (m.wait_for) {
        ASSERT_TRUE(demo.WaitLine(m.wait_for, 60s)) << what << ": not reached\n" << demo.Log();
      }
      std::this_thread::sleep_for(m.after);
      demo.SignalSession(m.sig);
      EXPECT_EQ(demo.Wait(30s), 0) << what << "\n" << demo.Log();
      std::string log = demo.Log();
      EXPECT_NE(log.find("exit 0\n"), std::string::npos) << what << "\n" << log;
      EXPECT_EQ(log.find("reloading"), std::string::npos) << what << "\n" << log;
      if (log.find("startup\n") != std::string::npos) {
        EXPECT_NE(log.find("shutdown\n"), std::string::npos) << what << "\n" << log;
      }
    }
  }
}

TEST(HostTray, MenuFollowsStateAndQuitEndsTheApp) {
  TempDir dir;
  Demo demo(dir, {}, {"MURMEL_DEMO_HOTKEY_FAIL=Global hotkey unavailable: key taken"});
  TrayClient tray;
  ASSERT_TRUE(ConnectTray(demo, tray));

  std::vector<TrayClient::Item> items;
  ASSERT_TRUE(WaitUntil([&] {
    items = tray.Layout();
    return items.size() == 5;
  })) << items.size();
  EXPECT_EQ(items[0].label, "Show window");
  EXPECT_EQ(items[1].label, "Start dictation");
  EXPECT_EQ(items[2].type, "separator");
  EXPECT_EQ(items[3].label, "Quit");
  EXPECT_EQ(items[4].label, "Hotkey unavailable");
  EXPECT_FALSE(items[4].enabled);
  EXPECT_TRUE(items[1].enabled);
  EXPECT_EQ(tray.Property("Title"), "murmel \u00b7 ctrl+alt+space");
  EXPECT_EQ(tray.Property("IconName"), "murmel-idle");

  ASSERT_TRUE(tray.Click("Start dictation")) << tray.last_error();
  EXPECT_TRUE(demo.WaitLine("toggle started", 10s)) << demo.Log();
  EXPECT_TRUE(WaitUntil([&] { return tray.Find("Stop dictation").has_value(); }));
  EXPECT_TRUE(WaitUntil([&] {
    return tray.Property("Title") == "murmel \u00b7 ctrl+alt+space \u00b7 recording";
  })) << tray.Property("Title").value_or("?");
  EXPECT_EQ(tray.Property("IconName"), "murmel-recording");

  ASSERT_TRUE(tray.Click("Quit")) << tray.last_error();
  EXPECT_EQ(demo.Wait(), 0) << demo.Log();
  std::string log = demo.Log();
  EXPECT_NE(log.find("shutdown\ntray exit\n"), std::string::npos) << log;
}

TEST(HostTray, OpeningTheMenuMakesTheViewWhichGoesUnlessShown) {
  TempDir dir;
  Demo demo(dir, {}, {"MURMEL_VIEW_RELEASE_MS=1500"});
  TrayClient tray;
  ASSERT_TRUE(ConnectTray(demo, tray));
  EXPECT_EQ(WebProcesses(demo.pid()), 0);
  for (bool as_event : {false, true}) {
    ASSERT_TRUE(tray.OpenMenu(as_event)) << tray.last_error();
    EXPECT_TRUE(WaitUntil([&] { return WebProcesses(demo.pid()) >= 1; }, 30s))
        << "no view made as the menu opened (as_event " << as_event << ")";
    EXPECT_TRUE(WaitUntil([&] { return WebProcesses(demo.pid()) == 0; }, 30s))
        << "the view made for a show that never came was kept";
  }
  demo.Terminate();
  EXPECT_EQ(demo.Wait(), 0) << demo.Log();
}

}  // namespace
}  // namespace murmel::testing
