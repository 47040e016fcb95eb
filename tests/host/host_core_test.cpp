// The window host's rules without a window system: a scripted backend runs a plain loop, records
// what the core asks of it, and plays the toolkit's part (launches, page messages, closes).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/signal.h"
#include "host/assets.h"
#include "host/backend.h"
#include "host/host.h"

namespace murmel::host {
namespace {

using namespace std::chrono_literals;

// Builds the exact text the core should hand to RunScript for a state, so that the logs below can
// be compared entry by entry.
std::string WindowStateScript(bool maximised, bool minimised) {
  return EventScript(kWindowStateEvent, Json{{"maximised", maximised}, {"minimised", minimised}});
}

// A main loop on the thread that calls Run, and a log of the window operations asked of it.
class ScriptedBackend final : public Backend {
 public:
  ScriptedBackend(BackendEvents& ev, std::vector<Launch> launches)
      : ev_(ev), launches_(std::move(launches)) {}

  Result<int> Run(int, char**) override {
    // Set before the launches go out: the core may call back from within OnLaunch, and Log and
    // PostAfter check the calling thread against this id.
    loop_thread = std::this_thread::get_id();
    for (const Launch& l : launches_) ev_.OnLaunch(l);
    std::unique_lock lock(mu_);
    while (!stopped_) {
      // With no timer the wait is capped at an hour and then simply starts again. With timers due
      // in 150 ms and 10 s the loop wakes after 150 ms, unless a posted task comes first.
      auto due = std::chrono::steady_clock::now() + 1h;
      for (const auto& [at, fn] : timers_) due = std::min(due, at);
      cv_.wait_until(lock, due, [&] { return stopped_ || !queue_.empty(); });
      auto now = std::chrono::steady_clock::now();
      // Due timers move to the back of the queue, behind tasks already posted, and then run like
      // them. erase returns the next element, so only a kept timer advances the iterator.
      for (auto it = timers_.begin(); it != timers_.end();) {
        if (it->first <= now) {
          queue_.push_back(std::move(it->second));
          it = timers_.erase(it);
        } else {
          ++it;
        }
      }
      while (!queue_.empty()) {
        auto fn = std::move(queue_.front());
        queue_.pop_front();
        // The lock is dropped while a task runs, because tasks may call Post, PostAfter and Log,
        // which take mu_ themselves and would deadlock on it.
        lock.unlock();
        fn();
        lock.lock();
      }
    }
    return 0;
  }
  // No notify is needed: on the loop thread Run is not waiting, and it looks for the earliest
  // timer again before its next wait.
  void PostAfter(std::chrono::milliseconds delay, std::function<void()> fn) override {
    EXPECT_TRUE(OnLoopThread());
    std::lock_guard lock(mu_);
    timers_.emplace_back(std::chrono::steady_clock::now() + delay, std::move(fn));
  }
  void Post(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(fn));
    cv_.notify_all();
  }
  void Open() override { Log("open"); }
  void CreateView(bool automation) override { Log(automation ? "view automation" : "view"); }
  void ReleaseView() override { Log("release view"); }
  void StopLoop() override {
    Log("stop");
    // Setting the flag is enough, since the loop thread is busy with the caller. Tasks still in
    // the queue run before Run looks at stopped_ again.
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  void CloseWindow() override { Log("close window"); }
  void Show() override { Log("show"); }
  void Hide() override { Log("hide"); }
  void Minimise() override { Log("minimise"); }
  // Plays the window manager by reporting the new state before it returns, which is why the logs
  // show "maximise" followed by the script for the page.
  void SetMaximised(bool m) override {
    Log(m ? "maximise" : "unmaximise");
    ev_.OnWindowState({.maximised = m});
  }
  void StartDrag() override { Log("drag"); }
  void RunScript(const std::string& script) override { Log("script " + script); }
  void Reload() override { Log("reload"); }
  void ReportViewFailure(const std::string& why) override { Log("view failed: " + why); }

  // Runs fn on the loop as the toolkit would, and waits for it.
  void OnLoop(std::function<void(BackendEvents&)> fn) {
    // The captures by reference hold because this call outlasts the task. Call it from another
    // thread and only while the loop runs: on the loop thread it would wait for itself, and after
    // the loop's end the task would never run. Tasks run in the order of posting, so an empty fn
    // is a barrier for work posted earlier.
    std::promise<void> done;
    Post([&] {
      fn(ev_);
      done.set_value();
    });
    done.get_future().wait();
  }
  std::vector<std::string> log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  bool OnLoopThread() const { return std::this_thread::get_id() == loop_thread; }

  std::thread::id loop_thread;

 private:
  void Log(std::string s) {
    // Each window operation passes through here, so a core that touches the window from another
    // thread fails the test with the operation's name.
    EXPECT_TRUE(OnLoopThread()) << s << " called off the main loop";
    std::lock_guard lock(mu_);
    log_.push_back(std::move(s));
  }
  BackendEvents& ev_;
  std::vector<Launch> launches_;
  // Guards queue_, timers_, log_ and stopped_; it is not recursive and must not be held while
  // calling into the core.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  // Kept in the order of adding, not of time; Run scans them all.
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::function<void()>>> timers_;
  std::vector<std::string> log_;
  bool stopped_ = false;
};

// A Host on the scripted backend, its Run on a thread of its own.
struct Harness {
  explicit Harness(Options o, std::vector<Launch> launches = {Launch{}}) {
    // The host owns the backend, and the raw pointer kept here is good for as long as the host
    // lives. The factory has to run inside Host's constructor, because it captures the parameter
    // launches by reference and the wait below reads backend.
    host = std::make_unique<Host>(std::move(o), [&](BackendEvents& ev) {
      auto b = std::make_unique<ScriptedBackend>(ev, launches);
      backend = b.get();
      return b;
    });
    run = std::async(std::launch::async, [this] { return host->Run(0, nullptr); });
    Wait([&] { return backend->loop_thread != std::thread::id(); });
  }
  // A test may have called Quit already; a further call runs no second shutdown. A test that took
  // the result with get() left the future invalid, so the wait is skipped. Otherwise it keeps the
  // host alive until Run has returned.
  ~Harness() {
    host->Quit();
    if (run.valid()) run.wait();
  }
  template <typename F>
  static bool Wait(F done, std::chrono::milliseconds limit = 5s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // Polls on the calling thread and returns false at the limit, so the caller has to check the
    // result where it matters.
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
  // One page message through the core; the reply as the page would see it.
  Result<Json> Call(std::string text, std::string uri = std::string(kStartUri)) {
    std::promise<Result<Json>> reply;
    // OnLoop returns once the core has taken the message. The reply may come later, after a method
    // has run on another thread, so it is awaited separately. The promise takes one value; a
    // second reply would make set_value throw.
    backend->OnLoop([&](BackendEvents& ev) {
      ev.OnBridgeMessage(uri, std::move(text), [&, b = backend](const Result<Json>& r) {
        EXPECT_TRUE(b->OnLoopThread()) << "replies are given on the main loop";
        reply.set_value(r);
      });
    });
    auto f = reply.get_future();
    if (f.wait_for(5s) != std::future_status::ready) return Error::New("no reply");
    return f.get();
  }
  std::unique_ptr<Host> host;
  ScriptedBackend* backend = nullptr;
  std::future<Result<int>> run;
};

TEST(HostCore, LaunchesOpenOnceAndRouteLaterOnes) {
  // What the hooks capture is declared before h, so it is destroyed only after ~Harness has waited
  // for the loop to end. The other tests with hooks keep this order.
  std::mutex mu;
  std::vector<std::string> seen;
  std::thread::id startup_thread;
  auto note = [&](std::string s) {
    std::lock_guard lock(mu);
    seen.push_back(std::move(s));
  };
  Options o;
  o.on_startup = [&](Host& h) {
    // Written before note takes the mutex and read after the wait has seen the entry under the
    // same mutex, so the test thread sees the finished value.
    startup_thread = std::this_thread::get_id();
    EXPECT_TRUE(h.automation());
    note("startup");
  };
  o.on_second_instance = [&] { note("second"); };
  o.on_toggle = [&] { note("toggle"); };
  Harness h(std::move(o), {Launch{.first = true, .automation = true}});
  h.backend->OnLoop([](BackendEvents& ev) {
    ev.OnLaunch(Launch{.first = true});  // a repeated first launch changes nothing
    ev.OnLaunch(Launch{.first = false});
    ev.OnLaunch(Launch{.first = false, .toggle = true});
  });
  ASSERT_TRUE(Harness::Wait([&] {
    std::lock_guard lock(mu);
    return seen.size() == 3;
  }));
  // The order of the hooks is not under test here, only which ones ran. Three entries in all also
  // mean that the toggling launch did not call on_second_instance as well.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"second", "startup", "toggle"}));
  EXPECT_NE(startup_thread, h.backend->loop_thread) << "the start-up hook may block";
  // Two first launches give one "open", and under automation the view is made at launch, without a
  // show.
  EXPECT_EQ(h.backend->log(), (std::vector<std::string>{"open", "view automation"}));
}

TEST(HostCore, SecondLaunchWithoutHandlerShowsAndStartShownShows) {
  Options o;
  o.start_hidden = false;
  Harness h(std::move(o));
  h.backend->OnLoop([](BackendEvents& ev) { ev.OnLaunch(Launch{.first = false}); });
  EXPECT_TRUE(h.host->IsVisible());
  // The first launch makes the view and shows it; the second adds only a show, because the view is
  // already there.
  EXPECT_EQ(h.backend->log(), (std::vector<std::string>{"open", "view", "show", "show"}));
}

TEST(HostCore, BridgeChecksTheOriginAndShapeThenRunsMethodsOffTheLoop) {
  std::thread::id method_thread;
  Options o;
  o.methods = {{"Echo", [&](const Json& a) -> Result<Json> {
                  method_thread = std::this_thread::get_id();
                  return a.at(0);
                }}};
  Harness h(std::move(o));

  auto ok = h.Call(R"({"method":"Echo","args":[{"x":1}]})");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, (Json{{"x", 1}}));
  EXPECT_NE(method_thread, h.backend->loop_thread);

