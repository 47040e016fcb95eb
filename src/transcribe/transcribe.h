// Turns one captured clip into a status and cleaned text: the silence tests first, then the
// resident whisper server, else `whisper-cli` once for the clip; bracketed annotations are
// stripped and a short token repeated over a quiet clip counts as silence.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "audio/audio.h"
#include "base/context.h"
#include "base/result.h"
#include "config/config.h"

namespace murmel::transcribe {

inline constexpr const char* kTranscribed = "transcribed";  // Text is never empty
inline constexpr const char* kNoSpeech = "no_speech";       // Text is empty

struct Outcome {
  std::string Status;
  std::string Text;
  std::chrono::nanoseconds Duration{0};  // the clip's
};

// A resident transcription server (whisperd::Manager implements it).
class ServerRunner {
 public:
  virtual ~ServerRunner() = default;
  virtual Result<std::string> TranscribeWAV(const Context& ctx, const config::Config& cfg,
                                            std::string_view wav) = 0;
};

// The Server slot: empty until the application fills it once at start-up. The runner must
// outlive every transcription that may use it; SetServer(nullptr) empties the slot.
void SetServer(ServerRunner* server);
ServerRunner* Server();

struct Options {
  // The whisper-cli time-out is the larger of this and 4 × the clip's duration.
  std::chrono::nanoseconds min_cli_timeout = std::chrono::seconds(120);
};

// Loads the settings, decides whether the clip holds speech and transcribes it. `peak` is the
// clip's peak level (dBFS); without it the level tests are skipped. Cancelling ctx kills a
// running whisper-cli and returns ctx's error.
Result<Outcome> FromRecordingContext(const Context& ctx, const audio::Clip& clip,
                                     std::optional<double> peak, const Options& opts = {});

// ---- Rules, exposed for tests ----

// Replaces each [...] and (...) (line breaks included) with a space, then collapses white space.
// An unclosed bracket stays.
std::string Clean(std::string_view text);
// True for one short token repeated (at least 3 times, at most 12 characters) or a lone "you":
// what the engine tends to print on silence.
bool RepeatedSilenceToken(std::string_view text);
// max(min, 4 × clip).
std::chrono::nanoseconds CLITimeout(std::chrono::nanoseconds clip,
                                    std::chrono::nanoseconds min = std::chrono::seconds(120));

}  // namespace murmel::transcribe
