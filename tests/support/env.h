// Test helper: sets (or removes) one environment variable for a scope and puts the old value
// back at its end, also when the test leaves early through an exception or a failed assertion.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace murmel::testing {

class ScopedEnv {
 public:
  // Only remembers the current value.
  explicit ScopedEnv(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
  }
  // Remembers the current value and sets a new one.
  ScopedEnv(const char* name, const std::string& value) : ScopedEnv(name) { Set(value); }
  // Remembers the current value and removes the variable.
  ScopedEnv(const char* name, std::nullopt_t) : ScopedEnv(name) { Unset(); }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void Set(const std::string& v) { ::setenv(name_.c_str(), v.c_str(), 1); }
  void Unset() { ::unsetenv(name_.c_str()); }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace murmel::testing
