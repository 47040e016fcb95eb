// The capture's rules: metering, the child error, device listings, command lines, names.
#include <cmath>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/audio.h"
#include "audio/internal.h"
#include "base/process.h"
#include "support/child.h"

#include <sys/stat.h>

namespace murmel::audio {
namespace {

using internal::Meter;
using internal::WindowDB;

// Checks the capture helpers on fixed input, with no sound device or real ffmpeg. The metering
// tests feed synthetic PCM to WindowDB and Meter and compare levels in dBFS. The stderr tests
// follow a child's output from LineTail's kept lines to the text FfmpegError builds from such
// lines. The remaining tests pin device choice, DirectShow and PulseAudio arguments and listings,
// and the recording's file name.
constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// Returns n equal samples as 16-bit little-endian PCM, two bytes each, so 800 samples make 1,600
// bytes. The cast to unsigned keeps the shift well defined for negative values.
std::string Samples(size_t n, int16_t v) {
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    const auto u = static_cast<uint16_t>(v);
    s.push_back(static_cast<char>(u & 0xff));
    s.push_back(static_cast<char>(u >> 8));
  }
  return s;
}

TEST(WindowDB, Levels) {
  EXPECT_EQ(WindowDB(""), kNegInf);
  // A lone byte is not a whole sample, so it counts as no audio.
  EXPECT_EQ(WindowDB("\x01"), kNegInf);
  EXPECT_EQ(WindowDB(Samples(800, 0)), kNegInf);
  EXPECT_NEAR(WindowDB(Samples(800, 16384)), 20 * std::log10(0.5), 1e-9);
  // Full scale is 32768, so -32768 gives exactly 0 dB and 16384 gives 20·log10(0.5), about -6.02
  // dB.
  EXPECT_NEAR(WindowDB(Samples(800, -32768)), 0, 1e-9);
  // A full-scale square wave is about 0 dBFS.
  std::string square;
  for (int i = 0; i < 400; ++i) square += Samples(1, 32767) + Samples(1, -32768);
  EXPECT_NEAR(WindowDB(square), 0, 0.001);
}

TEST(Meter, ReportsOncePerWindowAndCarriesPartialWindows) {
  Meter m;
  std::vector<double> reports;
  const std::string loud = Samples(1750, 16384);  // 3,500 bytes
  // 2,000 bytes fill one 1,600-byte window and leave 400 for the next call. Feed appends one
  // report per completed window and also returns the level.
  EXPECT_NEAR(m.Feed(std::string_view(loud).substr(0, 2000), reports), -6.0206, 1e-3);
  ASSERT_EQ(reports.size(), 1u);
  // The 400 bytes carried over plus these 1,500 make 1,900: one more window, with 300 left.
  const double second = m.Feed(std::string_view(loud).substr(2000, 1500), reports);
  ASSERT_EQ(reports.size(), 2u);  // at 1,600 and 3,200 bytes; 300 bytes wait
  EXPECT_EQ(second, reports[0]);
  EXPECT_EQ(reports[1], reports[0]);
  std::vector<double> more;
  // Completes a window of 300 loud and 1,300 zero bytes: a lower, finite level.
  const double third = m.Feed(Samples(650, 0), more);
  ASSERT_EQ(more.size(), 1u);
  EXPECT_EQ(third, more[0]);
  // Only 150 of the window's 800 samples are loud, so the RMS is 0.5·√(150/800) ≈ 0.217, or about
  // -13.3 dB.
  EXPECT_NEAR(more[0], 20 * std::log10(0.5 * std::sqrt(150.0 / 800)), 1e-9);
  // Pending gives the level of the bytes still waiting; the last window used them all up.
  EXPECT_EQ(m.Pending(), kNegInf);
}

TEST(Meter, SilentWindowsReportMinus120AndDoNotCountAsPeak) {
  Meter m;
  std::vector<double> reports;
  // Silence has two forms: the reports get a finite -120, while the returned peak stays at minus
  // infinity so that a silent take can be told from a quiet one.
  EXPECT_EQ(m.Feed(Samples(8000, 0), reports), kNegInf);
  ASSERT_EQ(reports.size(), 10u);  // 20 per second of audio
  for (double r : reports) EXPECT_EQ(r, -120);
  // 200 bytes complete no window, so nothing is appended.
  EXPECT_EQ(m.Feed(Samples(100, 0), reports), kNegInf);
  EXPECT_EQ(reports.size(), 10u);
}

TEST(LineTail, KeepsNewest20LinesAcrossChunks) {
  internal::LineTail t;
  std::string text;
  for (int i = 1; i <= 25; ++i) text += "line " + std::to_string(i) + "\r\n";
  text += "last without newline";
  // Chunks of 7 bytes cut across lines and can separate "\r" from "\n"; the result must not depend
  // on where reads happen to split.
  for (size_t i = 0; i < text.size(); i += 7) t.Feed(std::string_view(text).substr(i, 7));
  t.Finish();
  ASSERT_EQ(t.Lines().size(), 20u);
  EXPECT_EQ(t.Lines().front(), "line 7");
  EXPECT_EQ(t.Lines()[18], "line 25");
  EXPECT_EQ(t.Lines().back(), "last without newline");
}

TEST(LineTail, OverlongLineEndsCollection) {
  internal::LineTail t;
  t.Feed("kept\n");
  // One byte over the limit stops the collection for good: the lines before it stay, while this
  // line and whatever follows are dropped.
  t.Feed(std::string(internal::kMaxStderrLine + 1, 'x'));
  t.Feed("\nignored\n");
  t.Finish();
  ASSERT_EQ(t.Lines().size(), 1u);
  EXPECT_EQ(t.Lines()[0], "kept");
}

TEST(FfmpegError, TextAndWrappedExit) {
  const Error exit = Error::New("exit status 1");
  // Only the outer ends of the joined text are trimmed. The exit error is wrapped, not just
  // printed, so Is still finds it.
  Error e = internal::FfmpegError({"  first", "second  "}, exit);
  EXPECT_EQ(e.message(), "ffmpeg: first\nsecond: exit status 1");
  EXPECT_TRUE(Is(e, exit));
  EXPECT_EQ(internal::FfmpegError({}, exit).message(), "ffmpeg: no stderr output: exit status 1");
  // Lines of nothing but blanks count as no output.
  EXPECT_EQ(internal::FfmpegError({" ", ""}, exit).message(),
            "ffmpeg: no stderr output: exit status 1");
}

// Case is ignored. A microphone that is not virtual wins over earlier names, then the first name
// that is not virtual; if there are only virtual ones, the first is taken.
TEST(PreferredDevice, Rules) {
  struct Case {
    std::vector<std::string> names;
    std::string want;
  } cases[] = {
      {{"Stereo Mix", "Virtual Microphone", "Headset Microphone"}, "Headset Microphone"},
      {{"Virtual Cable", "Line In"}, "Line In"},
      {{"Virtual Cable"}, "Virtual Cable"},
      {{"VIRTUAL cable", "MICROPHONE (USB)"}, "MICROPHONE (USB)"},
      {{"Line In", "Webcam MicroPhone"}, "Webcam MicroPhone"},
  };
  for (const auto& c : cases) EXPECT_EQ(PreferredDevice(c.names), c.want);
}

TEST(Dshow, ArgumentsAreExact) {
  EXPECT_EQ(internal::DshowListArgs(),
            (std::vector<std::string>{"-hide_banner", "-list_devices", "true", "-f", "dshow", "-i",
                                      "dummy"}));
  // The device name is a single argument together with its "audio=" prefix, so spaces and
  // parentheses need no quoting.
  const auto args = internal::DshowCaptureArgs("Mikrofon (Realtek Audio)");
  EXPECT_EQ(args, (std::vector<std::string>{"-hide_banner", "-loglevel", "error", "-y", "-f",
                                            "dshow", "-audio_buffer_size", "50", "-i",
                                            "audio=Mikrofon (Realtek Audio)", "-ac", "1", "-ar",
                                            "16000", "-f", "s16le", "-"}));
  EXPECT_EQ(args.size(), 17u);
}

// The name runs to its closing quote, so parentheses inside it are kept. Both line endings and
// extra blanks before "(audio)" are accepted, and a repeated name is listed once, at its first
// place.
TEST(Dshow, ParsesAudioLinesOnly) {
  const std::string listing =
      "[dshow @ 000001] \"Integrated Camera\" (video)\r\n"
      "[dshow @ 000001]   Alternative name \"@device_pnp_\\\\?\\usb#vid\"\r\n"
      "[dshow @ 000001] \"Microphone (Realtek(R) Audio)\" (audio)\r\n"
      "[dshow @ 000001] \"Stereo Mix (Realtek(R) Audio)\"   (audio)\n"
      "[dshow @ 000001] \"Microphone (Realtek(R) Audio)\" (audio)\n"
      "dummy: Immediate exit requested\n";
  auto got = internal::ParseDshowDevices(listing);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, (std::vector<std::string>{"Microphone (Realtek(R) Audio)",
                                            "Stereo Mix (Realtek(R) Audio)"}));

