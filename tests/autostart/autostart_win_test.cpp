// The Run value in the registry (run under wine, whose registry behaves as Windows' does).
#include <windows.h>

#include <gtest/gtest.h>

#include "autostart/autostart.h"
#include "base/win32.h"

namespace murmel::autostart {
namespace {

// A value name of this test run, so that the product's own "murmel" value is left alone.
std::string TestName() { return "murmel-test-" + std::to_string(::GetCurrentProcessId()); }

std::wstring RawValue(const std::string& name, DWORD* type) {
  wchar_t buf[1024];
  DWORD size = sizeof buf;
  if (::RegGetValueW(HKEY_CURRENT_USER, win::Widen(kRunKey).c_str(), win::Widen(name).c_str(),
                     RRF_RT_ANY, type, buf, &size) != ERROR_SUCCESS)
    return L"<absent>";
  return std::wstring(buf);
}

void SetRaw(const std::string& name, const std::string& data) {
  std::wstring v = win::Widen(data);
  ASSERT_EQ(
      ::RegSetKeyValueW(HKEY_CURRENT_USER, win::Widen(kRunKey).c_str(), win::Widen(name).c_str(),
                        REG_SZ, v.c_str(), static_cast<DWORD>((v.size() + 1) * sizeof(wchar_t))),
      ERROR_SUCCESS);
}

TEST(AutostartWindows, EnableWritesTheQuotedPathAndDisableRemovesIt) {
  const std::string name = TestName();
  const std::string exe = "C:\\Program Files\\murmel\\murmel.exe";
  ASSERT_TRUE(SetValue(name, true, exe).ok());
  DWORD type = 0;
  EXPECT_EQ(RawValue(name, &type), L"\"C:\\Program Files\\murmel\\murmel.exe\"");
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(StatusFor(name, exe), (State{true, false}));

  EXPECT_EQ(SetValue(name, true, "").message(), "executable path is empty");
  ASSERT_TRUE(SetValue(name, false, exe).ok());
  EXPECT_EQ(RawValue(name, &type), L"<absent>");
  EXPECT_EQ(StatusFor(name, exe), (State{false, false}));
  EXPECT_TRUE(SetValue(name, false, exe).ok()) << "removing a missing value is no failure";
}

TEST(AutostartWindows, StoredFormsThatStillNameTheProgram) {
  const std::string name = TestName();
  const std::string exe = "C:\\Program Files\\murmel\\murmel.exe";
  struct Case {
    const char* data;
    State want;
  } cases[] = {
      {"C:\\Program Files\\murmel\\murmel.exe", {true, false}},
      {"  \"c:\\program files\\MURMEL\\murmel.EXE\"  ", {true, false}},
      {"\"C:\\Program Files\\\\murmel\\.\\murmel.exe\"", {true, false}},
      {"\"C:/Program Files/murmel/murmel.exe\"", {true, false}},
      {"\"D:\\old copy\\murmel.exe\"", {false, true}},
  };
  for (const auto& c : cases) {
    SetRaw(name, c.data);
    EXPECT_EQ(StatusFor(name, exe), c.want) << c.data;
  }
  // Enabling again replaces a stale entry with the running path.
  ASSERT_TRUE(SetValue(name, true, exe).ok());
  EXPECT_EQ(StatusFor(name, exe), (State{true, false}));
  ASSERT_TRUE(SetValue(name, false, exe).ok());
}

TEST(AutostartWindows, StatusOfTheRunningProgram) {
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe.ok()) << exe.error().message();
  EXPECT_NE(exe->find("autostart_win_test.exe"), std::string::npos) << *exe;
  // The product's own entry is whatever this wine prefix holds; it never names the test program.
  EXPECT_FALSE(Status().Enabled);
}

}  // namespace
}  // namespace murmel::autostart
