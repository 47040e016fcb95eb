#include "support/pulse.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "support/child.h"
#include "support/xvfb.h"

extern char** environ;

namespace murmel::testing {
namespace {

constexpr int kSourceRate = 16000;  // the WAVs the tests give
// The microphone runs at 48 kHz stereo, as sound cards do: a pipe source hands its audio on in
// reads of at most 4 KiB, which is 128 ms at 16 kHz mono but 21 ms at 48 kHz stereo, about the
// packets of a real microphone.
constexpr int kMicRate = 48000;
constexpr int kMicFrameBytes = 4;  // s16le, 2 channels
constexpr auto kChunk = std::chrono::milliseconds(20);
constexpr size_t kChunkBytes = kMicRate / 50 * kMicFrameBytes;  // 20 ms

// 16 kHz mono s16le samples as 48 kHz stereo: each sample and the two between it and the next
// (straight-line steps), on both channels.
std::vector<char> ToMicFormat(const std::vector<char>& mono16k) {
  const size_t n = mono16k.size() / 2;
  auto at = [&](size_t i) {
    return static_cast<int16_t>(
        static_cast<uint16_t>(static_cast<unsigned char>(mono16k[2 * i])) |
        static_cast<uint16_t>(static_cast<unsigned char>(mono16k[2 * i + 1])) << 8);
  };
  std::vector<char> out;
  out.reserve(n * 3 * kMicFrameBytes);
  for (size_t i = 0; i < n; ++i) {
    const int a = at(i), b = i + 1 < n ? at(i + 1) : a;
    for (int k = 0; k < 3; ++k) {
      const auto v = static_cast<uint16_t>(static_cast<int16_t>(a + (b - a) * k / 3));
      for (int ch = 0; ch < 2; ++ch) {
        out.push_back(static_cast<char>(v & 0xff));
        out.push_back(static_cast<char>(v >> 8));
      }
    }
  }
  return out;
}

uint32_t LE32(const char* p) {
  auto u = reinterpret_cast<const unsigned char*>(p);
  return u[0] | (u[1] << 8) | (u[2] << 16) | (static_cast<uint32_t>(u[3]) << 24);
}

uint16_t LE16(const char* p) {
  auto u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<uint16_t>(u[0] | (u[1] << 8));
}

// Runs a program and gives its standard output (empty when it cannot start or fails).
std::string RunOutput(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  ToolResult r = RunTool(argv, 10000, env);
  return r.status == 0 ? r.out : "";
}

// Lines of tab-separated fields.
std::vector<std::vector<std::string>> Table(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    std::vector<std::string> row;
    size_t f = at;
    while (f <= nl) {
      size_t tab = text.find('\t', f);
      if (tab == std::string::npos || tab > nl) tab = nl;
      row.push_back(text.substr(f, tab - f));
      f = tab + 1;
    }
    rows.push_back(std::move(row));
    at = nl + 1;
  }
  return rows;
}

}  // namespace

WavPCM ReadWavPCM(const std::string& path) {
  WavPCM w;
  std::string b = ReadFile(path);
  if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0) {
    ADD_FAILURE() << path << ": not a WAV file";
    return w;
  }
  size_t at = 12;
  bool have_fmt = false;
  while (at + 8 <= b.size()) {
    std::string id = b.substr(at, 4);
    size_t len = LE32(&b[at + 4]);
    size_t body = at + 8;
    if (id == "fmt " && body + 16 <= b.size()) {
      if (LE16(&b[body]) != 1) ADD_FAILURE() << path << ": not PCM";
      w.channels = LE16(&b[body + 2]);
      w.rate = static_cast<int>(LE32(&b[body + 4]));
      w.bits = LE16(&b[body + 14]);
      have_fmt = true;
    } else if (id == "data") {
      size_t n = std::min(len, b.size() - body);
      w.data.assign(b.begin() + body, b.begin() + body + n);
      break;
    }
    at = body + len + (len & 1);
  }
  if (!have_fmt) ADD_FAILURE() << path << ": no fmt chunk";
  return w;
}