  // Without an audio device the error quotes the output, trimmed at both ends.
  auto none = internal::ParseDshowDevices("  \n[dshow] \"Cam\" (video)\n  ");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(),
            "no audio devices found in ffmpeg output: [dshow] \"Cam\" (video)");
}

TEST(Dshow, ListingRunsTheProgramAndIgnoresItsExitStatus) {
#ifdef _WIN32
  GTEST_SKIP() << "its stand-in ffmpeg is a shell script, which Windows cannot start; the "
                  "listing's parsing runs here, DirectShow itself does not exist under wine";
#endif
  testing::TempDir dir;
  const std::string fake = dir / "ffmpeg";
  // The script exits without a listing unless its arguments match exactly, so wrong arguments fail
  // the test. It writes the listing to stderr and then exits with 1, which must not count as a
  // failure.
  testing::WriteFile(
      fake,
      "#!/bin/sh\n"
      "[ \"$*\" = \"-hide_banner -list_devices true -f dshow -i dummy\" ] || exit 9\n"
      "echo '[dshow] \"USB Mic\" (audio)' >&2\n"
      "echo 'dummy: I/O error' >&2\n"
      "exit 1\n");
  ASSERT_EQ(::chmod(fake.c_str(), 0755), 0);
  auto got = internal::ListDshowDevices(fake);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, std::vector<std::string>{"USB Mic"});

  // Unlike a bad exit status, a program that cannot be started is an error, and its message names
  // the program.
  auto missing = internal::ListDshowDevices(dir / "no-such-ffmpeg");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find("no-such-ffmpeg"), std::string::npos);
}

