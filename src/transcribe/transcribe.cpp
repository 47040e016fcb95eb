/*
 * Decides whether a clip holds speech and gets its text from one of two engines. Clips that are
 * too short or too quiet are settled first, without running an engine. The rest go to the resident
 * server, and when that gives an error, to a whisper-cli process that reads the clip from a
 * scratch file deleted when the call ends. Text from both engines passes through the same cleaning
 * before the empty-text and repeated-token tests. The server slot and the replaceable whisper
 * function are process-wide state, one atomic and the other guarded by a mutex.
 */
#include "transcribe/transcribe.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/process.h"
#include "base/text.h"
#include "base/try.h"
#include "transcribe/internal.h"

namespace murmel::transcribe {

using namespace std::chrono_literals;

namespace {

constexpr auto kShortestClip = 300ms;
// Added to the configured silence threshold: at -50 dB, the repeated-token test applies to peaks
// below -40 dB.
constexpr double kTokenTestMarginDB = 10;
constexpr auto kTokenTestMinClip = 2s;
constexpr size_t kLongestSilenceToken = 12;

// The atomic covers the pointer alone; the slot does not own the runner and never deletes it.
std::atomic<ServerRunner*> g_server{nullptr};

std::mutex g_run_mu;
internal::RunWhisperFunc g_run_whisper;  // empty: internal::RunWhisper

// Hands out a copy, so the lock is not held while whisper-cli runs. A replacement takes effect
// from the next call and leaves a running one alone.
internal::RunWhisperFunc CurrentRunWhisper() {
  std::lock_guard l(g_run_mu);
  if (g_run_whisper) return g_run_whisper;
  return internal::RunWhisper;
}

Result<std::string> FromServer(const Context& ctx, const std::string& wav,
                               const config::Config& cfg) {
  ServerRunner* server = Server();
  // This error does not reach the user: it makes FromRecording take the fallback.
  if (server == nullptr) return Error::New("no resident whisper server");
  auto text = TRY(server->TranscribeWAV(ctx, cfg, wav));
  return Clean(text);
}

// Removes a file when it goes out of scope, however the scope is left.
class RemoveAtEnd {
 public:
  explicit RemoveAtEnd(std::string path) : path_(std::move(path)) {}
  ~RemoveAtEnd() { internal::RemoveScratchFile(path_); }
  // A copy would delete the same file a second time, or while the other object still needs it.
  RemoveAtEnd(const RemoveAtEnd&) = delete;
  RemoveAtEnd& operator=(const RemoveAtEnd&) = delete;

 private:
  std::string path_;
};

// Writes the clip to a new file of its own in the scratch folder.
Result<std::string> WriteScratchClip(const std::string& wav) {
  auto dir = TRY(ScratchDir());
  return internal::WriteScratchFile(dir, wav);
}

// The fallback engine reads the clip from a file. The file lives only as long as this call:
// it is never the user's kept recording and never goes to recordings/.
Result<std::string> FromCLI(const Context& ctx, const audio::Clip& clip, const config::Config& cfg,
                            const Options& opts) {
  auto path = TRY(WriteScratchClip(clip.WAV));
  // Set up once the file exists, and destroyed after the call in the return statement has
  // finished, so the clip is there for the whole run and goes on success, error and cancellation
  // alike.
  RemoveAtEnd remove(path);
  return CurrentRunWhisper()(ctx, path, CLITimeout(clip.Duration, opts.min_cli_timeout), cfg);
}

// Counts characters rather than bytes, so that the length limit treats accented and non-Latin
// words like English ones: "é" takes two bytes but counts once.
size_t CodePoints(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += DecodeUTF8(s, i).len) ++n;
  return n;
}

}  // namespace

Result<std::string> ScratchDir() {
  auto dir = TRY(config::Dir());
  const std::string path = dir + "/" + kScratchFolder;
  TRY(config::MkdirAll(path));
  // Only the user may look inside: the clips are what they said.
  TRY(internal::MakeScratchDirPrivate(path));
  return path;
}

Error RemoveLeftoverClips() {
  auto dir = TRY(config::Dir());
  const std::string path = dir + "/" + kScratchFolder;
  std::error_code ec;
  // No folder means no clip was ever left behind, which is success.
  if (!std::filesystem::exists(path, ec)) return {};
  std::vector<Error> errs;
  for (const auto& e : std::filesystem::directory_iterator(path, ec)) {
    std::error_code rm;
    std::filesystem::remove_all(e.path(), rm);
    // An entry that cannot be removed is noted and the loop goes on, so one stuck file does not
    // keep the others.
    if (rm) errs.push_back(Error::FromErrno("remove " + e.path().string(), rm.value()));
  }
  if (ec) errs.push_back(Error::FromErrno("read " + path, ec.value()));
  return JoinErrors(errs);
}

void SetServer(ServerRunner* server) { g_server.store(server); }
ServerRunner* Server() { return g_server.load(); }

std::chrono::nanoseconds CLITimeout(std::chrono::nanoseconds clip, std::chrono::nanoseconds min) {
  // With the 120 s minimum, a 20 s clip (4 × 20 = 80) gets 120 s and a 60 s clip gets 240 s.
  return std::max(min, 4 * clip);
}

