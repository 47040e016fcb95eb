// Test helper: runs the key target (key_target.cpp) on the current compositor and collects the
// lines it prints.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/child.h"

namespace murmel::testing {

class KeyTarget {
 public:
  KeyTarget();
  ~KeyTarget();
  bool ok() const { return pid_ > 0; }
  // Waits until a printed line starts with prefix; its text, or empty after the timeout.
  std::string WaitFor(const std::string& prefix,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Every line printed so far.
  std::vector<std::string> Lines();

 private:
  int pid_ = -1;
  int out_ = -1;
  std::string buf_;
  void Pump(int timeout_ms);
};

}  // namespace murmel::testing
