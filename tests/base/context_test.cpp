#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/signal.h"

namespace murmel {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelEndsContextAndChildrenButNotParent) {
  Context root = Context::Background();
  Context parent = root.WithCancel();
  Context child = parent.WithCancel();
  Context grandchild = child.WithTimeout(1h);
  EXPECT_FALSE(parent.Err());
  parent.Cancel();
  EXPECT_TRUE(Is(parent.Err(), Canceled()));
  EXPECT_TRUE(Is(child.Err(), Canceled()));
  EXPECT_TRUE(Is(grandchild.Err(), Canceled()));
  EXPECT_FALSE(root.Err());
  EXPECT_EQ(parent.Err().message(), "context canceled");
  // A child of an ended context is born ended.
  EXPECT_TRUE(Is(parent.WithCancel().Err(), Canceled()));
  // Cancelling a child leaves its parent running.
  Context p2 = root.WithCancel();
  Context c2 = p2.WithCancel();
  c2.Cancel();
  EXPECT_FALSE(p2.Err());
}

TEST(Context, DeadlineEndsWithDeadlineExceededAndWakesWaiters) {
  auto start = std::chrono::steady_clock::now();
  Context ctx = Context::Background().WithTimeout(50ms);
  // Not done before its deadline (on a busy machine the deadline may pass before the first wait
  // ends: then that wait must not have returned early).
  if (ctx.Wait(5ms)) {
    EXPECT_GE(std::chrono::steady_clock::now() - start, 45ms) << "done before its deadline";
  }
  EXPECT_TRUE(ctx.Wait(5s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 45ms);
  EXPECT_TRUE(Is(ctx.Err(), DeadlineExceeded()));
  EXPECT_EQ(ctx.Err().message(), "context deadline exceeded");
  // Cancel after the deadline does not change the reason.
  ctx.Cancel();
  EXPECT_TRUE(Is(ctx.Err(), DeadlineExceeded()));
  // A child cannot outlive its parent's deadline.
  Context parent = Context::Background().WithTimeout(20ms);
  Context child = parent.WithTimeout(1h);
  ASSERT_TRUE(child.Deadline());
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  EXPECT_TRUE(child.Wait(5s));
  EXPECT_TRUE(Is(child.Err(), DeadlineExceeded()));
}

TEST(Context, OnDoneRunsOnceAndNotAfterReset) {
  Context ctx = Context::Background().WithCancel();
  std::atomic<int> calls{0};
  auto reg = ctx.OnDone([&] { calls++; });
  std::atomic<int> dropped{0};
  {
    auto gone = ctx.OnDone([&] { dropped++; });
  }
  std::thread t([&] { ctx.Cancel(); });
  ctx.Cancel();
  t.join();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(dropped.load(), 0);
  // Registering on an ended context runs the callback at once.
  int late = 0;
  auto r2 = ctx.OnDone([&] { late++; });
  EXPECT_EQ(late, 1);
  // The deadline fires callbacks too.
  Context d = Context::Background().WithTimeout(10ms);
  Signal fired;
  auto r3 = d.OnDone([&] { fired.Fire(); });
  EXPECT_TRUE(fired.Wait(5s));
}

TEST(Context, ResetWaitsForACallbackRunningOnAnotherThread) {
  Context ctx = Context::Background().WithCancel();
  Signal entered;
  std::atomic<bool> finished{false};
  auto reg = ctx.OnDone([&] {
    entered.Fire();
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  std::thread t([&] { ctx.Cancel(); });
  ASSERT_TRUE(entered.Wait(5s));
  reg.Reset();
  EXPECT_TRUE(finished.load());
  t.join();
}

TEST(Context, SleepContextReturnsEarlyOnCancel) {
  Context ctx = Context::Background().WithCancel();
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
  Error e = SleepContext(ctx, 10s);
  t.join();
  EXPECT_TRUE(Is(e, Canceled()));
  EXPECT_FALSE(SleepContext(Context::Background(), 1ms));
}

TEST(Signal, OneShotWithIdentity) {
  Signal a;
  Signal copy = a;
  Signal b;
  EXPECT_TRUE(a == copy);
  EXPECT_FALSE(a == b);
  EXPECT_FALSE(a.Wait(1ms));
  std::thread t([&] { EXPECT_TRUE(copy.Fire()); });
  EXPECT_TRUE(a.Wait(5s));
  t.join();
  EXPECT_FALSE(a.Fire());
  EXPECT_TRUE(copy.Fired());
  EXPECT_FALSE(b.Fired());
}

}  // namespace
}  // namespace murmel
