// Portable rules of the hotkey module: parsing, equivalence, the modifier test and the
// push-to-talk poller with injected key state and waits.
#include "hotkey/hotkey.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/signal.h"
#include "hotkey/hotkey_internal.h"

namespace murmel::hotkey {
namespace {

using internal::PushTrigger;

// Flags and key code are checked separately, so a row fails if a modifier is lost as well as if
// the wrong key is found.
TEST(Parse, AcceptsCombinations) {
  struct Case {
    const char* text;
    uint32_t flags;
    uint32_t code;
  };
  // The codes are Windows virtual-key codes. Letters and digits equal their ASCII values, and
  // function key n is 111 + n, so f12 gives 123 and f24 gives 135. With a modifier in front,
  // nothing after the last plus means the key 187, which is why "ctrl+", "ctrl++", "ctrl+plus" and
  // "ctrl+=" must agree.
  const Case cases[] = {
      {"ctrl+shift+space", kModControl | kModShift, 32},
      {" control + SHIFT + space ", kModControl | kModShift, 32},
      {"ctrl+shift+", kModControl | kModShift, 187},
      {"ctrl++", kModControl, 187},
      {"ctrl+", kModControl, 187},
      {"ctrl+plus", kModControl, 187},
      {"ctrl+=", kModControl, 187},
      {"alt+f12", kModAlt, 123},
      {"alt+f1", kModAlt, 112},
      {"alt+f01", kModAlt, 112},
      {"alt+f24", kModAlt, 135},
      {"win+a", kModWin, 65},
      {"meta+z", kModWin, 90},
      {"windows+0", kModWin, 48},
      {"ctrl+9", kModControl, 57},
      {"ctrl+ctrl+a", kModControl, 65},  // repeated modifiers are harmless
      {"a+ctrl", kModControl, 65},       // order does not matter
      {"alt+`", kModAlt, 192},
      {"alt+backtick", kModAlt, 192},
      {"alt+\\", kModAlt, 220},
      {"alt+;", kModAlt, 186},
      {"alt+'", kModAlt, 222},
      {"alt+[", kModAlt, 219},
      {"alt+]", kModAlt, 221},
      {"shift+-", kModShift, 189},
      {"shift+,", kModShift, 188},
      {"shift+.", kModShift, 190},
      {"shift+/", kModShift, 191},
      {"ctrl+alt+shift+win+return", kModControl | kModAlt | kModShift | kModWin, 13},
      {"ctrl+esc", kModControl, 27},
      {"ctrl+pagedown", kModControl, 34},
      {"ctrl+pageup", kModControl, 33},
      {"ctrl+backspace", kModControl, 8},
      {"ctrl+delete", kModControl, 46},
      {"ctrl+tab", kModControl, 9},
      {"ctrl+home", kModControl, 36},
      {"ctrl+end", kModControl, 35},
      {"ctrl+left", kModControl, 37},
      {"ctrl+down", kModControl, 40},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.text);
    // Must be an ASSERT, because the next lines read the value, which exists only on success.
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
    EXPECT_EQ(r->flags, c.flags) << c.text;
    EXPECT_EQ(r->code, c.code) << c.text;
  }
}

TEST(Parse, RefusesWithTheRightText) {
  // Function keys run from 1 to 24, so f0 and f25 are refused, while the bare "f" in "alt+f+g" is
  // the letter and makes g the second key. An unknown key is quoted back in the message with an
  // inner quote escaped. A lone "+" has no modifier before it and reports an empty key name
  // instead of giving 187.
  const std::pair<const char*, const char*> cases[] = {
      {"space", "hotkey must contain a modifier and key"},
      {"ctrl", "hotkey must contain a modifier and key"},
      {"ctrl+alt", "hotkey must contain a modifier and key"},
      {"", "hotkey must contain a modifier and key"},
      {"ctrl+a+b", "hotkey must contain exactly one key"},
      {"alt+f25", "unsupported hotkey key \"f25\""},
      {"alt+f0", "unsupported hotkey key \"f0\""},
      {"alt+f-1", "unsupported hotkey key \"f-1\""},
      {"alt+f+g", "hotkey must contain exactly one key"},
      {"alt+fx", "unsupported hotkey key \"fx\""},
      {"ctrl+capslock", "unsupported hotkey key \"capslock\""},
      {"ctrl+ä", "unsupported hotkey key \"ä\""},
      {"ctrl+\"", "unsupported hotkey key \"\\\"\""},
      {"+", "unsupported hotkey key \"\""},
  };
  for (const auto& [text, want] : cases) {
    auto r = Parse(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().message(), want) << text;
  }
}

// This text breaks two rules, having no modifier and two keys; the surplus key is the one that
// must be reported.
TEST(Parse, TwoPlainKeysWithoutModifierSayExactlyOneKey) {
  // "a+b": "a" is the key, "b" a second key.
  EXPECT_EQ(Parse("a+b").error().message(), "hotkey must contain exactly one key");
}

// Equality is that of the parsed flags and code, so case, spacing, modifier order and aliases such
// as win and meta make no difference.
TEST(Equivalent, ComparesParsedCombinations) {
  auto same = Equivalent("Ctrl+Shift+Space", " control + SHIFT + space ");
  ASSERT_TRUE(same.ok());
  EXPECT_TRUE(*same);
  EXPECT_TRUE(*Equivalent("win+a", "meta+a"));
  EXPECT_TRUE(*Equivalent("ctrl+shift+", "shift+ctrl+="));
  EXPECT_FALSE(*Equivalent("ctrl+a", "ctrl+shift+a"));
  EXPECT_FALSE(*Equivalent("ctrl+a", "ctrl+b"));

  // Both texts are invalid with different messages, which shows that the first argument's error
  // wins.
  auto bad_a = Equivalent("ctrl", "alt+f99");
  ASSERT_FALSE(bad_a.ok());
  EXPECT_EQ(bad_a.error().message(), "hotkey must contain a modifier and key");
  auto bad_b = Equivalent("ctrl+a", "alt+f99");
  ASSERT_FALSE(bad_b.ok());
  EXPECT_EQ(bad_b.error().message(), "unsupported hotkey key \"f99\"");
}

// These errors carry no "register hotkey" prefix, unlike refusals that come from the window
// system. Mode names are case-sensitive: "Push" is not "push".
TEST(Register, RefusesBeforeTouchingTheSystem) {
  auto mode = Register("ctrl+shift+space", "Push", nullptr);
  ASSERT_FALSE(mode.ok());
  EXPECT_EQ(mode.error().message(), "unsupported hotkey mode \"Push\"");
  auto parse = Register("ctrl", "toggle", nullptr);
  ASSERT_FALSE(parse.ok());
  EXPECT_EQ(parse.error().message(), "hotkey must contain a modifier and key");
}

TEST(Hotkey, AbsentHotkeyClosesQuietly) {
  Hotkey h;
  EXPECT_FALSE(h);
  EXPECT_TRUE(h.Close().ok());
  EXPECT_TRUE(h.Close().ok());
  EXPECT_EQ(h.ThreadID(), 0u);
}

// RegistrationFlags adds 0x4000 to the modifier bits: 0x0002 | 0x0004 | 0x4000 = 0x4006. The last
// check ties interval and poll count together, so changing one of them means adjusting the other
// to keep the product at 60000.
TEST(WindowsData, RegistrationValues) {
  EXPECT_EQ(kModAlt, 0x0001u);
  EXPECT_EQ(kModControl, 0x0002u);
  EXPECT_EQ(kModShift, 0x0004u);
  EXPECT_EQ(kModWin, 0x0008u);
  EXPECT_EQ(internal::RegistrationFlags(kModControl | kModShift), 0x4006u);
  EXPECT_EQ(internal::kHotkeyID, 1);
  EXPECT_EQ(internal::kWmHotkey, 786u);
  EXPECT_EQ(internal::kWmQuit, 18u);
  EXPECT_EQ(internal::kPollInterval.count() * internal::kMaxPolls, 60000);
}

// Key state for the poller tests: which virtual keys are held, and which were asked for.
struct FakeKeys {
  std::mutex mu;
  std::set<uint32_t> held;
  std::vector<uint32_t> asked;
  bool Down(uint32_t code) {
    std::lock_guard l(mu);
    // Recorded before the lookup and whether or not the key is held, so tests can check the order
    // of the queries and where they stop.
    asked.push_back(code);
    return held.count(code) > 0;
  }
  // Replaces the whole set, so an empty list lets go of everything; Release lifts one key and
  // leaves the others down.
  void Set(std::initializer_list<uint32_t> keys) {
    std::lock_guard l(mu);
    held = keys;
  }
  void Release(uint32_t code) {
    std::lock_guard l(mu);
    held.erase(code);
  }
};

TEST(AnyModifierDown, TestsInOrderAndStopsAtFirstHeld) {
  FakeKeys keys;
  auto down = [&](uint32_t c) { return keys.Down(c); };
  const uint32_t all = kModControl | kModAlt | kModShift | kModWin;

  // With nothing held no query can end the search early, so the full order shows: Ctrl 17, Alt 18,
  // Shift 16, then left and right Win, 91 and 92.
  EXPECT_FALSE(internal::AnyModifierDown(all, down));
  EXPECT_EQ(keys.asked, (std::vector<uint32_t>{17, 18, 16, 91, 92}));

  keys.asked.clear();
  keys.Set({16});
  EXPECT_TRUE(internal::AnyModifierDown(all, down));
  EXPECT_EQ(keys.asked, (std::vector<uint32_t>{17, 18, 16}));

  keys.asked.clear();
  // Only the right Win key is down, so a miss on 91 must not end the test for that modifier.
  keys.Set({92});
  EXPECT_TRUE(internal::AnyModifierDown(kModWin, down));
  EXPECT_EQ(keys.asked, (std::vector<uint32_t>{91, 92}));

  // Only the modifiers of the combination count.
  keys.asked.clear();
  keys.Set({17});
  EXPECT_FALSE(internal::AnyModifierDown(kModShift, down));
  EXPECT_EQ(keys.asked, (std::vector<uint32_t>{16}));
}

// Records the events of one trigger, and whether `active` was still set when each arrived.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> events;
  std::vector<bool> active_then;
  // Must be set before the first event arrives, since the callback reads the trigger's active flag
  // through it.
  PushTrigger* trigger = nullptr;
  Callback Fn() {
    return [this](const Event& e) {
      std::lock_guard l(mu);
      events.push_back(e);
      active_then.push_back(trigger->active.load());
    };
  }
};

