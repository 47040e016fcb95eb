/*
 * Makes the decisions around recording through an ffmpeg child process: which device to prefer,
 * which arguments to pass, how loud the PCM is and what text an error carries. ListDshowDevices is
 * the one function here that starts a process; the others work on the values they are given. Meter
 * and LineTail keep state between calls, so each stream needs its own instance, fed in order.
 * Lines gathered by LineTail are in the form FfmpegError joins into its message.
 */
#include <cmath>
#include <cstdio>
#include <limits>
#include <regex>
#include <thread>

#include "audio/audio.h"
#include "audio/internal.h"
#include "base/process.h"
#include "base/text.h"
#include "base/try.h"

namespace murmel::audio {

// Tries the names in three passes, so list order only decides within a pass: for "Virtual
// Microphone", "Line In" the first pass finds nothing and the second returns "Line In". A virtual
// device wins only when there is no other, and an empty list gives an empty string.
std::string PreferredDevice(const std::vector<std::string>& names) {
  if (names.empty()) return "";
  for (const auto& n : names) {
    const std::string l = ToLower(n);
    if (l.find("microphone") != std::string::npos && l.find("virtual") == std::string::npos) {
      return n;
    }
  }
  for (const auto& n : names) {
    if (ToLower(n).find("virtual") == std::string::npos) return n;
  }
  return names.front();
}

}  // namespace murmel::audio

namespace murmel::audio::internal {

namespace {
constexpr double kNegInf = -std::numeric_limits<double>::infinity();
}

double WindowDB(std::string_view bytes) {
  const size_t n = bytes.size() / 2;
  if (n == 0) return kNegInf;
  double sum = 0;
  for (size_t i = 0; i < n; ++i) {
    // The casts to unsigned char matter where char is signed: a low byte of 0x80 or more would
    // sign-extend and overwrite the high byte. Bytes 00 C0 give 0xC000, which is -16384 or about
    // -6 dB.
    const auto lo = static_cast<unsigned char>(bytes[2 * i]);
    const auto hi = static_cast<unsigned char>(bytes[2 * i + 1]);
    const auto s = static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8)));
    sum += static_cast<double>(s) * static_cast<double>(s);
  }
  if (sum == 0) return kNegInf;
  return 20 * std::log10(std::sqrt(sum / static_cast<double>(n)) / 32768.0);
}

double Meter::Feed(std::string_view bytes, std::vector<double>& reports) {
  double peak = kNegInf;
  while (!bytes.empty()) {
    // Takes no more than the window still lacks. Two reads of 1000 bytes leave 1000 waiting after
    // the first; the second adds 600, completes the window and carries 400 over.
    const size_t take = std::min(kWindowBytes - window_.size(), bytes.size());
    window_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (window_.size() < kWindowBytes) break;
    double level = WindowDB(window_);
    // A silent window gets a finite level because -inf in pending_ means that nothing is waiting.
    // It stays out of peak, so a read of pure silence still returns -inf.
    if (std::isinf(level)) {
      level = kSilentWindowDB;
    } else {
      peak = std::max(peak, level);
    }
    pending_ = std::max(pending_, level);
    metered_ += static_cast<int64_t>(kWindowBytes);
    // Time is counted in audio bytes, not by the clock, so bursts of reads do not change the
    // spacing. One window adds 1600 / 32000 = 0.05 s, and the 0.045 limit leaves room for rounding
    // in the subtraction.
    const double t = static_cast<double>(metered_) / 32000.0;
    if (t - last_report_ >= kMinReportSpacing) {
      reports.push_back(pending_);
      pending_ = kNegInf;
      last_report_ = t;
    }
    window_.clear();
  }
  return peak;
}

void LineTail::Push(std::string line) {
  // Lines ending in CR LF are cut at the LF, so the CR is still attached here.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  lines_.push_back(std::move(line));
  while (lines_.size() > kStderrLines) lines_.pop_front();
}

void LineTail::Feed(std::string_view chunk) {
  while (!stopped_ && !chunk.empty()) {
    const size_t nl = chunk.find('\n');
    const size_t part = nl == std::string_view::npos ? chunk.size() : nl;
    // Checked before appending, so partial_ never grows past the limit; a line of exactly that
    // length is still accepted. Lines collected earlier stay available.
    if (partial_.size() + part > kMaxStderrLine) {
      stopped_ = true;
      partial_.clear();
      return;
    }
    partial_.append(chunk.substr(0, part));
    if (nl == std::string_view::npos) return;
    chunk.remove_prefix(nl + 1);
    Push(std::move(partial_));
    // A moved-from string has an unspecified value, so it must be cleared before the next line is
    // gathered.
    partial_.clear();
  }
}

