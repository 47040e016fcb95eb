// Finding the installed WebView2 runtime: the registry layouts the runtime's installers leave
// (per machine in either registry view, per user, uninstalled leftovers), as data on every
// platform and, on Windows, in the real registry.
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "host/webview2_runtime.h"

#ifdef _WIN32
#include <windows.h>
#include <shlobj.h>

#include "base/win32.h"
#endif

namespace murmel::host::webview2 {
namespace {

// A registry as a map from "<hive>|<view>|<key>|<value>" to data.
struct FakeRegistry {
  std::map<std::string, std::string> values;
  static std::string Slot(const RegistrySource& s, std::string_view v) {
    return std::string(s.hive == Hive::kLocalMachine ? "HKLM" : "HKCU") +
           (s.wow64_32 ? "|32|" : "|64|") + s.key + "|" + std::string(v);
  }
  void Put(Hive h, bool wow32, const std::string& pv, const std::string& location) {
    RegistrySource s{
        h, std::string("Software\\Microsoft\\EdgeUpdate\\Clients\\") + kRuntimeClientId, wow32};
    values[Slot(s, "pv")] = pv;
    values[Slot(s, "location")] = location;
  }
  RegistryRead Reader() const {
    return [this](const RegistrySource& s, std::string_view v) -> std::optional<std::string> {
      auto it = values.find(Slot(s, v));
      if (it == values.end()) return std::nullopt;
      return it->second;
    };
  }
};

TEST(WebView2Runtime, VersionRules) {
  for (const char* ok : {"120.0.2210.144", "1.2.3.4"}) EXPECT_TRUE(IsInstalledVersion(ok)) << ok;
  for (const char* bad :
       {"", "0.0.0.0", "120.0.2210", "120..2210.1", "120.0.2210.144.", "v120.0.0.1"})
    EXPECT_FALSE(IsInstalledVersion(bad)) << bad;
}

TEST(WebView2Runtime, RegistryLayouts) {
  const std::string machine = "C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application";
  const std::string user = "C:\\Users\\a\\AppData\\Local\\Microsoft\\EdgeWebView\\Application";
  std::set<std::string> files = {
      machine + "\\120.0.2210.144\\EBWebView\\x64\\EmbeddedBrowserWebView.dll",
      user + "\\121.0.2277.83\\EBWebView\\x64\\EmbeddedBrowserWebView.dll"};
  auto exists = [&](const std::string& p) { return files.count(p) > 0; };

  FakeRegistry none;
  EXPECT_FALSE(FindRuntime(none.Reader(), exists).has_value());

  FakeRegistry per_machine;
  per_machine.Put(Hive::kLocalMachine, true, "120.0.2210.144", machine + "\\");
  auto r = FindRuntime(per_machine.Reader(), exists);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->version, "120.0.2210.144");
  EXPECT_EQ(r->client_dll,
            machine + "\\120.0.2210.144\\EBWebView\\x64\\EmbeddedBrowserWebView.dll");

  // An uninstalled machine runtime leaves "0.0.0.0": the per-user one is used.
  FakeRegistry both;
  both.Put(Hive::kLocalMachine, true, "0.0.0.0", machine);
  both.Put(Hive::kCurrentUser, false, "121.0.2277.83", user);
  r = FindRuntime(both.Reader(), exists);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->folder, user + "\\121.0.2277.83");

  // A registration whose files are gone is skipped.
  FakeRegistry stale;
  stale.Put(Hive::kLocalMachine, false, "119.0.1.1", machine);
  EXPECT_FALSE(FindRuntime(stale.Reader(), exists).has_value());
}

#ifdef _WIN32
// The same through the real registry (wine's): a per-user registration made by the test, with
// the client DLL in a temporary folder.
TEST(WebView2Runtime, InstalledRuntimeFromTheRegistry) {
  const std::wstring key =
      win::Widen(std::string("Software\\Microsoft\\EdgeUpdate\\Clients\\") + kRuntimeClientId);
  wchar_t tmp[MAX_PATH];
  ::GetTempPathW(MAX_PATH, tmp);
  std::wstring base = std::wstring(tmp) + L"murmel-wv2-" + std::to_wstring(::GetCurrentProcessId());
  std::wstring dll_dir = base + L"\\99.0.1.2\\EBWebView\\x64";
  ::SHCreateDirectoryExW(nullptr, dll_dir.c_str(), nullptr);
  std::wstring dll = dll_dir + L"\\EmbeddedBrowserWebView.dll";
  HANDLE f = ::CreateFileW(dll.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  ::CloseHandle(f);

  // Whatever the prefix holds per machine stays; this test owns the per-user key.
  bool machine_has_one = false;
  {
    DWORD size = 0;
    machine_has_one = ::RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"pv",
                                     RRF_RT_REG_SZ | RRF_SUBKEY_WOW6432KEY, nullptr, nullptr,
                                     &size) == ERROR_SUCCESS;
  }
  auto set = [&](const wchar_t* name, const std::wstring& v) {
    ASSERT_EQ(::RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), name, REG_SZ, v.c_str(),
                                static_cast<DWORD>((v.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
  };
  set(L"pv", L"99.0.1.2");
  set(L"location", base);
  auto r = FindInstalledRuntime();
  if (!machine_has_one) {
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->version, "99.0.1.2");
    EXPECT_EQ(win::Widen(r->client_dll), dll);
  }
  set(L"pv", L"0.0.0.0");
  if (!machine_has_one) {
    EXPECT_FALSE(FindInstalledRuntime().has_value()) << "an uninstalled runtime";
  }
  ::RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str());
  ::DeleteFileW(dll.c_str());
}
#endif

}  // namespace
}  // namespace murmel::host::webview2
