// The speech decision, cleaning and the whisper-cli fallback: rules as tables, the decision
// with an in-process server, the command line with stand-in programs for exits and hangs, and
// the real whisper-cli with the test model.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"
#include "support/child.h"
#include "support/env.h"
#include "transcribe/internal.h"
#include "transcribe/transcribe.h"
#include "wav/wav.h"

namespace murmel::transcribe {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Two orders matter here: a bracket pair is taken out up to the first closer of the kind that
// opened it, and white space is collapsed and trimmed afterwards. So "[a (b] c)" loses "[a (b]"
// and the left-over " c)" is trimmed to "c)". An opener without its closer is ordinary text and
// stays.
TEST(Clean, RemovesAnnotationsAndCollapsesSpace) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Hello (laughs)  world [Music]", "Hello world"},
      {" [BLANK_AUDIO] ", ""},
      {" murmel test model\n", "murmel test model"},
      {"a[x\ny]b", "a b"},  // across line breaks
      {"a (one) b (two [x]) c", "a b c"},
      {"[a (b] c)", "c)"},  // the first bracket kind wins up to its own closer
      {"unclosed [bracket here", "unclosed [bracket here"},
      {"unclosed (paren", "unclosed (paren"},
      {"tabs\tand\u00a0nbsp\u3000wide", "tabs and nbsp wide"},
      {"", ""},
  };
  // Quote makes line breaks and odd spaces visible in a failure message, where the raw input would
  // look the same as the wanted text.
  for (const auto& c : cases) EXPECT_EQ(Clean(c.in), c.want) << Quote(c.in);
}

// The table pins three conditions: words are compared after lower-casing and without punctuation,
// they must all be equal, and there must be at least three of them, each of at most 12 code
// points. "you" is the exception and counts even alone or twice. Text without a letter, such as
// "...", has no word to repeat and gives false.
TEST(RepeatedSilenceToken, Rules) {
  struct Case {
    std::string text;
    bool want;
  } cases[] = {
      {"you", true},
      {"You.", true},
      {"you you", true},
      {"la la la", true},
      {"La, la. la!", true},
      {"la la", false},
      {"Thank you. Thank you.", false},
      {"", false},
      {"...", false},
      {". . .", false},
      {"abcdefghijklm abcdefghijklm abcdefghijklm", false},  // 13 letters
      {"abcdefghijkl abcdefghijkl abcdefghijkl", true},      // 12 letters
      {"ééééééééééé ééééééééééé ééééééééééé", true},         // 11 code points, 22 bytes
      {"ÉTÉ été été", true},                                 // lower-cased first
      {"la la lo", false},
  };
  // The length rows sit on both sides of the limit: 12 letters three times is true, 13 is false.
  // The accented row has 22 bytes a word, so it would fail if length were counted in bytes.
  for (const auto& c : cases) EXPECT_EQ(RepeatedSilenceToken(c.text), c.want) << c.text;
}

// Four times 10 s is 40 s and is raised to the two-minute floor, while 40 s gives 160 s. The last
// row keeps the fraction: 4 × 37.625 s is 150.5 s, printed as 2m30.5s.
TEST(CLITimeout, FourTimesTheClipAtLeastTwoMinutes) {
  EXPECT_EQ(CLITimeout(10s), 120s);
  EXPECT_EQ(CLITimeout(40s), 160s);
  EXPECT_EQ(FormatDuration(CLITimeout(10s)), "2m0s");
  EXPECT_EQ(FormatDuration(CLITimeout(std::chrono::milliseconds(37625))), "2m30.5s");
}