  struct Case {
    std::string uri, text, error;
  };
  // The host app.evil begins like the app's own, so a mere prefix comparison would let it pass.
  // The rows with the start page's URI get past the origin check and fail on the method name or on
  // the JSON.
  const Case cases[] = {
      {"https://example.com/", R"({"method":"Echo","args":[1]})",
       "bridge calls are accepted only from the app's own page"},
      {"murmel://app.evil/index.html", R"({"method":"Echo","args":[1]})",
       "bridge calls are accepted only from the app's own page"},
      {"", R"({"method":"Echo","args":[1]})",
       "bridge calls are accepted only from the app's own page"},
      {std::string(kStartUri), R"({"method":"Nope","args":[]})", "unknown method \"Nope\""},
      {std::string(kStartUri), R"({"method":"host:Explode","args":[]})",
       "unknown method \"host:Explode\""},
      {std::string(kStartUri), "{", "malformed bridge message"},
  };
  for (const Case& c : cases) {
    auto r = h.Call(c.text, c.uri);
    ASSERT_FALSE(r) << c.uri << " " << c.text;
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
  }

  // A message that is not a text.
  std::promise<Result<Json>> reply;
  // Goes round Call, which always passes a text, to hand the core a message without one.
  h.backend->OnLoop([&](BackendEvents& ev) {
    ev.OnBridgeMessage(kStartUri, std::nullopt, [&](const Result<Json>& r) { reply.set_value(r); });
  });
  auto r = reply.get_future().get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "malformed bridge message: not a text");
}

TEST(HostCore, WindowOperationsFromThePageAndFromAnyThread) {
  Harness h(Options{});
  EXPECT_TRUE(h.Call(R"({"method":"host:WindowShow","args":[]})"));
  EXPECT_TRUE(h.host->IsVisible());
  EXPECT_TRUE(h.Call(R"({"method":"host:WindowToggleMaximise","args":[]})"));
  EXPECT_EQ(*h.Call(R"({"method":"host:WindowIsMaximised","args":[]})"), Json(true));
  EXPECT_TRUE(h.host->IsMaximised());
  // Comes from the test thread and starts from the state the first toggle reported, so it logs
  // "unmaximise". The next Call is queued behind it, which fixes the order in the log.
  h.host->ToggleMaximise();
  EXPECT_TRUE(h.Call(R"({"method":"host:WindowMinimise","args":[]})"));
  EXPECT_TRUE(h.Call(R"({"method":"host:WindowStartDrag","args":[]})"));
  EXPECT_TRUE(h.Call(R"({"method":"host:WindowHide","args":[]})"));
  EXPECT_FALSE(h.host->IsVisible());
  // The window is hidden but its view still exists, so the event reaches the page. The close
  // request then logs a second "hide" even though nothing is visible.
  h.host->Emit("rec:state", "idle");
  h.backend->OnLoop([](BackendEvents& ev) { ev.OnCloseRequest(); });  // hides
  EXPECT_EQ(h.backend->log(),
            (std::vector<std::string>{
                "open", "view", "show", "maximise", "script " + WindowStateScript(true, false),
                "unmaximise", "script " + WindowStateScript(false, false), "minimise", "drag",
                "hide", "script " + EventScript("rec:state", "idle"), "hide"}));
}

// The page hears of every change the window manager reports, once, and only with a page
// loaded; the state it asks for follows the same news.
TEST(HostCore, WindowStateChangesReachThePage) {
  Options o;
  o.start_hidden = true;
  Harness h(o);
  auto report = [&](bool maximised, bool minimised) {
    h.backend->OnLoop([&](BackendEvents& ev) {
      ev.OnWindowState({.maximised = maximised, .minimised = minimised});
    });
  };
  report(true, false);  // no page yet: kept, not sent
  EXPECT_TRUE(h.host->IsMaximised());
  EXPECT_TRUE(h.Call(R"({"method":"host:WindowShow","args":[]})"));
  report(true, false);  // unchanged (a focus change): not sent
  report(true, true);   // minimised while maximised
  report(true, true);
  report(false, false);  // restored
  EXPECT_EQ(*h.Call(R"({"method":"host:WindowIsMaximised","args":[]})"), Json(false));
  // Of the five reports two become scripts: the first had no page, and the second and fourth
  // repeat the state before them. The first is not sent later on show either; a page learns that
  // state by asking WindowIsMaximised.
  EXPECT_EQ(h.backend->log(), (std::vector<std::string>{
                                  "open", "view", "show", "script " + WindowStateScript(true, true),
                                  "script " + WindowStateScript(false, false)}));
}

TEST(HostCore, QuitRunsShutdownOnceAfterStartupThenStopsTheLoop) {
  std::atomic<int> shutdowns{0};
  std::atomic<bool> startup_done{false};
  Signal startup_entered;
  Options o;
  o.on_startup = [&](Host&) {
    startup_entered.Fire();
    std::this_thread::sleep_for(100ms);
    startup_done = true;
  };
  o.on_shutdown = [&](Host&) {
    EXPECT_TRUE(startup_done) << "shutdown overlapped the start-up";
    ++shutdowns;
  };
  Harness h(std::move(o));
  // Quit has to land while the hook is still in its 100 ms sleep, or the test would not show that
  // shutdown waits for the start-up.
  ASSERT_TRUE(startup_entered.Wait(5s));
  h.host->Quit();
  h.host->Quit();
  ASSERT_EQ(h.run.wait_for(5s), std::future_status::ready);
  auto status = h.run.get();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(shutdowns, 1);
  // The host still owns the backend after Run has returned, so the log stays readable, though
  // OnLoop could no longer be used.
  EXPECT_EQ(h.backend->log().back(), "stop");
}

TEST(HostCore, ClosingEndsTheAppOnlyWhereItShould) {
  {  // the close button quits a window that does not hide on close
    Options o;
    o.hide_on_close = false;
    Harness h(std::move(o));
    h.backend->OnLoop([](BackendEvents& ev) { ev.OnCloseRequest(); });
    EXPECT_EQ(h.run.wait_for(5s), std::future_status::ready);
  }
  {  // the page closing its window hides it, except under WebDriver where the app ends
    Harness h(Options{});
    h.backend->OnLoop([](BackendEvents& ev) { ev.OnViewCloseRequest(); });
    h.backend->OnLoop([](BackendEvents&) {});  // the posted Hide ran
    // The timeout is the wanted result: 50 ms after the hide the loop still runs. The log has no
    // "view" because the window was never shown.
    EXPECT_EQ(h.run.wait_for(50ms), std::future_status::timeout);
    EXPECT_EQ(h.backend->log(), (std::vector<std::string>{"open", "hide"}));
  }
  {
    Harness h(Options{}, {Launch{.first = true, .automation = true}});
    h.backend->OnLoop([](BackendEvents& ev) { ev.OnViewCloseRequest(); });
    EXPECT_EQ(h.run.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(h.backend->log(),
              (std::vector<std::string>{"open", "view automation", "close window", "stop"}));
  }
}

TEST(HostCore, TheViewExistsOnlyFromFirstShowUntilHiddenForTheReleasePeriod) {
  Options o;
  // The sleeps of 250 ms outlast this period by 100 ms, so an unwanted release would be in the log
  // by the time it is compared.
  o.view_release_after = 150ms;
  Harness h(std::move(o));
  auto log_has = [&](const std::vector<std::string>& want) {
    return Harness::Wait([&] { return h.backend->log() == want; }, 2s);
  };
  h.host->Emit("dropped", 1);  // no page to deliver it to
  h.host->Hide();
  h.backend->OnLoop([](BackendEvents&) {});
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(h.backend->log(), (std::vector<std::string>{"open", "hide"}))
      << "hidden since launch: no view made, none to release";

  h.host->Show();
  h.host->Hide();
  // The Hide before this began a release period. Sleeping past its 150 ms shows that it no longer
  // counts once the window is shown again.
  h.host->Show();  // shown again within the period: the view stays
  h.backend->OnLoop([](BackendEvents&) {});
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(h.backend->log(),
            (std::vector<std::string>{"open", "hide", "view", "show", "hide", "show"}));

  h.host->Hide();
  ASSERT_TRUE(log_has({"open", "hide", "view", "show", "hide", "show", "hide", "release view"}));
  // No script may appear for this event, neither now nor when the next Show makes a new view: the
  // expected log goes from "release view" straight to "view" and "show".
  h.host->Emit("dropped", 2);
  h.host->Show();
  ASSERT_TRUE(log_has(
      {"open", "hide", "view", "show", "hide", "show", "hide", "release view", "view", "show"}));
}

TEST(HostCore, TheMenuOpeningMakesTheViewAheadOfAShow) {
  Options o;
  // The 10 s are for a view that has been shown, the 150 ms for one that has not. The first
  // release below is awaited for 2 s at most, so it can only come from the shorter period.
  o.view_release_after = 10s;
  o.view_unshown_release_after = 150ms;
  Harness h(std::move(o));
  auto log_has = [&](const std::vector<std::string>& want) {
    return Harness::Wait([&] { return h.backend->log() == want; }, 2s);
  };
  auto menu_opens = [&] { h.backend->OnLoop([](BackendEvents& ev) { ev.OnMenuOpening(); }); };
  // Opened and closed without a show: the view goes after the short period.
  menu_opens();
  ASSERT_TRUE(log_has({"open", "view", "release view"}));
  // Opened, then "Show window": the view made for the menu is the one shown, and kept.
  menu_opens();
  menu_opens();  // a second opening while it is being made changes nothing
  h.host->Show();
  h.backend->OnLoop([](BackendEvents&) {});
  // Runs past the 150 ms that count for an unshown view; having been shown, this one must survive
  // them.
  std::this_thread::sleep_for(300ms);
  menu_opens();  // while shown
  EXPECT_EQ(h.backend->log(),
            (std::vector<std::string>{"open", "view", "release view", "view", "show"}));
}

TEST(HostCore, ViewKeptUnderAutomationOrWithoutReleasePeriod) {
  for (bool automation : {true, false}) {
    Options o;
    // Zero means that the view is not released at all. Under automation 50 ms are set but must
    // have no effect, and the 200 ms sleep below gives such a release ample time to show.
    o.view_release_after = automation ? 50ms : 0ms;
    Harness h(std::move(o), {Launch{.first = true, .automation = automation}});
    h.host->Show();
    h.host->Hide();
    h.backend->OnLoop([](BackendEvents&) {});
    std::this_thread::sleep_for(200ms);
    h.backend->OnLoop([](BackendEvents&) {});
    auto log = h.backend->log();
    EXPECT_EQ(std::count(log.begin(), log.end(), "release view"), 0) << automation;
    EXPECT_EQ(log.front(), "open");
    // The view is the second entry in both runs, although it is made at launch under automation
    // and by Show otherwise.
    EXPECT_EQ(log[1], automation ? "view automation" : "view");
  }
}

TEST(HostCore, AnEndedWebProcessIsReloadedOnlyWhileSomeoneLooks) {
  Options o;
  Signal shutting_down, release_shutdown;
  // Holds the shutdown open so that the loop still runs when the last ending is reported;
  // otherwise it might have stopped, and OnLoop would wait for ever.
  o.on_shutdown = [&](Host&) {
    shutting_down.Fire();
    release_shutdown.Wait(5s);
  };
  Harness h(std::move(o));
  h.host->Show();
  h.backend->OnLoop([](BackendEvents& ev) { ev.OnWebProcessEnded(); });  // shown: reload
  h.host->Hide();
  h.backend->OnLoop([](BackendEvents& ev) { ev.OnWebProcessEnded(); });  // hidden: release
  h.host->Show();
  h.host->Quit();
  ASSERT_TRUE(shutting_down.Wait(5s));
  h.backend->OnLoop([](BackendEvents& ev) { ev.OnWebProcessEnded(); });  // quitting: nothing
  release_shutdown.Fire();
  ASSERT_EQ(h.run.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(h.backend->log(), (std::vector<std::string>{"open", "view", "show", "reload", "hide",
                                                        "release view", "view", "show", "stop"}));
}

// A web process that ends at every start would have a shown window reload its page for ever: the
// third end within a minute closes the window and tells the user; a later show starts afresh.
// Under WebDriver the view is reloaded however often it ends.
TEST(HostCore, AWebProcessThatKeepsEndingClosesTheWindowAndSaysSo) {
  for (bool automation : {false, true}) {
    SCOPED_TRACE(automation ? "automation" : "user");
    Harness h(Options{}, {Launch{.automation = automation}});
    h.host->Show();
    // For a user the first two endings reload the page, and the third hides the window, releases
    // the view and reports the failure. The Show after the loop starts the count again, so the
    // fourth ending is once more answered with a reload.
    for (int i = 0; i < 3; i++)
      h.backend->OnLoop([](BackendEvents& ev) { ev.OnWebProcessEnded(); });
    h.host->Show();
    h.backend->OnLoop([](BackendEvents& ev) { ev.OnWebProcessEnded(); });
    h.host->Quit();
    ASSERT_EQ(h.run.wait_for(5s), std::future_status::ready);
    const std::string failure =
        "view failed: its page stopped 3 times within a minute (the web engine's process ended "
        "each time). Dictation still works from the hotkey and the tray menu; \"Show window\" "
        "tries again";
    if (automation) {
      EXPECT_EQ(h.backend->log(),
                (std::vector<std::string>{"open", "view automation", "show", "reload", "reload",
                                          "reload", "show", "reload", "stop"}));
    } else {
      EXPECT_EQ(h.backend->log(), (std::vector<std::string>{
                                      "open", "view", "show", "reload", "reload", "hide",
                                      "release view", failure, "view", "show", "reload", "stop"}));
    }
    EXPECT_EQ(h.host->IsVisible(), true);
  }
}

TEST(HostCore, ToggleLaunchWithNoInstanceTogglesOnceStartedUp) {
  std::mutex mu;
  std::vector<std::string> seen;
  Options o;
  o.on_startup = [&](Host&) {
    // The delay gives a toggle that did not wait for the start-up time to come first. The entries
    // are not sorted here, since their order is what is tested.
    std::this_thread::sleep_for(50ms);
    std::lock_guard lock(mu);
    seen.push_back("startup");
  };
  o.on_toggle = [&] {
    std::lock_guard lock(mu);
    seen.push_back("toggle");
  };
  Harness h(std::move(o), {Launch{.first = true, .toggle = true}});
  ASSERT_TRUE(Harness::Wait([&] {
    std::lock_guard lock(mu);
    return seen.size() == 2;
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"startup", "toggle"}));
}

TEST(HostCore, NavigationServingAndResizeBorders) {
  struct Nav {
    const char* uri;
    bool new_window;
    Navigation want;
  };
  // Web addresses go to the browser whether or not a new window is asked for; a foreign murmel
  // host and the file and javascript schemes are refused outright.
  const Nav navs[] = {
      {"murmel://app/index.html", false, Navigation::kAllow},
      {"about:blank", false, Navigation::kAllow},
      {"murmel://app/index.html", true, Navigation::kRefuse},  // no second window
      {"https://example.com/", false, Navigation::kOpenInBrowser},
      {"http://example.com/", true, Navigation::kOpenInBrowser},
      {"murmel://app.evil/", false, Navigation::kRefuse},
      {"file:///etc/passwd", false, Navigation::kRefuse},
      {"javascript:alert(1)", false, Navigation::kRefuse},
  };
  for (const Nav& n : navs) {
    EXPECT_EQ(DecideNavigation(n.uri, n.new_window), n.want) << n.uri;
  }

  static const unsigned char kIndex[] = "<html>";
  // The size 6 counts the characters of the text without its closing zero byte, which makes kIndex
  // itself 7 bytes long; Content-Length must follow the 6.
  const Asset items[] = {{"index.html", kIndex, 6}};
  const AssetTable table{items, 1};
  PageResponse found = ServePage(table, "murmel://app/", "/");
  EXPECT_EQ(found.status, 200);
  EXPECT_EQ(found.content_type, "text/html");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(found.data), found.size), "<html>");
  auto header = [](const PageResponse& r, const std::string& name) {
    for (const auto& [n, v] : r.headers) {
      if (n == name) return v;
    }
    return std::string("(none)");
  };
  EXPECT_EQ(header(found, "Content-Security-Policy"), ContentSecurityPolicy());
  EXPECT_EQ(header(found, "Content-Length"), "6");
  // Three ways to miss: a path not in the table, a listed path under another host, and a path with
  // ".." that must not be resolved to the index page. The refusals carry the security policy too.
  for (auto [uri, path] : {std::pair{"murmel://app/x.js", "/x.js"},
                           std::pair{"murmel://other/index.html", "/index.html"},
                           std::pair{"murmel://app/../index.html", "/../index.html"}}) {
    PageResponse r = ServePage(table, uri, path);
    EXPECT_EQ(r.status, 404) << uri;
    EXPECT_EQ(header(r, "Content-Security-Policy"), ContentSecurityPolicy()) << uri;
  }

  // In a window 100 wide and 80 high the last pixel is (99, 79). At x = 96, 4 from the right edge,
  // the point still counts as east; at 94, 6 away, it does not. A point near two edges gives the
  // corner.
  EXPECT_EQ(ResizeEdgeAt(100, 80, 50, 40), ResizeEdge::kNone);
  EXPECT_EQ(ResizeEdgeAt(100, 80, 0, 0), ResizeEdge::kNorthWest);
  EXPECT_EQ(ResizeEdgeAt(100, 80, 99, 79), ResizeEdge::kSouthEast);
  EXPECT_EQ(ResizeEdgeAt(100, 80, 50, 79), ResizeEdge::kSouth);
  EXPECT_EQ(ResizeEdgeAt(100, 80, 96, 40), ResizeEdge::kEast);
  EXPECT_EQ(ResizeEdgeAt(100, 80, 94, 40), ResizeEdge::kNone);
}

}  // namespace
}  // namespace murmel::host
