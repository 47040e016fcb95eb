// Portable rules of auto-paste: the INPUT records, the release order, refusal into our own
// window, partial sends and the paste lock, against a scripted backend.
#include "autopaste/autopaste.h"

#include <gtest/gtest.h>

#include <set>

#include "autopaste/autopaste_internal.h"

namespace murmel::autopaste {
namespace {

using internal::Backend;
using internal::KeyboardInput;
using internal::Press;
using internal::Release;

// The expected bytes follow the 64-bit INPUT layout: a 4-byte type, 4 bytes of padding that align
// the union to 8, then the key code at 8, scan code at 10, flags at 12, time at 16 and extra info
// at 24. The union is as large as its mouse member, so bytes 32 to 39 stay zero for a key.
TEST(Encode, WindowsInputRecordLayout) {
  auto down = internal::Encode(Press(17));
  std::array<uint8_t, 40> want{};
  want[0] = 1;   // INPUT_KEYBOARD
  want[8] = 17;  // wVk
  EXPECT_EQ(down, want);

  auto up = internal::Encode(Release(0x1234));
  want = {};
  want[0] = 1;
  want[8] = 0x34;  // little-endian
  want[9] = 0x12;
  want[12] = 2;  // KEYEVENTF_KEYUP
  EXPECT_EQ(up, want);

  // Distinct byte values expose a wrong offset or byte order: scan 0x0102 must be stored as 02 at
  // byte 10 and 01 at byte 11.
  KeyboardInput all{.type_id = 1,
                    .virtual_key = 86,
                    .scan = 0x0102,
                    .flags = 2,
                    .time = 0x03040506,
                    .extra_info = 0x0708090A0B0C0D0EULL};
  auto b = internal::Encode(all);
  EXPECT_EQ(b[10], 0x02);
  EXPECT_EQ(b[11], 0x01);
  EXPECT_EQ(b[16], 0x06);
  EXPECT_EQ(b[19], 0x03);
  EXPECT_EQ(b[24], 0x0E);
  EXPECT_EQ(b[31], 0x07);
  for (size_t i : {4, 5, 6, 7, 20, 21, 22, 23, 32, 33, 34, 35, 36, 37, 38, 39}) {
    EXPECT_EQ(b[i], 0) << "padding byte " << i;
  }
}

// In virtual-key codes 17 is Ctrl and 86 is V; V goes up first, so Ctrl is down for the whole V
// press.
const std::vector<KeyboardInput> kPaste = {Press(17), Press(86), Release(86), Release(17)};

std::vector<KeyboardInput> With(std::vector<KeyboardInput> head) {
  head.insert(head.end(), kPaste.begin(), kPaste.end());
  return head;
}

TEST(PasteRecords, ReleasesHeldModifiersInOrderThenPastes) {
  struct Case {
    std::set<uint16_t> held;
    std::vector<KeyboardInput> want;
  };
  const Case cases[] = {
      {{}, kPaste},
      {{16, 17}, With({Release(17), Release(16)})},
      {{92, 16, 18, 91, 17},
       With({Release(17), Release(18), Release(16), Release(91), Release(92)})},
      {{86, 32}, kPaste},  // only the modifiers are released
  };
  for (const auto& c : cases) {
    std::vector<uint16_t> asked;
    auto got = internal::PasteRecords([&](uint16_t vk) {
      asked.push_back(vk);
      return c.held.count(vk) > 0;
    });
    EXPECT_EQ(got, c.want);
    // The query order fixes the release order, and each of the five modifiers is asked about once
    // even when none is held.
    EXPECT_EQ(asked, (std::vector<uint16_t>{17, 18, 16, 91, 92}));
  }
}

TEST(StuckKeyReleases, FreesWhatAPartialBatchLeftDown) {
  // The batch is 17 up, 16 up, 17 down, 86 down, 86 up, 17 up, and the second argument counts the
  // records taken. After 4 both keys are down and are freed in reverse order of pressing; after 5
  // just Ctrl is.
  auto records = With({Release(17), Release(16)});
  EXPECT_TRUE(internal::StuckKeyReleases(records, 2).empty());
  EXPECT_EQ(internal::StuckKeyReleases(records, 3), std::vector<KeyboardInput>{Release(17)});
  EXPECT_EQ(internal::StuckKeyReleases(records, 4),
            (std::vector<KeyboardInput>{Release(86), Release(17)}));
  EXPECT_EQ(internal::StuckKeyReleases(records, 5), std::vector<KeyboardInput>{Release(17)});
  EXPECT_TRUE(internal::StuckKeyReleases(records, 6).empty());
}

class ScriptedBackend : public Backend {
 public:
  std::optional<int64_t> foreground;
  std::set<uint16_t> held;
  std::optional<size_t> accept;  // how many records of the first batch the system takes
  std::vector<std::vector<KeyboardInput>> batches;

  std::optional<int64_t> ForegroundProcess() override { return foreground; }
  int64_t CurrentProcess() override { return 4242; }
  bool KeyHeld(uint16_t vk) override { return held.count(vk) > 0; }
  Sent SendInput(const std::vector<KeyboardInput>& records) override {
    batches.push_back(records);
    // The batch was stored above, so a size of 1 means the first one. A later batch is taken
    // whole, which lets the cleanup after a partial send succeed.
    if (accept && batches.size() == 1) return {*accept, Error::New("Access is denied.")};
    return {records.size(), Error()};
  }
  std::string_view SenderName() const override { return "SendInput"; }
};

TEST(SendWith, RefusesOurOwnWindowWithoutTyping) {
  ScriptedBackend b;
  b.foreground = 4242;
  // With Ctrl held there would be something to release, so the empty batch list proves that the
  // refusal comes before the releases too.
  b.held = {17};
  Error err = internal::SendWith(b);
  EXPECT_TRUE(Is(err, ErrForegroundSelf()));
  EXPECT_EQ(err.message(), "foreground window belongs to murmel");
  EXPECT_TRUE(b.batches.empty());
}

TEST(SendWith, OtherOrNoForegroundWindowGetsOneBatch) {
  // An unknown foreground process counts as another program, so the paste still goes out.
  for (std::optional<int64_t> fg : {std::optional<int64_t>(7), std::optional<int64_t>()}) {
    ScriptedBackend b;
    b.foreground = fg;
    b.held = {17, 16};
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(internal::SendWith(b).ok());
    EXPECT_GE(std::chrono::steady_clock::now() - start, internal::kSettleDelay);
    ASSERT_EQ(b.batches.size(), 1u);
    EXPECT_EQ(b.batches[0], With({Release(17), Release(16)}));
  }
}

TEST(SendWith, PartialSendReportsCountsAndReleasesStuckKeys) {
  ScriptedBackend b;
  b.held = {18};
  b.accept = 3;  // Alt up, Ctrl down, V down: Ctrl and V would stay pressed
  Error err = internal::SendWith(b);
  // The total of 5 is one modifier release plus the four paste records.
  EXPECT_EQ(err.message(), "SendInput sent 3 of 5 events: Access is denied.");
  ASSERT_EQ(b.batches.size(), 2u);
  EXPECT_EQ(b.batches[1], (std::vector<KeyboardInput>{Release(86), Release(17)}));
}

}  // namespace
}  // namespace murmel::autopaste