// A data folder with a settings file, for the length of a test.
class WithSettings : public ::testing::Test {
 protected:
  // Points the data folder at a temporary one and fills cfg_, but writes no settings file. Tests
  // change cfg_ first and then call Save(), because FromRecordingContext takes its settings from
  // the file and not from cfg_.
  void SetUp() override {
    xdg_.Set(data_.path());
    cfg_.Hotkey = config::kDefaultHotkey;
    cfg_.HotkeyMode = config::kDefaultHotkeyMode;
    cfg_.Language = "en";
    // The peaks in the tests are chosen around this value: -50.5 is below it, -50 is just enough,
    // and -45 is above it but still quiet.
    cfg_.SilenceThresholdDB = -50;
    cfg_.UIScale = 1;
    cfg_.WhisperIdleUnloadSec = 45;
    cfg_.WhisperPath = bin_ / "whisper-cli";
    cfg_.ModelPath = bin_ / "model.bin";
    testing::WriteFile(cfg_.ModelPath, "model");
    Program("exit 0");
  }
  // The tests register servers that are local variables, so the pointer must be cleared before the
  // next test could reach one that no longer exists.
  void TearDown() override { SetServer(nullptr); }
  // An error converts to true, so ASSERT_FALSE here means that saving succeeded.
  void Save() { ASSERT_FALSE(config::Save(cfg_)); }
  // The stand-in whisper-cli: a shell script body.
  void Program(const std::string& body) {
    // The interpreter line and the execute permission let the file be started like a real program.
    // Each call replaces the script before it, so a test can switch programs between cases.
    testing::WriteFile(cfg_.WhisperPath, "#!/bin/sh\n" + body + "\n");
    ::chmod(cfg_.WhisperPath.c_str(), 0755);
  }
  std::string Recordings() const { return data_.path() + "/murmel/recordings"; }
  // A folder that was never created counts as empty. If the folder cannot be read, is_empty
  // returns false, so the check fails instead of passing by accident.
  bool RecordingsEmpty() const {
    std::error_code ec;
    return !std::filesystem::exists(Recordings()) || std::filesystem::is_empty(Recordings(), ec);
  }

  TempDir data_;
  TempDir bin_;
  config::Config cfg_;
  // Declared last and so destroyed first, while the folder that the variable names still exists.
  testing::ScopedEnv xdg_{"XDG_DATA_HOME"};
};

// Builds a clip whose WAV length matches its duration, with constant bytes as sound. PeakDB is
// fixed, as the decision tests pass the peak as an argument of its own.
audio::Clip ClipOf(std::chrono::nanoseconds d) {
  audio::Clip c;
  // 32000 bytes make one second, so 300 ms gives 9600 bytes. Clearing the lowest bit rounds down
  // to an even count, since a 16-bit sample must not be cut in half.
  const auto bytes = static_cast<size_t>(d.count() * 32000 / 1000000000) & ~size_t{1};
  c.WAV = wav::Encode(std::string(bytes, '\x10'));
  c.Duration = d;
  c.PeakDB = -20;
  return c;
}

// Gives the same answer on each call and records what it was asked, so a test can tell a decision
// made before the server from one made on its text. The fields have no lock: read them after the
// transcription has returned.
class ScriptedServer : public ServerRunner {
 public:
  explicit ScriptedServer(Result<std::string> answer) : answer_(std::move(answer)) {}
  Result<std::string> TranscribeWAV(const Context&, const config::Config& cfg,
                                    std::string_view wav) override {
    ++calls;
    language = cfg.Language;
    bytes = wav.size();
    return answer_;
  }
  int calls = 0;
  std::string language;
  size_t bytes = 0;

 private:
  Result<std::string> answer_;
};

