// Timing helpers shared by the C++ benches: a duration in milliseconds and the median of a
// sample (the mean of the two middle values for an even count; 0 for none).
#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

namespace murmel::bench {

using Clock = std::chrono::steady_clock;

inline double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace murmel::bench
