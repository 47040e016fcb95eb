// Test fixture: a private PulseAudio server, started and stopped by PID, with a chosen module
// setup. While it lives, PULSE_SERVER in this process's environment points at it (so libpulse
// clients in the test, and children started afterwards, use it); the previous value comes back
// at destruction.
//
//   PulseServer pulse;                              // a null sink "null" (monitor "null.monitor")
//   PulseServer::Options o; o.source_wav = wav;     // plus a source "mic" fed from the WAV
//   PulseServer pulse(o);
//
// The source "mic" is a module-pipe-source (s16le, 16 kHz, mono). Such a source produces no data
// at all while nothing writes into its FIFO, and a capture from it blocks; so a writer thread
// writes in real time for the fixture's whole life: silence, the WAV's samples once feeding
// starts, then silence again. The source reads its FIFO whether anyone records or not, so by
// default feeding starts when the first recording stream connects to "mic" (Feed::WhenRecorded);
// Feed::Now starts at once, Feed::OnRequest waits for StartFeed().
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/child.h"
#include "support/env.h"

namespace murmel::testing {

class PulseServer {
 public:
  struct Options {
    bool null_sink = true;
    // A WAV file (PCM s16le, 16000 Hz, mono) fed into the source "mic"; empty: no source.
    std::string source_wav;
    // Make "mic" the default source (when there is one).
    bool mic_default = true;
    enum class Feed { WhenRecorded, Now, OnRequest };
    Feed feed = Feed::WhenRecorded;
    // WhenRecorded only: every recording stream hears the WAV from its start. Once the stream
    // that started a feed is gone, the next one starts the WAV again (for programs that record
    // several times against one server).
    bool refeed = false;
  };

  PulseServer() : PulseServer(Options{}) {}
  explicit PulseServer(const Options& opts);
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  // True once the server answers; tests should ASSERT_TRUE(pulse.ok()).
  bool ok() const { return ok_; }
  // The PULSE_SERVER value: "unix:<folder>/native".
  const std::string& server() const { return server_; }
  // "PULSE_SERVER=<server>", to hand to a Child's environment.
  std::string ClientEnv() const { return "PULSE_SERVER=" + server_; }
  // The daemon's process (to slow it down or stop it in a test).
  pid_t pid() const { return daemon_.pid(); }
  // The server's own folder (HOME, XDG_RUNTIME_DIR, log file "pulse.log").
  const std::string& dir() const { return dir_.path(); }

  // Starts feeding the WAV (Feed::OnRequest; harmless otherwise).
  void StartFeed();
  // Waits until the whole WAV has been written into the source (silence follows).
  bool WaitSourceFed(std::chrono::milliseconds timeout);
  // When the WAV's last samples were written into the source (after WaitSourceFed): the moment
  // the microphone had heard them. The source takes them a little later, and WaitSourceFed
  // returns up to one 20 ms chunk after that, so a press made then follows the end of the WAV
  // by that much silence, which a clip that ends at the press holds.
  std::chrono::steady_clock::time_point FedAt();
  // True when a recording stream is connected to "mic" (asks the server with pactl).
  bool MicRecorded();

 private:
  void FeedSource(std::vector<char> pcm, Options::Feed feed, bool refeed);

  TempDir dir_;
  std::string server_;
  Child daemon_;
  bool ok_ = false;
  std::optional<ScopedEnv> env_;  // the test's server while it runs

  std::atomic<bool> stop_{false};
  std::atomic<bool> feeding_{false};
  std::string mic_index_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool fed_ = false;
  std::chrono::steady_clock::time_point fed_at_;
  std::thread writer_;
  int fifo_ = -1;
};

// Reads the PCM samples of a WAV file (the bytes of its "data" chunk) and its format. Fails the
// current test when the file is not a PCM WAV.
struct WavPCM {
  int rate = 0;
  int channels = 0;
  int bits = 0;
  std::vector<char> data;
};
WavPCM ReadWavPCM(const std::string& path);

}  // namespace murmel::testing
