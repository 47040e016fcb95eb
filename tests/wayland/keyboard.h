// Test helper: a keyboard for the compositor's seat, as a desktop has one. sway without input
// devices has none; a virtual keyboard kept for the test's life plays the physical keyboard, so
// windows get the keyboard focus before murmel sends its keys.
#pragma once

#include <memory>

namespace murmel::testing {

class SeatKeyboard {
 public:
  SeatKeyboard();
  ~SeatKeyboard();
  bool ok() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace murmel::testing
