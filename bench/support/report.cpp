/*
 * Turns a benchmark figure into one JSON line at the end of a file chosen through the environment,
 * and reads the quick-run switch. Optional parts of a figure become keys only when present, so
 * whoever reads the rows must cope with their absence.
 */
#include "support/report.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

namespace murmel::bench {

// An empty value or "0" counts as off; any other text, even "false", turns it on.
bool Quick() {
  const char* q = std::getenv("MURMEL_BENCH_QUICK");
  return q && *q && std::strcmp(q, "0") != 0;
}

// The qualifier is needed: a plain Report here would find this member, not the free function.
void Figure::Report() const { bench::Report(*this); }

void Report(const Figure& f) {
  const char* path = std::getenv("MURMEL_BENCH_FIGURES");
  if (!path || !*path) return;
  const char* bench = std::getenv("MURMEL_BENCH_NAME");
  nlohmann::json row = {{"bench", bench && *bench ? bench : program_invocation_short_name},
                        {"figure", f.name},
                        {"value", f.value},
                        {"unit", f.unit}};
  if (f.baseline) {
    row["baseline"] = *f.baseline;
    row["baseline_name"] = f.baseline_name;
  }
  // An explicit ratio wins; otherwise 110 against a baseline of 100 gives 1.1, and a zero baseline
  // leaves the key out rather than dividing by it.
  if (f.ratio) {
    row["ratio"] = *f.ratio;
  } else if (f.baseline && *f.baseline != 0) {
    row["ratio"] = f.value / *f.baseline;
  }
  if (f.goal) {
    row["goal"] = {{"on", f.goal->on == Goal::On::kRatio ? "ratio" : "value"},
                   {"op", f.goal->at_most ? "<=" : ">="},
                   {"limit", f.goal->limit}};
  }
  if (!f.note.empty()) row["note"] = f.note;
  // One write of a whole line with O_APPEND: rows of benches that run side by side never mix.
  const std::string line = row.dump() + "\n";
  const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    std::fprintf(stderr, "bench figures: cannot append to %s: %s\n", path, std::strerror(errno));
  }
  if (fd >= 0) ::close(fd);
}

}  // namespace murmel::bench
