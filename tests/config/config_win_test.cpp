// The settings file on Windows paths (run under wine): the data folder under %LOCALAPPDATA%, a
// save that replaces the file in one step, and a saver killed at random moments never leaving a
// torn or empty file.
#include <windows.h>

#include <filesystem>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "base/win32.h"
#include "config/config.h"
#include "records.h"
#include "support/child.h"
#include "support/env.h"
#include "support/win/wine_path.h"

namespace murmel::config {
namespace {

namespace fs = std::filesystem;

class ConfigWindows : public ::testing::Test {
 protected:
  std::vector<std::string> TempFiles() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(tmp_.path() + "\\murmel", ec)) {
      std::string n = e.path().filename().string();
      if (n.rfind("config-", 0) == 0 && n.size() > 4 && n.substr(n.size() - 4) == ".tmp")
        out.push_back(n);
    }
    return out;
  }

  testing::TempDir tmp_;
  testing::ScopedEnv local_app_data_{"LOCALAPPDATA", tmp_.path()};
};

TEST_F(ConfigWindows, DataFolderUnderLocalAppData) {
  auto dir = Dir();
  ASSERT_TRUE(dir.ok()) << dir.error().message();
  EXPECT_EQ(*dir, tmp_.path() + "\\murmel");
  EXPECT_EQ(*Path(), tmp_.path() + "\\murmel\\config.json");
  local_app_data_.Unset();
  auto none = Dir();
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.error().message().find("LOCALAPPDATA"), std::string::npos)
      << none.error().message();
}

TEST_F(ConfigWindows, SaveReplacesTheFileAndLoadReadsItBack) {
  ASSERT_FALSE(Save(testrecords::A()));
  auto a = Load();
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_TRUE(*a == testrecords::A());
  ASSERT_FALSE(Save(testrecords::B()));
  auto b = Load();
  ASSERT_TRUE(b.ok());
  EXPECT_TRUE(*b == testrecords::B());
  EXPECT_TRUE(TempFiles().empty());
  // A reader that holds the file without sharing it (as virus scanners do for a moment) delays
  // the save instead of failing it.
  HANDLE reader = ::CreateFileW(win::Widen(*Path()).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  std::thread release([reader] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::CloseHandle(reader);
  });
  Error err = Save(testrecords::A());
  release.join();
  EXPECT_FALSE(err) << err.message();
  auto again = Load();
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(*again == testrecords::A());
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(ConfigWindows, KilledSaverLeavesOneWholeRecord) {
  auto enc_a = Encode(testrecords::A()), enc_b = Encode(testrecords::B());
  ASSERT_TRUE(enc_a.ok() && enc_b.ok());
  ASSERT_FALSE(Save(testrecords::A()));
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> delay_ms(20, 120);
  constexpr int kRounds = 12;
  for (int round = 0; round < kRounds; round++) {
    testing::Child child({testing::WinePath(testing::BuildPathFromEnv("MURMEL_CONFIG_SAVE_LOOP")),
                          round % 2 ? "b" : "a"},
                         {"LOCALAPPDATA=" + tmp_.path()});
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(rng)));
    child.Stop(0);
    std::string text = testing::ReadFile(*Path());
    ASSERT_TRUE(text == *enc_a || text == *enc_b)
        << "round " << round << ": " << text.size() << " bytes";
    auto c = Load();
    ASSERT_TRUE(c.ok()) << c.error().message();
  }
}

}  // namespace
}  // namespace murmel::config
