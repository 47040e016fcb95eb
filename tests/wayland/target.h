// Test helpers: a peer program whose printed lines the test reads (and to which it can write
// commands), and the key target (key_target.cpp) run on the current compositor.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace murmel::testing {

class Peer {
 public:
  // Starts argv with extra "NAME=value" entries in its environment; standard error goes to ours.
  explicit Peer(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  bool ok() const { return pid_ > 0; }
  // Waits until a printed line starts with prefix; that line, or empty after the timeout.
  std::string WaitFor(const std::string& prefix,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Every line printed so far.
  std::vector<std::string> Lines();
  // Writes one line to its standard input.
  void Send(const std::string& line);

 private:
  int pid_ = -1;
  int out_ = -1;
  int in_ = -1;
  std::string buf_;
  void Pump(int timeout_ms);
};

// A Wayland window with a focused text entry (see key_target.cpp).
class KeyTarget : public Peer {
 public:
  KeyTarget();
};

}  // namespace murmel::testing