// The rows follow the order of the decision. Length and level are checked first and spare the
// server; then the text is cleaned, and an empty result is no speech. Last, a repeated token is
// dropped if the clip is long enough and is quiet or has no known peak. "you" at -45 dB is
// therefore dropped at 3 s but kept at 1.5 s, and "You." at -30 dB is kept.
TEST_F(WithSettings, DecisionSteps) {
  Save();
  struct Case {
    const char* name;
    std::chrono::milliseconds duration;
    std::optional<double> peak;
    std::string server_text;
    std::string status, text;
    bool asks_server;
  } cases[] = {
      {"299 ms is too short", 299ms, -20, "words", "no_speech", "", false},
      {"300 ms is transcribed", 300ms, -20, "words", "transcribed", "words", true},
      {"below the threshold", 1s, -50.5, "words", "no_speech", "", false},
      {"at the threshold", 1s, -50, "words", "transcribed", "words", true},
      {"no signal at all", 1s, -INFINITY, "words", "no_speech", "", false},
      {"annotation only", 1s, -20, " [BLANK_AUDIO] ", "no_speech", "", true},
      {"annotations cleaned", 1s, -20, "Hello (laughs)  world [Music]", "transcribed",
       "Hello world", true},
      {"quiet 3 s 'you'", 3s, -45, "you", "no_speech", "", true},
      {"quiet 3 s 'You.'", 3s, -45, " You.\n", "no_speech", "", true},
      {"loud 3 s 'You.'", 3s, -30, "You.", "transcribed", "You.", true},
      {"quiet 3 s thank you", 3s, -45, "Thank you. Thank you.", "transcribed",
       "Thank you. Thank you.", true},
      {"quiet 3 s la la la", 3s, -45, "la la la", "no_speech", "", true},
      {"quiet 3 s la la", 3s, -45, "la la", "transcribed", "la la", true},
      {"quiet 3 s long word", 3s, -45, "extraordinary extraordinary extraordinary", "transcribed",
       "extraordinary extraordinary extraordinary", true},
      {"quiet 1.5 s you", 1500ms, -45, "you", "transcribed", "you", true},
      {"no peak: level tests skipped", 3s, std::nullopt, "you", "no_speech", "", true},
      {"no peak, short", 1s, std::nullopt, "you", "transcribed", "you", true},
  };
  for (const auto& c : cases) {
    // A new server for each case starts its call count at zero, which the check for one call or
    // none relies on.
    ScriptedServer server{Result<std::string>(c.server_text)};
    SetServer(&server);
    auto out = FromRecordingContext(Context::Background(), ClipOf(c.duration), c.peak);
    ASSERT_TRUE(out.ok()) << c.name << ": " << out.error().message();
    EXPECT_EQ(out->Status, c.status) << c.name;
    EXPECT_EQ(out->Text, c.text) << c.name;
    // The duration is reported for clips without speech as well, not just for transcribed ones.
    EXPECT_EQ(out->Duration, c.duration) << c.name;
    // Separates the two ways to "no_speech": a short or silent clip must not reach the server,
    // while an annotation or a silence token can be judged only from its answer.
    EXPECT_EQ(server.calls, c.asks_server ? 1 : 0) << c.name;
  }
}

TEST_F(WithSettings, ServerGetsTheClipAndTheSettings) {
  cfg_.Language = "ar";
  Save();
  ScriptedServer server{Result<std::string>("مرحبا")};
  SetServer(&server);
  const audio::Clip clip = ClipOf(1s);
  // Without a peak the level test is skipped, so the clip is sure to reach the server.
  auto out = FromRecordingContext(Context::Background(), clip, std::nullopt);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->Text, "مرحبا");
  EXPECT_EQ(server.language, "ar");
  // The size includes the WAV header, so the server is handed the whole file image and not bare
  // samples.
  EXPECT_EQ(server.bytes, clip.WAV.size());
}

TEST_F(WithSettings, FallbackRunsTheCommandLineAndDeletesItsFile) {
  Save();
  const std::string argv_file = bin_ / "argv";
  Program("for a in \"$@\"; do echo \"$a\"; done > " + argv_file + "\n[ -f \"$4\" ] && cp \"$4\" " +
          (bin_ / "seen.wav") + "\necho ' [Music] hello  there'");
  // No server at all and a server that returns an error must lead to the same command line and the
  // same result.
  for (ServerRunner* server :
       {static_cast<ServerRunner*>(nullptr),
        static_cast<ServerRunner*>(new ScriptedServer(Error::New("down")))}) {
    SetServer(server);
    const audio::Clip clip = ClipOf(1s);
    auto out = FromRecordingContext(Context::Background(), clip, -20);
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(out->Status, "transcribed");
    EXPECT_EQ(out->Text, "hello there");
    const std::string argv = testing::ReadFile(argv_file);
    std::vector<std::string> args;
    // Splits at line ends and relies on the last line having one too, which echo provides.
    for (size_t s = 0, e; s < argv.size(); s = e + 1) {
      e = argv.find('\n', s);
      args.push_back(argv.substr(s, e - s));
    }
    ASSERT_EQ(args.size(), 7u) << argv;
    EXPECT_EQ(args[0], "-m");
    EXPECT_EQ(args[1], cfg_.ModelPath);
    EXPECT_EQ(args[2], "-f");
    // Finding the prefix at position 0 means that the path starts with the scratch folder; the
    // rest of the name is left open.
    EXPECT_EQ(args[3].rfind(data_.path() + "/murmel/scratch/", 0), 0u) << args[3];
    EXPECT_FALSE(std::filesystem::exists(args[3]));
    EXPECT_EQ(args[3].substr(args[3].size() - 4), ".wav");
    EXPECT_EQ((std::vector<std::string>(args.begin() + 4, args.end())),
              (std::vector<std::string>{"--no-timestamps", "--language", "en"}));
    // Byte for byte the clip that was passed in, as the engine saw it while it ran.
    EXPECT_EQ(testing::ReadFile(bin_ / "seen.wav"), clip.WAV);
    EXPECT_TRUE(RecordingsEmpty());
    // Unregister first, then delete, so that the registered pointer never refers to a destroyed
    // server. Deleting the null one does nothing.
    SetServer(nullptr);
    delete server;
  }
}

