// One figure row for the summary table of `make bench`.
//
// Every benchmark, C++ or Node, reports the figures that matter as rows appended to the file
// named by MURMEL_BENCH_FIGURES, one JSON object a line (see report.mjs for the Node side and
// summary.mjs for the table). Without that variable Report does nothing, so a bench run by hand
// just prints its own output.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace murmel::bench {

// A goal on the figure's value or on its ratio to the baseline: value/ratio `op` limit.
struct Goal {
  enum class On { kValue, kRatio };
  On on = On::kValue;
  bool at_most = true;  // "<=" when true, ">=" otherwise
  double limit = 0;
};
inline Goal AtMost(double v) { return {Goal::On::kValue, true, v}; }
inline Goal AtLeast(double v) { return {Goal::On::kValue, false, v}; }
inline Goal RatioAtMost(double v) { return {Goal::On::kRatio, true, v}; }
inline Goal RatioAtLeast(double v) { return {Goal::On::kRatio, false, v}; }

// One row. The bench's name in the table is the program's own (scripts/bench passes it on as
// MURMEL_BENCH_NAME), so that a bench that runs but reports nothing is caught.
//
//   bench::Figure("capture stop", stop_ms, "ms").WithGoal(bench::AtMost(30))
//       .WithNote("median of 15").Report();
struct Figure {
  Figure(std::string name, double value, std::string unit)
      : name(std::move(name)), value(value), unit(std::move(unit)) {}
  // The baseline measured in the same run, in the value's unit, and what it is.
  Figure& WithBaseline(double v, std::string what) {
    baseline = v;
    baseline_name = std::move(what);
    return *this;
  }
  // value / baseline unless given (e.g. baseline / value for a speed expressed as a time).
  Figure& WithRatio(double r) {
    ratio = r;
    return *this;
  }
  Figure& WithGoal(Goal g) {
    goal = g;
    return *this;
  }
  // How it was taken: "median of 15", "best of 3", ...
  Figure& WithNote(std::string n) {
    note = std::move(n);
    return *this;
  }
  void Report() const;

  std::string name;  // what was measured, e.g. "download 200 MB"
  double value = 0;
  std::string unit;  // "ms", "s", "MB/s", "MiB", "%", "" ...
  std::optional<double> baseline;
  std::string baseline_name;
  std::optional<double> ratio;
  std::optional<Goal> goal;
  std::string note;
};

// Appends the row to $MURMEL_BENCH_FIGURES (no-op when unset). A row that cannot be written is
// reported on stderr; the bench goes on.
void Report(const Figure& f);

// True when MURMEL_BENCH_QUICK is set: a short smoke run with fewer repetitions.
bool Quick();

}  // namespace murmel::bench
