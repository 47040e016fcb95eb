// The capture's rules, kept apart from the operating-system calls so that they are tested on
// every platform: metering, the child error text, device listings and command lines, clip
// file names. Not part of the module's face; used by audio's own sources and its tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace murmel::audio::internal {

inline constexpr size_t kReadChunk = 8192;
inline constexpr size_t kWindowBytes = 1600;        // 800 samples = 50 ms
inline constexpr double kBytesPerSecond = 32000;    // 16 kHz, 16-bit, mono
inline constexpr double kMinReportSpacing = 0.045;  // seconds of audio
inline constexpr double kSilentWindowDB = -120;
inline constexpr size_t kStderrLines = 20;
inline constexpr size_t kMaxStderrLine = 1048576;

// Level of little-endian s16 samples in dBFS: 20·log10(rms / 32768); -inf for fewer than two
// bytes or all-zero samples.
double WindowDB(std::string_view bytes);

// Splits a PCM stream into 50 ms windows and decides which levels are reported.
class Meter {
 public:
  // Meters one read. Appends the reports it queues to `reports` and returns the highest finite
  // level among its full windows (-inf when none). Bytes of an unfinished window carry over.
  double Feed(std::string_view bytes, std::vector<double>& reports);
  // The level not reported yet (-inf when none); delivered once when the stream ends.
  double Pending() const { return pending_; }

 private:
  std::string window_;
  int64_t metered_ = 0;
  double last_report_ = 0;
  double pending_ = -1.0 / 0.0;
};

// Collects the newest lines of a child's error stream, fed in arbitrary chunks. A line longer
// than kMaxStderrLine ends the collection (later bytes are ignored).
class LineTail {
 public:
  void Feed(std::string_view chunk);
  // Call at end of stream: a last line without a line feed counts too.
  void Finish();
  const std::deque<std::string>& Lines() const { return lines_; }

 private:
  void Push(std::string line);
  std::deque<std::string> lines_;
  std::string partial_;
  bool stopped_ = false;
};

// "ffmpeg: <lines joined by \n, trimmed, or "no stderr output">: <exit>", exit stays reachable.
Error FfmpegError(const std::deque<std::string>& lines, const Error& exit);

// ---- Windows (DirectShow) ----
// Arguments after the program name.
std::vector<std::string> DshowListArgs();
std::vector<std::string> DshowCaptureArgs(const std::string& device);
// Audio input names in the listing's order without duplicates, or
// "no audio devices found in ffmpeg output: <trimmed text>".
Result<std::vector<std::string>> ParseDshowDevices(std::string_view text);
// Runs `program` with DshowListArgs, collects both output streams and parses them. Only a
// failure to start the program is an error of its own; the exit status is ignored.
Result<std::vector<std::string>> ListDshowDevices(const std::string& program);

// ---- Linux (PulseAudio, or PipeWire through its pulse server) ----
struct PulseSource {
  std::string name;         // what ffmpeg -f pulse opens
  std::string description;  // what a person recognises
  bool monitor = false;     // a sink's monitor: not a microphone
};
std::vector<std::string> PulseCaptureArgs(const std::string& source);
// Names shown to the user: each non-monitor source's description (its name when it has none),
// without duplicates, in the server's order. Fails with "no audio devices found: ..." when
// there is none.
Result<std::vector<std::string>> PulseDeviceNames(const std::vector<PulseSource>& sources);
// The source to open for a shown name: the first non-monitor source described so, else the
// name as given (a source name typed into the settings works as well).
std::string ResolvePulseSource(const std::vector<PulseSource>& sources, const std::string& device);

// "YYYYMMDD-HHMMSS.mmm.wav" for a local broken-down time and its milliseconds.
std::string RecordingFileName(const std::tm& local, int millis);

// ---- Platform (audio_linux.cpp / audio_win.cpp) ----
Result<std::vector<std::string>> PlatformDevices();
Result<std::vector<std::string>> PlatformCaptureCommand(const std::string& device);
std::tm LocalTime(std::time_t t);
// Writes bytes to path, creating or replacing it, with owner-only permissions.
Error WriteFileOwnerOnly(const std::string& path, std::string_view bytes);

}  // namespace murmel::audio::internal