// No server is registered, so each case goes straight to the command line. The messages are
// compared in full: exit code, then the program's standard error or a note that there was none,
// then the exit error. A program killed by a signal has no exit code and shows -1.
TEST_F(WithSettings, CommandLineFailures) {
  struct Case {
    std::string name, program;
    std::function<void(config::Config&)> edit;
    std::string want;
  } cases[] = {
      {"exit status", "echo 'error: failed to open model' >&2\nexit 2", nullptr,
       "whisper-cli: exit 2: error: failed to open model: exit status 2"},
      {"exit without output", "exit 3", nullptr,
       "whisper-cli: exit 3: no stderr output: exit status 3"},
      {"killed by a signal", "kill -9 $$", nullptr,
       "whisper-cli: exit -1: no stderr output: signal: killed"},
      {"no whisperPath", "exit 0", [](config::Config& c) { c.WhisperPath = ""; },
       "whisper-cli was not found; set whisperPath in config.json"},
      {"no modelPath", "exit 0", [](config::Config& c) { c.ModelPath = ""; },
       "Whisper model was not found; set modelPath in config.json"},
  };
  for (auto& c : cases) {
    Program(c.program);
    config::Config cfg = cfg_;
    // An empty edit means that the case runs with the fixture's settings unchanged.
    if (c.edit) c.edit(cfg);
    // Load() puts a found whisper-cli in place of an empty path; write what we test directly.
    testing::WriteFile(data_.path() + "/murmel/config.json", *config::Encode(cfg));
    auto loaded = config::Load();
    ASSERT_TRUE(loaded.ok());
    if (!(*loaded == cfg)) {
      // The machine has a whisper-cli on PATH: the empty-setting cases cannot be set up here.
      continue;
    }
    auto out = FromRecordingContext(Context::Background(), ClipOf(1s), -20);
    ASSERT_FALSE(out.ok()) << c.name;
    EXPECT_EQ(out.error().message(), c.want) << c.name;
    EXPECT_TRUE(RecordingsEmpty()) << c.name;
  }
  // The loop above may have to skip the empty settings, so they are tested here by passing the
  // settings directly, without Load(). The clip need not exist, since the missing setting is
  // reported in its place.
  for (auto [edit, want] : std::vector<std::pair<std::string config::Config::*, std::string>>{
           {&config::Config::WhisperPath,
            "whisper-cli was not found; set whisperPath in config.json"},
           {&config::Config::ModelPath,
            "Whisper model was not found; set modelPath in config.json"}}) {
    config::Config cfg = cfg_;
    cfg.*edit = "";
    EXPECT_EQ(internal::RunWhisper(Context::Background(), "x.wav", 120s, cfg).error().message(),
              want);
  }
  Program("echo oops >&2\nexit 2");
  Save();
  auto direct = internal::RunWhisper(Context::Background(), bin_ / "none.wav", 120s, cfg_);
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(direct.error().Unwrap().size(), 1u);  // the exit error stays reachable
  EXPECT_EQ(direct.error().Unwrap()[0].message(), "exit status 2");

  // A program that cannot be started is a different failure from one that exits with an error; the
  // message has to name the path so that the user can find the wrong setting.
  cfg_.WhisperPath = bin_ / "missing-cli";
  auto missing = internal::RunWhisper(Context::Background(), bin_ / "none.wav", 120s, cfg_);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find("missing-cli"), std::string::npos);
}

