// wayland-seat-keyboard: keeps a keyboard on the current compositor's seat (see keyboard.h) until
// its standard input ends. Prints "ready" once the keyboard exists.
#include <unistd.h>

#include <cstdio>

#include "wayland/keyboard.h"

int main() {
  murmel::testing::SeatKeyboard keyboard;
  if (!keyboard.ok()) {
    std::fprintf(stderr, "no virtual keyboard on this compositor\n");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  char buf[64];
  while (read(0, buf, sizeof buf) > 0) {
  }
  return 0;
}
