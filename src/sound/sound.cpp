/*
 * Synthesizes the two tones of a cue as PCM samples and runs cue playback on background threads.
 * Live and Off pass a constant cue to PlayDetached, which calls Play on a detached thread and
 * discards its error. The atomic counter is the one thing those threads share with PlayingCues.
 */
#include "sound/sound.h"

#include <atomic>
#include <cmath>
#include <numbers>
#include <thread>

namespace murmel::sound {
namespace {

constexpr double kAmplitude = 0.3 * 32767;
constexpr double kFadeSeconds = 0.005;

void AppendTone(std::vector<int16_t>& out, const Tone& t, int rate) {
  // Widened to 64 bits before the multiplication; 70 ms at 48000 Hz gives 3360 samples.
  const size_t n = static_cast<size_t>(static_cast<int64_t>(t.ms) * rate / 1000);
  // Capped at half the tone so the two ramps cannot overlap. At 48000 Hz a ramp is 240 samples;
  // with a fade of 0 neither ramp branch runs, so nothing divides by zero.
  const size_t fade = std::min(n / 2, static_cast<size_t>(kFadeSeconds * rate));
  const double step = 2 * std::numbers::pi * t.hz / rate;
  for (size_t i = 0; i < n; i++) {
    double gain = 1;
    // Raised-cosine ramps at both edges.
    if (i < fade) {
      gain = 0.5 - 0.5 * std::cos(std::numbers::pi * static_cast<double>(i) / fade);
    } else if (i >= n - fade) {
      gain = 0.5 - 0.5 * std::cos(std::numbers::pi * static_cast<double>(n - 1 - i) / fade);
    }
    out.push_back(static_cast<int16_t>(std::lround(kAmplitude * gain * std::sin(step * i))));
  }
}

std::atomic<int> playing{0};

void PlayDetached(Cue cue) {
  // Counted before the thread exists, so PlayingCues includes the cue as soon as Live or Off
  // returns.
  playing.fetch_add(1, std::memory_order_relaxed);
  std::thread([cue] {
    (void)Play(cue);
    // Pairs with the acquire load in PlayingCues.
    playing.fetch_sub(1, std::memory_order_release);
  }).detach();
}

}  // namespace

std::vector<int16_t> Render(const Cue& cue, int rate) {
  std::vector<int16_t> out;
  out.reserve(static_cast<size_t>(cue.first.ms + cue.second.ms) * rate / 1000);
  AppendTone(out, cue.first, rate);
  AppendTone(out, cue.second, rate);
  return out;
}

int PlayingCues() { return playing.load(std::memory_order_acquire); }

void Live() { PlayDetached(kLive); }
void Off() { PlayDetached(kOff); }

}  // namespace murmel::sound
