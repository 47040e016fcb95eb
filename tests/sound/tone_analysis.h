// Frequency checks for generated and recorded tones.
#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace murmel::sound::testing {

// Goertzel power of frequency hz over samples [begin, end).
inline double PowerAt(const std::vector<int16_t>& s, size_t begin, size_t end, double hz,
                      int rate) {
  const double coeff = 2 * std::cos(2 * std::numbers::pi * hz / rate);
  double s1 = 0, s2 = 0;
  for (size_t i = begin; i < end && i < s.size(); i++) {
    double s0 = s[i] + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return s1 * s1 + s2 * s2 - coeff * s1 * s2;
}

// For each window of `window` samples: which of the frequencies dominates it (its index), or -1
// when the window is (nearly) silent or no frequency stands out.
inline std::vector<int> DominantPerWindow(const std::vector<int16_t>& s, size_t window,
                                          const std::vector<double>& freqs, int rate) {
  std::vector<int> out;
  for (size_t at = 0; at + window <= s.size(); at += window) {
    double energy = 0;
    for (size_t i = at; i < at + window; i++) energy += double(s[i]) * s[i];
    int best = -1;
    double best_p = 0, total = 0;
    for (size_t k = 0; k < freqs.size(); k++) {
      double p = PowerAt(s, at, at + window, freqs[k], rate);
      total += p;
      if (p > best_p) {
        best_p = p;
        best = static_cast<int>(k);
      }
    }
    // Silence (below about -50 dBFS RMS) or no clear winner.
    double rms = std::sqrt(energy / window);
    if (rms < 100 || best_p < 0.8 * total) best = -1;
    out.push_back(best);
  }
  return out;
}

}  // namespace murmel::sound::testing