// Fire runs a whole push on the calling thread and returns after the final event, so tests can
// check results right after it. The injected wait does not sleep; tests script key changes by wait
// number, counted from 1.
struct PollerFixture : ::testing::Test {
  FakeKeys keys;
  PushTrigger trigger;
  Recorder rec;
  std::atomic<int> waits{0};
  // Runs after each wait, before the keys are looked at.
  std::function<void(int)> after_wait = [](int) {};
  // Set before Fire: the wait then returns false, which the poller treats as the hotkey being
  // closed.
  bool stop = false;

  void SetUp() override {
    rec.trigger = &trigger;
    trigger.down = [this](uint32_t c) { return keys.Down(c); };
    trigger.wait = [this](std::chrono::milliseconds d) {
      EXPECT_EQ(d, trigger.poll_interval);
      int n = ++waits;
      if (stop) return false;
      after_wait(n);
      return true;
    };
  }
};

TEST_F(PollerFixture, ReleasingTheKeyEndsThePush) {
  keys.Set({17, 16, 32});
  after_wait = [&](int n) {
    // The first two polls still see Space down and the third sees it up, hence three waits,
    // although both modifiers stay held.
    if (n == 3) keys.Release(32);
  };
  trigger.Fire(kModControl | kModShift, 32, rec.Fn());
  EXPECT_EQ(rec.events, (std::vector<std::string>{"push_start", "push_stop"}));
  EXPECT_EQ(waits.load(), 3);
  EXPECT_FALSE(trigger.active.load());
  // active is reset only after the final callback has returned
  EXPECT_EQ(rec.active_then, (std::vector<bool>{true, true}));
}