void LineTail::Finish() {
  if (!stopped_ && !partial_.empty()) Push(std::move(partial_));
  partial_.clear();
  stopped_ = true;
}

Error FfmpegError(const std::deque<std::string>& lines, const Error& exit) {
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) joined += '\n';
    joined += lines[i];
  }
  // Trimming after the join removes blank lines at both ends but keeps those in between; lines
  // that are all blank count as no output.
  std::string text(TrimSpace(joined));
  if (text.empty()) text = "no stderr output";
  return Error::WrapWithMessage("ffmpeg: " + text + ": " + exit.message(), exit);
}

std::vector<std::string> DshowListArgs() {
  return {"-hide_banner", "-list_devices", "true", "-f", "dshow", "-i", "dummy"};
}

// The output is headerless 16 kHz mono s16le on stdout, the format WindowDB and Meter assume. The
// device name is part of a single argument, so spaces in it need no quoting here.
std::vector<std::string> DshowCaptureArgs(const std::string& device) {
  return {"-hide_banner",
          "-loglevel",
          "error",
          "-y",
          "-f",
          "dshow",
          "-audio_buffer_size",
          "50",
          "-i",
          "audio=" + device,
          "-ac",
          "1",
          "-ar",
          "16000",
          "-f",
          "s16le",
          "-"};
}

Result<std::vector<std::string>> ParseDshowDevices(std::string_view text) {
  // Only a quoted name directly followed by "(audio)" matches, so "USB Mic" (audio) yields USB
  // Mic, while lines marked (video) are passed over.
  static const std::regex kAudioLine(R"re("([^"]+)"\s+\(audio\))re");
  std::vector<std::string> names;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    // The match results point into this string, so it has to outlive m.
    const std::string line(text.substr(start, end - start));
    std::smatch m;
    if (std::regex_search(line, m, kAudioLine)) {
      std::string name = m[1].str();
      if (std::find(names.begin(), names.end(), name) == names.end()) {
        names.push_back(std::move(name));
      }
    }
    start = end + 1;
  }
  if (names.empty()) {
    return Error::New("no audio devices found in ffmpeg output: " + std::string(TrimSpace(text)));
  }
  return names;
}

Result<std::vector<std::string>> ListDshowDevices(const std::string& program) {
  Process::Options po;
  po.argv = {program};
  for (auto& a : DshowListArgs()) po.argv.push_back(a);
  po.out = Process::Stdio::Pipe;
  po.err = Process::Stdio::Pipe;
  auto child = TRY(Process::Start(po));
  auto& p = *child;
  // Reads the output before waiting: a child blocked on a full pipe would never exit.
  Process::Output text = p.ReadToEnd();
  (void)p.Wait();  // the listing "fails" by design: only its text counts
  return ParseDshowDevices(text.out + text.err);
}

// The pulse input asks for 20 ms fragments (3840 bytes of its 48 kHz stereo s16 input): the
// server hands audio over at that pace, which bounds how long a stop waits for the audio up to
// the press (a server's default may be far larger).
std::vector<std::string> PulseCaptureArgs(const std::string& source) {
  return {"-hide_banner", "-loglevel", "error", "-y",  "-f", "pulse", "-fragment_size",
          "3840",         "-i",        source,  "-ac", "1",  "-ar",   "16000",
          "-f",           "s16le",     "-"};
}

Result<std::vector<std::string>> PulseDeviceNames(const std::vector<PulseSource>& sources) {
  std::vector<std::string> names;
  for (const auto& s : sources) {
    if (s.monitor) continue;
    // Must stay the same label rule as in ResolvePulseSource, or a name shown to the user would
    // not lead back to its source. Sources sharing a label appear once, and the first of them is
    // the one opened.
    std::string shown = s.description.empty() ? s.name : s.description;
    if (std::find(names.begin(), names.end(), shown) == names.end()) names.push_back(shown);
  }
  if (names.empty()) {
    return Error::New("no audio devices found: the sound server lists no input source");
  }
  return names;
}

std::string ResolvePulseSource(const std::vector<PulseSource>& sources, const std::string& device) {
  for (const auto& s : sources) {
    if (s.monitor) continue;
    if ((s.description.empty() ? s.name : s.description) == device) return s.name;
  }
  // Also reached for a monitor's name, which therefore can still be opened when given explicitly.
  return device;
}

std::string RecordingFileName(const std::tm& local, int millis) {
  char buf[64];
  // tm_year counts from 1900 and tm_mon from 0, so 124, 0, 5 becomes 20240105. Zero padding makes
  // names sort by time.
  std::snprintf(buf, sizeof buf, "%04d%02d%02d-%02d%02d%02d.%03d.wav", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, millis);
  return buf;
}

}  // namespace murmel::audio::internal
