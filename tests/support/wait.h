// Test helper: waits for a condition instead of a fixed time.
#pragma once

#include <chrono>
#include <thread>

namespace murmel::testing {

// Asks `done` every `every` until it is true (true) or `timeout` has passed since the call
// (false); `done` is always asked once more after the time is up, so a condition met during the
// last pause still counts.
template <typename Pred>
bool WaitUntil(Pred done, std::chrono::milliseconds timeout = std::chrono::seconds(10),
               std::chrono::milliseconds every = std::chrono::milliseconds(10)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace murmel::testing