// The fallback engine's clip: a file of its own in the private scratch folder, there only while
// the engine runs, whatever the outcome, and never in recordings/ (which may not even be
// writable).
TEST_F(WithSettings, FallbackClipLivesOnlyInTheScratchFolderDuringItsTranscription) {
  std::filesystem::create_directories(data_.path() + "/murmel");
  // With a plain file under this name, creating the folder or writing a clip into it would fail,
  // so a fallback that still used recordings/ could not succeed.
  testing::WriteFile(Recordings(), "a file where the recordings folder would be");
  const audio::Clip clip = ClipOf(1s);
  struct Seen {
    std::string path, bytes;
    unsigned mode = 0, dir_mode = 0;
  } seen;
  Result<std::string> answer = std::string("hello from the fallback");
  auto old =
      internal::SetRunWhisper([&](const Context&, const std::string& path, std::chrono::nanoseconds,
                                  const config::Config&) -> Result<std::string> {
        seen.path = path;
        seen.bytes = testing::ReadFile(path);
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0) seen.mode = st.st_mode & 0777;
        if (::stat(std::filesystem::path(path).parent_path().c_str(), &st) == 0)
          seen.dir_mode = st.st_mode & 0777;
        return answer;
      });
  // Puts the earlier function back even when an ASSERT leaves the test early; otherwise later
  // tests would call a lambda whose captured variables are gone.
  struct Restore {
    internal::RunWhisperFunc fn;
    ~Restore() { internal::SetRunWhisper(fn); }
  } restore{old};

  for (bool engine_fails : {false, true}) {
    SCOPED_TRACE(engine_fails ? "engine fails" : "engine answers");
    if (engine_fails) answer = Error::New("whisper-cli: exit 1");
    // Without the reset, the second pass could succeed on the path and bytes recorded by the
    // first.
    seen = Seen{};
    // This form takes the settings as an argument, so the test needs no saved settings file.
    auto out = FromRecording(Context::Background(), clip, -20, cfg_);
    if (engine_fails) {
      ASSERT_FALSE(out.ok());
    } else {
      ASSERT_TRUE(out.ok()) << out.error().message();
      EXPECT_EQ(out->Text, "hello from the fallback");
    }
    EXPECT_EQ(std::filesystem::path(seen.path).parent_path(),
              std::filesystem::path(data_.path() + "/murmel/scratch"));
    EXPECT_EQ(seen.bytes, clip.WAV);
    // Speech is private: the clip is readable and writable by its owner alone, and the folder is
    // closed to other users.
    EXPECT_EQ(seen.mode, 0600u);
    EXPECT_EQ(seen.dir_mode, 0700u);
    EXPECT_FALSE(std::filesystem::exists(seen.path));
  }
  EXPECT_EQ(testing::ReadFile(Recordings()), "a file where the recordings folder would be");
}

TEST_F(WithSettings, LeftoverClipsAreRemovedAtStartWhateverTheirAge) {
  // A returned error converts to true, so EXPECT_FALSE means success; a missing folder is not an
  // error.
  EXPECT_FALSE(RemoveLeftoverClips());  // no folder yet: nothing to do
  auto dir = ScratchDir();
  ASSERT_TRUE(dir.ok()) << dir.error().message();
  testing::WriteFile(*dir + "/clip-new.wav", "RIFF");
  // One clip is fresh and the other is set back 72 hours below. Both must go, so age cannot be
  // what decides.
  testing::WriteFile(*dir + "/clip-old.wav", "RIFF");
  std::filesystem::last_write_time(*dir + "/clip-old.wav",
                                   std::filesystem::file_time_type::clock::now() - 72h);
  std::filesystem::create_directories(Recordings());
  testing::WriteFile(Recordings() + "/kept.wav", "RIFF");
  EXPECT_FALSE(RemoveLeftoverClips());
  EXPECT_TRUE(std::filesystem::is_empty(*dir));
  // The clean-up is limited to the scratch folder, and a WAV file in recordings/ survives it.
  EXPECT_TRUE(std::filesystem::exists(Recordings() + "/kept.wav"));
}

TEST_F(WithSettings, TimeOutKillsTheProgram) {
  Save();
  // exec replaces the shell with sleep under the same process number, so the number in the file is
  // that of the program that has to be killed.
  Program("echo $$ > " + (bin_ / "pid") + "\nexec sleep 30");
  Options o;
  o.min_cli_timeout = 700ms;
  const auto t0 = std::chrono::steady_clock::now();
  // 4 × 300 ms is more than the minimum here.
  auto out = FromRecordingContext(Context::Background(), ClipOf(300ms), -20, o);
  // Well below the 30 s of sleep, so the call cannot have simply waited for the program to end.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(), "whisper-cli timed out after 1.2s");
  const int pid = std::atoi(testing::ReadFile(bin_ / "pid").c_str());
  // Signal 0 sends nothing and only asks whether the process exists. A killed child that nobody
  // has waited for still exists, so this also shows that it was reaped.
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_TRUE(RecordingsEmpty());
}

