// Sound cues: two short tones when a recording starts (rising) and two when it stops (falling).
//
// Live() and Off() return at once: each starts a thread of its own that plays the cue and drops
// any failure. With no sound server the cue is silent; nothing stalls and nothing is reported.
#pragma once

#include <cstdint>
#include <vector>

#include "base/error.h"

namespace murmel::sound {

struct Tone {
  int hz;
  int ms;
};

// Two tones played one after the other.
struct Cue {
  Tone first;
  Tone second;
};

inline constexpr Cue kLive{{660, 70}, {880, 90}};  // recording started
inline constexpr Cue kOff{{520, 60}, {392, 80}};   // recording stopped or cancelled

// Play the start / stop cue on a new thread; never block, never report.
void Live();
void Off();

// The number of cue threads still running. A caller that has seen it reach 0 also sees
// everything those threads did (tests wait for it before changing the environment).
int PlayingCues();

// The cue as mono signed 16-bit samples at `rate` samples per second: each tone a sine of its
// frequency and exact length, faded in and out over a few milliseconds so that no click is heard
// at its edges.
std::vector<int16_t> Render(const Cue& cue, int rate);

// The sample rate Play uses.
inline constexpr int kSampleRate = 48000;

// Plays the cue on the calling thread and returns once it has been played. Fails when no sound
// server answers within a short time (no server is started on demand) or the stream breaks.
// Live and Off call this on their own threads.
Error Play(const Cue& cue);

}  // namespace murmel::sound
