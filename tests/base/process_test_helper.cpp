// Helper for process_test: plays a parent that starts a kill_with_parent child and is then
// killed by the test. Prints the child's PID and sleeps until killed.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "base/process.h"

int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "grandchild") != 0) {
    std::fprintf(stderr, "usage: %s grandchild\n", argv[0]);
    return 2;
  }
  murmel::Process::Options opts;
  opts.argv = {"sleep", "30"};
  opts.kill_with_parent = true;
  auto p = murmel::Process::Start(opts);
  if (!p.ok()) {
    std::fprintf(stderr, "%s\n", p.error().message().c_str());
    return 1;
  }
  std::printf("%d\n", (*p)->Pid());
  std::fflush(stdout);
  for (;;) pause();
}
