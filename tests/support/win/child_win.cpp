// Windows side of the test helpers in support/child.h (the Windows suites run under wine).
#include <windows.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/process.h"
#include "base/win32.h"
#include "support/child.h"

namespace murmel::testing {

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::string& log_file) {
  // Started through murmel::Process's own rules would hide its faults from its own tests: a
  // plain CreateProcessW here.
  std::wstring cmd = win::Widen(WindowsCommandLine(argv));
  for (const auto& kv : env) {
    size_t eq = kv.find('=');
    ::SetEnvironmentVariableW(win::Widen(kv.substr(0, eq)).c_str(),
                              win::Widen(kv.substr(eq + 1)).c_str());
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE out =
      ::CreateFileW(log_file.empty() ? L"NUL" : win::Widen(log_file).c_str(), FILE_APPEND_DATA,
                    FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_ALWAYS, 0, nullptr);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = out;
  si.hStdError = out;
  PROCESS_INFORMATION pi{};
  // No console: for a console child wine starts a console host that takes every inheritable
  // handle of ours, the test's own output among them, and outlives the killed child, so CTest
  // would wait for the end of that output until its time-out.
  if (!::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, DETACHED_PROCESS, nullptr,
                        nullptr, &si, &pi)) {
    ADD_FAILURE() << "start " << argv[0] << ": " << win::SystemMessage(::GetLastError());
  } else {
    pid_ = static_cast<pid_t>(pi.dwProcessId);
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
  }
  if (out != INVALID_HANDLE_VALUE) ::CloseHandle(out);
}

Child::Child(Child&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    Stop();
    pid_ = o.pid_;
    o.pid_ = -1;
  }
  return *this;
}

Child::~Child() { Stop(); }

bool Child::Running() {
  if (pid_ <= 0) return false;
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid_));
  if (!h) {
    pid_ = -1;
    return false;
  }
  bool running = ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  ::CloseHandle(h);
  if (!running) pid_ = -1;
  return running;
}

void Child::Stop(int grace_ms) {
  (void)grace_ms;  // Windows has no polite stop for a console program without a console
  if (pid_ <= 0) return;
  HANDLE h = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid_));
  if (h) {
    ::TerminateProcess(h, 1);
    ::WaitForSingleObject(h, 5000);
    ::CloseHandle(h);
  }
  pid_ = -1;
}

TempDir::TempDir() {
  std::random_device rd;
  auto base = std::filesystem::temp_directory_path();
  for (int i = 0; i < 100; i++) {
    auto p = base / ("murmel-test-" + std::to_string(rd()));
    std::error_code ec;
    if (std::filesystem::create_directory(p, ec)) {
      path_ = p.string();
      return;
    }
  }
  ADD_FAILURE() << "cannot create a temporary folder in " << base.string();
}

TempDir::~TempDir() {
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(std::filesystem::u8path(path), std::ios::binary | std::ios::trunc);
  out << data;
}

std::string Env(const char* name) { return win::GetEnv(win::Widen(name).c_str()); }

std::vector<std::string> MergedEnvironment(const std::vector<std::string>& extra) {
  auto name_of = [](const std::string& kv) {
    // Variables such as "=C:" (the current folder per drive) start with "=".
    size_t eq = kv.find('=', 1);
    std::string n = kv.substr(0, eq);
    for (char& c : n) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return n;
  };
  std::vector<std::string> out;
  wchar_t* block = ::GetEnvironmentStringsW();
  for (const wchar_t* p = block; p && *p; p += wcslen(p) + 1) {
    std::string kv = win::Narrow(p);
    bool replaced = false;
    for (const auto& e : extra) replaced = replaced || name_of(e) == name_of(kv);
    if (!replaced) out.push_back(std::move(kv));
  }
  if (block) ::FreeEnvironmentStringsW(block);
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

}  // namespace murmel::testing