std::string Clean(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '[' || c == '(') {
      // The first closing bracket of the same kind ends the annotation; nesting is not counted.
      // The space put in its place keeps the neighbours apart: "a[x]b" becomes "a b", not "ab".
      const size_t close = text.find(c == '[' ? ']' : ')', i + 1);
      if (close != std::string_view::npos) {
        out.push_back(' ');
        i = close + 1;
        continue;
      }
    }
    out.push_back(c);
    ++i;
  }
  std::string joined;
  // Joining the fields with single spaces also trims both ends, so text made up of annotations
  // alone comes out empty.
  for (const auto& f : SplitFields(out)) {
    if (!joined.empty()) joined.push_back(' ');
    joined += f;
  }
  return joined;
}

// Tokens are compared in lower case and without surrounding punctuation: "Okay. okay, OKAY" is one
// token three times and gives true, while "Okay. Okay." is too few and gives false.
bool RepeatedSilenceToken(std::string_view text) {
  const auto tokens = SplitFields(ToLower(text));
  if (tokens.empty()) return false;
  const std::string_view word = TrimPunct(tokens[0]);
  if (word.empty()) return false;
  for (size_t i = 1; i < tokens.size(); ++i) {
    if (TrimPunct(tokens[i]) != word) return false;
  }
  // Tested before the minimum count, so "you" matches however often it is repeated, even once.
  if (word == "you") return true;
  if (tokens.size() < 3) return false;
  return CodePoints(word) <= kLongestSilenceToken;
}

Result<Outcome> FromRecordingContext(const Context& ctx, const audio::Clip& clip,
                                     std::optional<double> peak, const Options& opts) {
  auto cfg = TRY(config::Load());
  return FromRecording(ctx, clip, peak, cfg, opts);
}

Result<Outcome> FromRecording(const Context& ctx, const audio::Clip& clip,
                              std::optional<double> peak, const config::Config& cfg,
                              const Options& opts) {
  Outcome out;
  out.Duration = clip.Duration;
  // Starts as no speech with empty text, so each early return below already hands back a complete
  // outcome.
  out.Status = kNoSpeech;
  // Strictly shorter: a clip of exactly 300 ms goes on to the next test.
  if (clip.Duration < kShortestClip) return out;
  if (peak && *peak < cfg.SilenceThresholdDB) return out;

  auto text = FromServer(ctx, clip.WAV, cfg);
  if (!text.ok()) {
    // The server's own failure is logged by the server manager; the fallback decides.
    text = FromCLI(ctx, clip, cfg, opts);
    if (!text.ok()) return text.error();
  }
  if (text->empty()) return out;
  // A short repeated word can be real speech, so it is dropped just for clips over 2 s that are
  // quiet or of unknown level. With a threshold of -50 dB, "okay okay okay" at a peak of -45 is
  // silence, and at -30 it is kept.
  if ((!peak || *peak < cfg.SilenceThresholdDB + kTokenTestMarginDB) &&
      clip.Duration > kTokenTestMinClip && RepeatedSilenceToken(*text)) {
    return out;
  }
  out.Status = kTranscribed;
  out.Text = std::move(*text);
  return out;
}

namespace internal {

std::vector<std::string> CLICommand(const config::Config& cfg, const std::string& wav_path) {
  return {cfg.WhisperPath,   "-m",         cfg.ModelPath, "-f", wav_path,
          "--no-timestamps", "--language", cfg.Language};
}

Result<std::string> RunWhisper(const Context& ctx, const std::string& wav_path,
                               std::chrono::nanoseconds timeout, const config::Config& cfg) {
  if (cfg.WhisperPath.empty()) {
    return Error::New("whisper-cli was not found; set whisperPath in config.json");
  }
  if (cfg.ModelPath.empty()) {
    return Error::New("Whisper model was not found; set modelPath in config.json");
  }
  // Ends at the time-out or when the caller's context does, whichever comes first. The caller's
  // ctx stays separate so that the two cases can be told apart below.
  const Context run_ctx = ctx.WithTimeout(timeout);
  Process::Options po;
  po.argv = CLICommand(cfg, wav_path);
  po.out = Process::Stdio::Pipe;
  po.err = Process::Stdio::Pipe;
  po.kill_with_parent = true;
  auto child = Process::Start(po, run_ctx);
  if (!child.ok()) {
    TRY(ctx.Err());
    return child.error();
  }
  Process& p = **child;
  // Both pipes are drained before waiting; a child blocked on a full pipe would never exit.
  auto [out_text, err_text] = p.ReadToEnd();
  const Error exit = p.Wait();

  // Cancellation is checked first, then the time-out, then the exit status. A killed child also
  // ends with a failure, which would otherwise be reported as an error of whisper-cli itself.
  TRY(ctx.Err());
  if (Is(run_ctx.Err(), DeadlineExceeded())) {
    return Error::New("whisper-cli timed out after " + FormatDuration(timeout));
  }
  if (exit) {
    std::string detail(TrimSpace(err_text));
    if (detail.empty()) detail = "no stderr output";
    char code[32];
    std::snprintf(code, sizeof code, "%d", p.ExitCode());
    return Error::WrapWithMessage(
        "whisper-cli: exit " + std::string(code) + ": " + detail + ": " + exit.message(), exit);
  }
  return Clean(out_text);
}

// The previous function is empty when the default was in use, so passing it back later restores
// exactly the earlier state.
RunWhisperFunc SetRunWhisper(RunWhisperFunc fn) {
  std::lock_guard l(g_run_mu);
  RunWhisperFunc old = std::move(g_run_whisper);
  g_run_whisper = std::move(fn);
  return old;
}

}  // namespace internal
}  // namespace murmel::transcribe
