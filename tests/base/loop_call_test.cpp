// Calls handed to the thread of the default GLib main loop.
#include "base/loop_call_linux.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace murmel::glib {
namespace {

using namespace std::chrono_literals;

// Runs the default context's loop on a thread of its own for the life of the object.
class LoopThread {
 public:
  LoopThread() : loop_(g_main_loop_new(nullptr, FALSE)) {
    thread_ = std::thread([this] { g_main_loop_run(loop_); });
    while (!g_main_loop_is_running(loop_)) std::this_thread::sleep_for(1ms);
  }
  ~LoopThread() {
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
  }
  std::thread::id id() const { return thread_.get_id(); }

 private:
  GMainLoop* loop_;
  std::thread thread_;
};

TEST(CallOnLoop, RunsOnTheLoopsThreadAndWaitsForACallThatOutlastsTheStartWait) {
  LoopThread loop;
  std::thread::id ran_on;
  // The call takes far longer than the wait for its start: once started it is waited for.
  auto out = CallOnLoop<int>(
      [&] {
        ran_on = std::this_thread::get_id();
        std::this_thread::sleep_for(300ms);
        return 7;
      },
      50ms);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, 7);
  EXPECT_EQ(ran_on, loop.id());
}

TEST(CallOnLoop, WithoutALoopRunsInPlaceOrGivesUpAndNeverRuns) {
  // Nobody runs the loop: the default runs the call here.
  std::thread::id ran_on;
  auto here = CallOnLoop<int>(
      [&] {
        ran_on = std::this_thread::get_id();
        return 1;
      },
      50ms);
  ASSERT_TRUE(here.has_value());
  EXPECT_EQ(ran_on, std::this_thread::get_id());

  // A caller that must not run it here gives up, and the call stays given up: a loop that
  // starts later does not run it.
  std::atomic<bool> ran{false};
  auto queued = CallOnLoop<int>(
      [&] {
        ran = true;
        return 2;
      },
      100ms, WhenNoLoopRuns::kQueue);
  EXPECT_FALSE(queued.has_value());
  {
    LoopThread late;
    EXPECT_EQ(CallOnLoop<int>([] { return 3; }, 5s), 3);  // queued behind the abandoned one
  }
  EXPECT_FALSE(ran.load());
}

}  // namespace
}  // namespace murmel::glib
