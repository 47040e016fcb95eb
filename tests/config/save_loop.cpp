// Saves record A and record B in turn, forever (until killed); with the argument "b" it starts
// with B. Uses the data folder of its environment.
#include <cstdio>
#include <string>

#include "config/config.h"
#include "records.h"

int main(int argc, char** argv) {
  using namespace murmel::config;
  const Config a = testrecords::A(), b = testrecords::B();
  const bool b_first = argc > 1 && std::string(argv[1]) == "b";
  for (;;) {
    for (const Config* c : {b_first ? &b : &a, b_first ? &a : &b}) {
      if (murmel::Error err = Save(*c)) {
        std::fprintf(stderr, "save: %s\n", err.message().c_str());
        return 1;
      }
    }
  }
}