TEST_F(PollerFixture, OneHeldModifierKeepsThePushAlive) {
  keys.Set({17, 16, 32});
  after_wait = [&](int n) {
    if (n == 2) keys.Release(16);  // Shift up, Ctrl still held: goes on
    if (n == 5) keys.Release(17);  // Ctrl up too: ends
  };
  trigger.Fire(kModControl | kModShift, 32, rec.Fn());
  EXPECT_EQ(rec.events, (std::vector<std::string>{"push_start", "push_stop"}));
  EXPECT_EQ(waits.load(), 5);
}

TEST_F(PollerFixture, DeadlineAfterTheLastPollThenANewPushStarts) {
  keys.Set({17, 32});
  // All four polls find the keys held, so the push ends with push_deadline and no push_stop
  // follows.
  trigger.max_polls = 4;
  trigger.Fire(kModControl, 32, rec.Fn());
  EXPECT_EQ(rec.events, (std::vector<std::string>{"push_start", "push_deadline"}));
  EXPECT_EQ(waits.load(), 4);
  EXPECT_FALSE(trigger.active.load());

  rec.events.clear();
  // Fire does not look at the keys before push_start, so even with nothing held a push starts and
  // then stops at its first poll.
  keys.Set({});
  trigger.Fire(kModControl, 32, rec.Fn());
  EXPECT_EQ(rec.events, (std::vector<std::string>{"push_start", "push_stop"}));
}