PulseServer::PulseServer(const Options& opts) {
  const std::string d = dir_.path();
  const std::string socket = d + "/native";
  server_ = "unix:" + socket;

  std::vector<char> pcm;
  // .fail: a command that fails ends the server, so a broken setup shows at once.
  std::string script = "# murmel test sound server\n.fail\n";
  if (opts.null_sink) {
    script += "load-module module-null-sink sink_name=null rate=48000 channels=2\n";
    script += "set-default-sink null\n";
  }
  if (!opts.source_wav.empty()) {
    WavPCM w = ReadWavPCM(opts.source_wav);
    if (w.rate != kSourceRate || w.channels != 1 || w.bits != 16) {
      ADD_FAILURE() << opts.source_wav << ": need s16le 16000 Hz mono, got " << w.bits << " bit "
                    << w.rate << " Hz " << w.channels << " channel(s)";
    }
    pcm = ToMicFormat(w.data);
    // The module makes the FIFO itself (it refuses one that exists).
    const std::string fifo = d + "/mic.fifo";
    script += "load-module module-pipe-source source_name=mic file=" + fifo +
              " format=s16le rate=" + std::to_string(kMicRate) + " channels=2\n";
    if (opts.mic_default) script += "set-default-source mic\n";
  }
  // The socket comes last: once it accepts, every module above is loaded.
  script += "load-module module-native-protocol-unix auth-anonymous=1 socket=" + socket + "\n";
  WriteFile(d + "/default.pa", script);

  daemon_ = Child({"pulseaudio", "--daemonize=no", "-n", "-F", d + "/default.pa",
                   "--exit-idle-time=-1", "--use-pid-file=no", "--system=no", "--disable-shm=yes",
                   "--log-target=stderr", "--log-level=notice"},
                  {"HOME=" + d, "XDG_RUNTIME_DIR=" + d, "XDG_CONFIG_HOME=" + d + "/config",
                   "XDG_STATE_HOME=" + d + "/state", "PULSE_SERVER="},
                  d + "/pulse.log");
  ok_ = WaitListening(daemon_, socket);
  if (!ok_) {
    ADD_FAILURE() << "pulseaudio did not start; its log:\n" << ReadFile(d + "/pulse.log");
    return;
  }
  env_.emplace("PULSE_SERVER", server_);
  if (!opts.source_wav.empty()) {
    // Open both ends ourselves: writes never raise SIGPIPE and never block (a full pipe drops
    // silence, as a real microphone would lose samples nobody reads; the WAV waits for room).
    const std::string fifo = d + "/mic.fifo";
    fifo_ = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fifo_ < 0) {
      ADD_FAILURE() << "open " << fifo << ": " << strerror(errno);
      return;
    }
    for (const auto& row : Table(RunOutput({"pactl", "list", "short", "sources"}, {ClientEnv()}))) {
      if (row.size() > 1 && row[1] == "mic") mic_index_ = row[0];
    }
    if (mic_index_.empty()) ADD_FAILURE() << "source mic not found";
    writer_ = std::thread([this, pcm = std::move(pcm), feed = opts.feed,
                           refeed = opts.refeed]() mutable { FeedSource(pcm, feed, refeed); });
  }
}

void PulseServer::StartFeed() { feeding_ = true; }

bool PulseServer::MicRecorded() {
  if (mic_index_.empty()) return false;
  for (const auto& row :
       Table(RunOutput({"pactl", "list", "short", "source-outputs"}, {ClientEnv()}))) {
    if (row.size() > 1 && row[1] == mic_index_) return true;
  }
  return false;
}

PulseServer::~PulseServer() {
  env_.reset();
  daemon_.Stop();
  stop_ = true;
  if (writer_.joinable()) writer_.join();
  if (fifo_ >= 0) close(fifo_);
}

bool PulseServer::WaitSourceFed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return fed_; });
}

std::chrono::steady_clock::time_point PulseServer::FedAt() {
  std::lock_guard lock(mu_);
  return fed_at_;
}

namespace {
// Bytes written into the pipe that the sound server has not read yet.
size_t Queued(int fd) {
  int n = 0;
  return ioctl(fd, FIONREAD, &n) == 0 && n > 0 ? static_cast<size_t>(n) : 0;
}
}  // namespace

void PulseServer::FeedSource(std::vector<char> pcm, Options::Feed feed, bool refeed) {
  const std::vector<char> silence(kChunkBytes, 0);
  size_t off = 0;
  // Once the WAV's last byte went in (wav_written): the bytes queued behind it; the WAV has been
  // heard once fewer than those are left in the pipe. A flag and a count rather than an optional,
  // which GCC at -O2 warns may be read uninitialised.
  bool wav_written = false;
  size_t behind_end = 0;
  auto next = std::chrono::steady_clock::now();
  auto next_poll = next;
  if (feed == Options::Feed::Now) feeding_ = true;
  while (!stop_) {
    if (!feeding_ && feed == Options::Feed::WhenRecorded &&
        std::chrono::steady_clock::now() >= next_poll) {
      // Asking costs a few milliseconds; the schedule below absorbs it.
      if (MicRecorded()) feeding_ = true;
      next_poll = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    } else if (refeed && feeding_ && feed == Options::Feed::WhenRecorded &&
               std::chrono::steady_clock::now() >= next_poll) {
      // The recording ended: the next stream starts the WAV again.
      if (!MicRecorded()) {
        feeding_ = false;
        off = 0;
        wav_written = false;
        behind_end = 0;
        std::lock_guard lock(mu_);
        fed_ = false;
      }
      next_poll = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    }
    const bool wav = feeding_ && off < pcm.size();
    if (wav && off == 0) {
      // The WAV starts now, not behind the silence still queued in the pipe: drop that.
      char sink[4096];
      while (read(fifo_, sink, sizeof sink) > 0) {
      }
    }
    if (wav) {
      // The WAV goes in whole: a sound server slow to read (a loaded machine) delays it.
      const char* p = pcm.data() + off;
      size_t n = std::min(kChunkBytes, pcm.size() - off);
      off += n;
      while (n > 0 && !stop_) {
        const ssize_t w = write(fifo_, p, n);
        if (w > 0) {
          p += w;
          n -= static_cast<size_t>(w);
        } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
          break;
        } else {
          pollfd pfd{fifo_, POLLOUT, 0};
          (void)poll(&pfd, 1, 50);
        }
      }
      if (off >= pcm.size()) {
        wav_written = true;
        behind_end = 0;
        std::lock_guard lock(mu_);
        fed_at_ = std::chrono::steady_clock::now();
      }
    } else {
      // A full pipe (nobody reading) drops silence; time goes on regardless.
      const ssize_t w = write(fifo_, silence.data(), silence.size());
      if (w > 0 && wav_written) behind_end += static_cast<size_t>(w);
    }
    if (feeding_ && !fed_ && (pcm.empty() || (wav_written && Queued(fifo_) <= behind_end))) {
      std::lock_guard lock(mu_);
      fed_ = true;
      cv_.notify_all();
    }
    next += kChunk;
    std::this_thread::sleep_until(next);
  }
}

}  // namespace murmel::testing
