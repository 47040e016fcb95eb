// The TextScaleFactor value (run under wine, in its registry). The test saves and restores the
// value it changes.
#include <windows.h>

#include <gtest/gtest.h>

#include "base/win32.h"
#include "winui/winui.h"

namespace murmel::winui {
namespace {

class TextScale : public ::testing::Test {
 protected:
  void SetUp() override {
    DWORD size = sizeof saved_;
    // had_ becomes true only when a DWORD was read. With no such value it stays false, so TearDown
    // deletes what the test wrote instead of storing the 0 in saved_.
    had_ = ::RegGetValueW(HKEY_CURRENT_USER, Key().c_str(), Value().c_str(), RRF_RT_REG_DWORD,
                          nullptr, &saved_, &size) == ERROR_SUCCESS;
  }
  void TearDown() override {
    if (had_) {
      Set(saved_);
    } else {
      ::RegDeleteKeyValueW(HKEY_CURRENT_USER, Key().c_str(), Value().c_str());
    }
  }
  static std::wstring Key() { return win::Widen(kAccessibilityKey); }
  static std::wstring Value() { return win::Widen(kTextScaleValue); }
  // ASSERT_EQ needs a function returning void, and its failure leaves only Set, not the caller.
  static void Set(DWORD v) {
    ASSERT_EQ(::RegSetKeyValueW(HKEY_CURRENT_USER, Key().c_str(), Value().c_str(), REG_DWORD, &v,
                                sizeof v),
              ERROR_SUCCESS);
  }

  DWORD saved_ = 0;
  bool had_ = false;
};

TEST_F(TextScale, PercentFromTheRegistry) {
  struct Case {
    DWORD percent;
    // 125 / 100 gives 1.25. 90 and 500 fall outside 100 to 400 and give 1.0, so 500 is not clamped
    // to 4.0.
    double want;
  } cases[] = {{125, 1.25}, {100, 1.0}, {225, 2.25}, {400, 4.0}, {90, 1.0}, {500, 1.0}};
  for (const auto& c : cases) {
    Set(c.percent);
    EXPECT_DOUBLE_EQ(TextScaleFactor(), c.want) << c.percent;
  }
  ::RegDeleteKeyValueW(HKEY_CURRENT_USER, Key().c_str(), Value().c_str());
  EXPECT_DOUBLE_EQ(TextScaleFactor(), 1.0) << "a missing value";
  // The size counts the terminating null: (3 + 1) * 2 = 8 bytes. The digits are not parsed, or the
  // result would be 1.25.
  std::wstring text = L"125";
  ::RegSetKeyValueW(HKEY_CURRENT_USER, Key().c_str(), Value().c_str(), REG_SZ, text.c_str(),
                    static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
  EXPECT_DOUBLE_EQ(TextScaleFactor(), 1.0) << "a value of another type";
}

}  // namespace
}  // namespace murmel::winui
