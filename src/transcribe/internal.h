// Internals of the transcription step, for tests.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "config/config.h"

namespace murmel::transcribe::internal {

// The whisper-cli argument vector (program first).
std::vector<std::string> CLICommand(const config::Config& cfg, const std::string& wav_path);

// Runs whisper-cli on a WAV file and returns the cleaned text.
using RunWhisperFunc =
    std::function<Result<std::string>(const Context& ctx, const std::string& wav_path,
                                      std::chrono::nanoseconds timeout, const config::Config& cfg)>;
Result<std::string> RunWhisper(const Context& ctx, const std::string& wav_path,
                               std::chrono::nanoseconds timeout, const config::Config& cfg);
// The function the fallback calls (RunWhisper unless replaced). Returns the previous one; an
// empty function restores RunWhisper.
RunWhisperFunc SetRunWhisper(RunWhisperFunc fn);

// The platform's file calls for the fallback's scratch clips (scratch_<platform>.cpp).
// Makes the folder readable by the user alone (Linux: mode 0700).
Error MakeScratchDirPrivate(const std::string& dir);
// Writes the bytes to a new file of its own in dir ("clip-<random>.wav", Linux: mode 0600) and
// gives its path; nothing is left behind on failure.
Result<std::string> WriteScratchFile(const std::string& dir, const std::string& bytes);
void RemoveScratchFile(const std::string& path);

}  // namespace murmel::transcribe::internal