TEST(Pulse, ArgumentsAndNames) {
  EXPECT_EQ(internal::PulseCaptureArgs("alsa_input.usb-mic"),
            (std::vector<std::string>{"-hide_banner", "-loglevel", "error", "-y", "-f", "pulse",
                                      "-fragment_size", "3840", "-i", "alsa_input.usb-mic", "-ac",
                                      "1", "-ar", "16000", "-f", "s16le", "-"}));
  // Each entry holds the source name, its description and whether it is a monitor. Two share a
  // description and one has none.
  const std::vector<internal::PulseSource> sources = {
      {"alsa_output.pci.monitor", "Monitor of Built-in Audio", true},
      {"alsa_input.pci", "Built-in Audio Analog Stereo", false},
      {"alsa_input.usb-a", "USB Microphone", false},
      {"alsa_input.usb-b", "USB Microphone", false},
      {"bare", "", false},
  };
  // Monitors are left out, equal descriptions are merged and an empty description falls back to
  // the source name.
  auto names = internal::PulseDeviceNames(sources);
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(*names,
            (std::vector<std::string>{"Built-in Audio Analog Stereo", "USB Microphone", "bare"}));
  // A shared description resolves to the first source that has it; the second microphone is
  // reachable only by its source name, as checked below.
  EXPECT_EQ(internal::ResolvePulseSource(sources, "USB Microphone"), "alsa_input.usb-a");
  EXPECT_EQ(internal::ResolvePulseSource(sources, "bare"), "bare");
  EXPECT_EQ(internal::ResolvePulseSource(sources, "alsa_input.usb-b"), "alsa_input.usb-b");
  // A monitor is never chosen by its description.
  EXPECT_EQ(internal::ResolvePulseSource(sources, "Monitor of Built-in Audio"),
            "Monitor of Built-in Audio");

  // A list of monitors alone gives an error, not an empty list.
  auto none = internal::PulseDeviceNames({sources[0]});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(),
            "no audio devices found: the sound server lists no input source");
}

TEST(RecordingFileName, LocalTimeToTheMillisecond) {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  // tm counts months from 0 and years from 1900, so this is January and must print as "01".
  tm.tm_mon = 0;
  tm.tm_mday = 5;
  tm.tm_hour = 9;
  tm.tm_min = 30;
  tm.tm_sec = 15;
  // The milliseconds are padded to three digits, 42 becoming "042", so names of equal length sort
  // by time.
  EXPECT_EQ(internal::RecordingFileName(tm, 42), "20260105-093015.042.wav");
  tm.tm_hour = 23;
  EXPECT_EQ(internal::RecordingFileName(tm, 999), "20260105-233015.999.wav");
}

}  // namespace
}  // namespace murmel::audio
