#include "sound/sound.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "sound/tone_analysis.h"

namespace murmel::sound {
namespace {

using testing::DominantPerWindow;

constexpr int kRate = 48000;

struct CueCase {
  const char* name;
  Cue cue;
};

class RenderTest : public ::testing::TestWithParam<CueCase> {};

TEST_P(RenderTest, TonesHaveTheirLengthsFrequenciesAndNoClicks) {
  const Cue& cue = GetParam().cue;
  std::vector<int16_t> s = Render(cue, kRate);
  const size_t n1 = cue.first.ms * kRate / 1000;
  const size_t n2 = cue.second.ms * kRate / 1000;
  ASSERT_EQ(s.size(), n1 + n2);

  // 10 ms windows inside each tone are dominated by that tone's frequency.
  const std::vector<double> freqs{double(cue.first.hz), double(cue.second.hz)};
  const size_t w = kRate / 100;
  std::vector<int16_t> first(s.begin(), s.begin() + n1), second(s.begin() + n1, s.end());
  for (int d : DominantPerWindow(first, w, freqs, kRate)) EXPECT_EQ(d, 0);
  for (int d : DominantPerWindow(second, w, freqs, kRate)) EXPECT_EQ(d, 1);

  // Fades: each tone starts and ends at (nearly) zero, so no step is larger than the steepest
  // slope of the sine itself.
  int peak = 0, max_step = 0;
  for (size_t i = 0; i < s.size(); i++) {
    peak = std::max(peak, std::abs(int(s[i])));
    if (i > 0) max_step = std::max(max_step, std::abs(int(s[i]) - int(s[i - 1])));
  }
  for (size_t edge : {size_t(0), n1 - 1, n1, s.size() - 1}) EXPECT_LE(std::abs(int(s[edge])), 200);
  const double slope = peak * 2 * std::numbers::pi * std::max(cue.first.hz, cue.second.hz) / kRate;
  EXPECT_LE(max_step, slope * 1.05 + 2);
  // Audible but well below full scale.
  EXPECT_GT(peak, 32767 / 5);
  EXPECT_LT(peak, 32767 / 2);
}

INSTANTIATE_TEST_SUITE_P(Cues, RenderTest,
                         ::testing::Values(CueCase{"Live", kLive}, CueCase{"Off", kOff}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace murmel::sound