TEST_F(PollerFixture, ZeroOrNegativePollCountMeansTwoThousand) {
  keys.Set({17, 32});
  for (int max : {0, -3}) {
    waits = 0;
    rec.events.clear();
    trigger.max_polls = max;
    trigger.Fire(kModControl, 32, rec.Fn());
    EXPECT_EQ(waits.load(), 2000);
    EXPECT_EQ(rec.events.back(), "push_deadline");
  }
}

TEST_F(PollerFixture, CloseDuringThePushGivesPushStopWithoutLookingAtKeys) {
  keys.Set({17, 32});
  // The keys stay held, so only the refused wait can end this push; the empty query list shows its
  // result is checked before any key.
  stop = true;
  trigger.Fire(kModControl, 32, rec.Fn());
  EXPECT_EQ(rec.events, (std::vector<std::string>{"push_start", "push_stop"}));
  EXPECT_TRUE(keys.asked.empty());
}

TEST_F(PollerFixture, SecondPressWhilePolledIsDropped) {
  keys.Set({17, 32});
  // The two signals fix the interleaving: polling says the first push is inside its first wait,
  // dropped says the second Fire has returned.
  Signal polling, dropped;
  after_wait = [&](int n) {
    if (n == 1) {
      polling.Fire();
      // Keeps the first push active until the second press has been handled. Only then are the
      // keys released, so this same poll ends the push.
      dropped.Wait(std::chrono::seconds(5));
      keys.Set({});
    }
  };
  std::thread first([&] { trigger.Fire(kModControl, 32, rec.Fn()); });
  ASSERT_TRUE(polling.Wait(std::chrono::seconds(5)));
  std::vector<std::string> second;
  trigger.Fire(kModControl, 32, [&](const Event& e) { second.push_back(e); });
  EXPECT_EQ(second, (std::vector<std::string>{"push_dropped"}));
  EXPECT_TRUE(trigger.active.load());  // the drop changes nothing
  dropped.Fire();
  // The first thread writes the recorder, so it has to finish before the events are compared.
  first.join();
  EXPECT_EQ(rec.events, (std::vector<std::string>{"push_start", "push_stop"}));
  EXPECT_FALSE(trigger.active.load());
}

TEST(Deliver, NeverOnTheCallingThreadAndNothingWithoutCallback) {
  internal::LoopParams p;
  p.mode = "toggle";
  p.trigger = std::make_shared<PushTrigger>();
  internal::Deliver(p);  // no callback: nothing happens

  // Shared with the callback, which runs on another thread and could still need it if the wait
  // below times out and the test returns.
  auto got = std::make_shared<std::pair<Signal, std::thread::id>>();
  p.callback = [got](const Event& e) {
    EXPECT_EQ(e, "toggle");
    // Stored before the signal fires, so the id is in place once the wait succeeds.
    got->second = std::this_thread::get_id();
    got->first.Fire();
  };
  internal::Deliver(p);
  ASSERT_TRUE(got->first.Wait(std::chrono::seconds(5)));
  EXPECT_NE(got->second, std::this_thread::get_id());
}

}  // namespace
}  // namespace murmel::hotkey
