// Microphone capture through an `ffmpeg` child: live levels, the peak of the take, a 60 s cap,
// and the take as an in-memory WAV clip.
//
// There is at most one capture at a time per Capture object; the application uses the one
// process-wide Capture behind the free functions at the bottom. Calling order: Start once, then
// exactly one of Stop or Cancel. Devices, Prewarm and Clip::Save may be called at any time from
// any thread.
#pragma once

#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace murmel::audio {

// One take: 16 kHz mono s16le PCM in a 44-byte WAV header.
struct Clip {
  std::string WAV;
  std::chrono::nanoseconds Duration{0};
  // The highest level (dBFS) of any 50 ms window that held any signal; -inf when none did.
  double PeakDB = -std::numeric_limits<double>::infinity();

  // Writes WAV to <data folder>/recordings/<YYYYMMDD-HHMMSS.mmm>.wav (local time, mode 0600) and
  // returns the full path. Two saves within one millisecond write the same file.
  Result<std::string> Save() const;
};

// "no recording in progress": Stop or Cancel without a current capture. Compare with Is().
const Error& ErrNotRecording();

using LevelFunc = std::function<void(double db)>;
using CapFunc = std::function<void()>;
// The input has delivered nothing for Options::stall_after, or no first audio within
// Options::first_audio_within (a microphone unplugged or its source removed: ffmpeg then just
// waits, without an error). Called once per take.
using StallFunc = std::function<void()>;

struct Options {
  // Start waits this long for the first PCM bytes; a silent device is accepted after it.
  std::chrono::milliseconds start_grace{300};
  // Stop keeps the output up to the first that arrives press_delay or more after the press (the
  // audio heard up to the press is still on its way) and, when the output lags further behind on
  // a busy machine, until as much audio has arrived as the input has heard by the press; it waits
  // at most drain_wait for that or for the end of the child's output; the clip holds what has
  // arrived by then. The audio heard up to the press comes with the input's next 20 ms packet
  // (see Finish), so any allowance below one packet takes that one.
  std::chrono::milliseconds press_delay{15};
  std::chrono::milliseconds drain_wait{400};
  // A child that has not exited this long after Stop is killed (a source that delivers no data
  // makes ffmpeg ignore both "q" and SIGTERM).
  std::chrono::milliseconds kill_grace{2000};
  // A take whose input delivers no audio for this long is reported through the StallFunc.
  std::chrono::milliseconds stall_after{2000};
  // Before the first audio of a take the allowance is this long instead: opening a device (a
  // Bluetooth headset waking up, a busy machine starting ffmpeg) can take seconds.
  std::chrono::milliseconds first_audio_within{8000};
  // PCM kept per take: 60 s.
  size_t cap_bytes = 1920000;

  // Platform hooks; empty means this platform's sound server.
  // The input names a person picks from, in the order the system lists them, no duplicates.
  std::function<Result<std::vector<std::string>>()> list_devices;
  // The capture child's full argument vector (program first) for a device name.
  std::function<Result<std::vector<std::string>>(const std::string& device)> capture_command;
};

class Capture {
 public:
  explicit Capture(Options opts = {});
  // Kills children still winding down and joins their threads.
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  Result<std::vector<std::string>> Devices() const;
  // Starts a capture of `device` ("" = the default microphone). Any callback may be empty; they
  // run on the capture's own threads, never under the capture lock.
  Error Start(const std::string& device, LevelFunc level, CapFunc cap, StallFunc stalled = {});
  // Ends the current capture and returns its clip.
  Result<Clip> Stop();
  // Ends the current capture the same way and discards the audio.
  Error Cancel();
  // Fills the default-device cache in advance when `device` is empty. Reports nothing.
  void Prewarm(const std::string& device);

  // The default-device cache ("" when not known).
  std::string CachedDefault() const;

  struct Recording;

 private:
  Result<Clip> Finish();
  void ReadPCM(const std::shared_ptr<Recording>& rec, LevelFunc level, CapFunc cap);
  void ReapFinishedLocked();

  Options opts_;
  mutable std::mutex mu_;  // the capture lock
  std::shared_ptr<Recording> current_;
  std::string default_device_;
  // Every recording whose threads have not been joined yet.
  std::vector<std::shared_ptr<Recording>> all_;
};

// The default-microphone rule over a non-empty list: the first name containing "microphone"
// but not "virtual" (letter case ignored), else the first without "virtual", else the first.
std::string PreferredDevice(const std::vector<std::string>& names);

// The process-wide capture.
Capture& Default();
Result<std::vector<std::string>> Devices();
Error Start(const std::string& device, LevelFunc level, CapFunc cap, StallFunc stalled = {});
Result<Clip> Stop();
Error Cancel();
void Prewarm(const std::string& device);

}  // namespace murmel::audio
