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
// The same with the settings the dictation was started with (nothing is loaded).
Result<Outcome> FromRecording(const Context& ctx, const audio::Clip& clip,
                              std::optional<double> peak, const config::Config& cfg,
                              const Options& opts = {});

// The fallback engine reads a clip from a file; it is written to this folder of the data folder
// (mode 0700) and removed when the transcription ends.
inline constexpr const char* kScratchFolder = "scratch";
// The scratch folder's path, made when missing.
Result<std::string> ScratchDir();
// Removes everything left in the scratch folder (a dictation killed before it ended leaves its
// clip), whatever its age. Called once at start-up, before any dictation.
Error RemoveLeftoverClips();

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
