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
  std::thread err_reader(
      [&] { o.err = Drain([&](char* b, size_t n) { return ReadStderr(b, n); }); });
  o.out = Drain([&](char* b, size_t n) { return ReadStdout(b, n); });
  err_reader.join();
  return o;
}

std::string WindowsCommandLine(const std::vector<std::string>& argv) {
  std::string line;
  for (size_t i = 0; i < argv.size(); i++) {
    const std::string& arg = argv[i];
    if (i > 0) line += ' ';
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
      line += arg;
      continue;
    }
    line += '"';
    size_t backslashes = 0;
    for (char c : arg) {
      if (c == '\\') {
        backslashes++;
        continue;
      }
      if (c == '"') {
        // Each backslash before a quote is doubled, and the quote itself escaped.
        line.append(backslashes * 2 + 1, '\\');
      } else {
        line.append(backslashes, '\\');
      }
      backslashes = 0;
      line += c;
    }
    // Backslashes before the closing quote are doubled so that it stays a closing quote.
    line.append(backslashes * 2, '\\');
    line += '"';
  }
  return line;
}

}  // namespace murmel
