// Test helper: a program the test started (a server, a fake peer) that is killed by PID and
// reaped when the object goes away.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace murmel::testing {

class Child {
 public:
  Child() = default;
  // Starts argv with extra "NAME=value" entries added to our environment. stdout/stderr go to
  // log_file when given (appended), else to /dev/null. Fails the current test on error.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
        const std::string& log_file = "");
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  bool Running();
  // SIGTERM, then SIGKILL after grace_ms; reaps.
  void Stop(int grace_ms = 2000);

 private:
  pid_t pid_ = -1;
};

// Waits until a daemon the test started accepts connections on its Unix socket: true once it
// does, false when the daemon ends first or the time is up.
bool WaitListening(Child& daemon, const std::string& socket_path,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A fresh temporary folder, removed with its contents at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// This process's environment with the "NAME=value" entries of extra in place of (or added to)
// the variables of the same name.
std::vector<std::string> MergedEnvironment(const std::vector<std::string>& extra);

// Reads a whole file; empty when it cannot be read.
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);
// The value of an environment variable, or empty.
std::string Env(const char* name);

}  // namespace murmel::testing