TEST_F(WithSettings, CancellationKillsTheProgramAndReturnsTheContextsError) {
  Save();
  Program("echo $$ > " + (bin_ / "pid") + "\nexec sleep 30");
  Context ctx = Context::Background().WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    ctx.Cancel();
  });
  auto out = FromRecordingContext(ctx, ClipOf(1s), -20);
  // Joined before the first ASSERT, because destroying a thread that is still joinable ends the
  // whole test program.
  canceller.join();
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(Is(out.error(), Canceled())) << out.error().message();
  const int pid = std::atoi(testing::ReadFile(bin_ / "pid").c_str());
  ASSERT_GT(pid, 0);
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_TRUE(RecordingsEmpty());

  // Already cancelled: nothing runs.
  ::unlink((bin_ / "pid").c_str());
  // A cancelled context stays cancelled, so the same one serves for the second call.
  auto again = FromRecordingContext(ctx, ClipOf(1s), -20);
  EXPECT_TRUE(Is(again.error(), Canceled()));
}

TEST_F(WithSettings, RealWhisperCliWithTheTestModel) {
  const std::string cli = testing::Env("MURMEL_WHISPER_CLI");
  const std::string model = testing::Env("MURMEL_TEST_MODEL");
  // Both a real program and a model are needed; without them the test is skipped and does not
  // fail.
  if (cli.empty() || model.empty()) GTEST_SKIP() << "MURMEL_WHISPER_CLI / MURMEL_TEST_MODEL unset";
  cfg_.WhisperPath = cli;
  cfg_.ModelPath = model;
  Save();
  std::string pcm;
  // 32000 samples at 16000 a second are two seconds of a 220 Hz tone. Its amplitude of 6000 out of
  // 32768 is about -15 dB, which matches the peak set below and lies well above the threshold.
  for (int i = 0; i < 32000; ++i) {
    const auto s = static_cast<int16_t>(6000 * std::sin(2 * M_PI * 220 * i / 16000.0));
    // WAV samples are little-endian, so the low byte comes first. The cast to unsigned keeps the
    // sign of a negative sample out of the shift.
    pcm.push_back(static_cast<char>(static_cast<uint16_t>(s) & 0xff));
    pcm.push_back(static_cast<char>(static_cast<uint16_t>(s) >> 8));
  }
  audio::Clip clip;
  clip.WAV = wav::Encode(pcm);
  clip.Duration = wav::DurationOf(static_cast<int64_t>(pcm.size()));
  clip.PeakDB = -15;
  auto out = FromRecordingContext(Context::Background(), clip, clip.PeakDB);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(out->Status, "transcribed");
  EXPECT_EQ(out->Text, "murmel test model");
  EXPECT_EQ(out->Duration, 2s);
  EXPECT_TRUE(RecordingsEmpty());

  // A missing model: the engine's own exit status and message.
  cfg_.ModelPath = bin_ / "no-such-model.bin";
  // The clip is real here, so the model is the one thing missing.
  testing::WriteFile(bin_ / "x.wav", clip.WAV);
  auto missing = internal::RunWhisper(Context::Background(), bin_ / "x.wav", 120s, cfg_);
  ASSERT_FALSE(missing.ok());
  // Only the start is compared, since the rest is the engine's own wording.
  EXPECT_EQ(missing.error().message().rfind("whisper-cli: exit 3: ", 0), 0u)
      << missing.error().message();
}

TEST_F(WithSettings, BrokenSettingsAreReturnedAsIs) {
  // Save() is not called here, so the folder has to be made before the broken file can be written.
  ASSERT_FALSE(config::MkdirAll(data_.path() + "/murmel"));
  testing::WriteFile(data_.path() + "/murmel/config.json", "{ not json");
  auto out = FromRecordingContext(Context::Background(), ClipOf(1s), -20);
  ASSERT_FALSE(out.ok());
  auto load = config::Load();
  ASSERT_FALSE(load.ok());
  // Equal messages show that the transcription adds no prefix of its own to a settings error.
  EXPECT_EQ(out.error().message(), load.error().message());
}

}  // namespace
}  // namespace murmel::transcribe
