#include "base/process.h"

#include <thread>

namespace murmel {

namespace {

template <typename ReadFn>
std::string Drain(ReadFn read) {
  std::string text;
  char buf[8192];
  for (;;) {
    auto n = read(buf, sizeof buf);
    if (!n.ok() || *n == 0) break;
    text.append(buf, *n);
  }
  return text;
}

}  // namespace

Process::Output Process::ReadToEnd() {
  Output o;
  std::thread err_reader([&] {
    o.err = Drain([&](char* b, size_t n) { return ReadStderr(b, n); });
  });
  o.out = Drain([&](char* b, size_t n) { return ReadStdout(b, n); });
  err_reader.join();
  return o;
}

}  // namespace murmel
