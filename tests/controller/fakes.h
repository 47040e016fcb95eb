// Test doubles for the controller's collaborators: a capture that counts live captures, a
// transcriber that can block or fail, a notifier and a callback recorder.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "audio/audio.h"
#include "base/signal.h"
#include "config/config.h"
#include "controller/controller.h"
#include "logfile/testing.h"
#include "store/store.h"
#include "support/child.h"
#include "wav/wav.h"

namespace murmel::controller::testing {

// A capture whose clip is `seconds` of a constant tone.
struct FakeCapture {
  std::mutex mu;
  bool running = false;
  int starts = 0;
  int max_live = 0;
  std::atomic<int> violations{0};  // a second capture while one runs
  murmel::Error start_err, stop_err, cancel_err;
  double seconds = 1.5;
  audio::CapFunc cap;
  audio::LevelFunc level;
  audio::StallFunc stalled;

  murmel::Error Start(const std::string&, audio::LevelFunc lv, audio::CapFunc c,
                      audio::StallFunc s = {}) {
    std::lock_guard lock(mu);
    if (start_err) return start_err;
    if (running) violations++;
    running = true;
    starts++;
    level = std::move(lv);
    cap = std::move(c);
    stalled = std::move(s);
    if (level) level(-20.0);
    return {};
  }
  murmel::Result<audio::Clip> Stop() {
    std::lock_guard lock(mu);
    if (!running) return audio::ErrNotRecording();
    running = false;
    if (stop_err) return stop_err;
    audio::Clip clip;
    std::string pcm(static_cast<size_t>(seconds * 32000), '\x10');
    clip.WAV = wav::Encode(pcm);
    clip.Duration = wav::DurationOf(static_cast<int64_t>(pcm.size()));
    clip.PeakDB = -20;
    return clip;
  }
  murmel::Error Cancel() {
    std::lock_guard lock(mu);
    if (!running) return audio::ErrNotRecording();
    running = false;
    return cancel_err;
  }
  bool Running() {
    std::lock_guard lock(mu);
    return running;
  }
  // The callbacks the last capture was given, read under the lock; tests fire them outside it,
  // as the real capture's reader thread does.
  audio::CapFunc Cap() {
    std::lock_guard lock(mu);
    return cap;
  }
  audio::LevelFunc Level() {
    std::lock_guard lock(mu);
    return level;
  }
  audio::StallFunc Stalled() {
    std::lock_guard lock(mu);
    return stalled;
  }
};

struct FakeNotifier : Notifier {
  std::mutex mu;
  std::vector<std::string> posted;
  murmel::Error fail;
  murmel::Error Post(std::string s) {
    std::lock_guard lock(mu);
    posted.push_back(std::move(s));
    return fail;
  }
  murmel::Error Capped() override { return Post("capped"); }
  murmel::Error Error(const std::string& m) override { return Post("error:" + m); }
  murmel::Error NoSpeech() override { return Post("no_speech"); }
  murmel::Error Success(const std::string& t, bool copied) override {
    return Post("success:" + t + (copied ? ":copied" : ":not_copied"));
  }
  std::vector<std::string> Posted() {
    std::lock_guard lock(mu);
    return posted;
  }
};

// Records every callback in order as text: "state:started", "level", "result:<status>",
// "error:<text>".
struct Recorder {
  std::mutex mu;
  std::vector<std::string> seq;
  std::vector<Result> results;
  void Add(std::string s) {
    std::lock_guard lock(mu);
    seq.push_back(std::move(s));
  }
  Callbacks Make() {
    Callbacks cb;
    cb.State = [this](const std::string& w) { Add("state:" + w); };
    cb.Level = [this](double) { Add("level"); };
    cb.Result = [this](const Result& r) {
      Add("result:" + r.Status);
      std::lock_guard lock(mu);
      results.push_back(r);
    };
    cb.Error = [this](const std::string& e) { Add("error:" + e); };
    return cb;
  }
  std::vector<std::string> Seq() {
    std::lock_guard lock(mu);
    return seq;
  }
  std::vector<std::string> States() {
    std::vector<std::string> out;
    for (auto& s : Seq())
      if (s.rfind("state:", 0) == 0) out.push_back(s.substr(6));
    return out;
  }
};

}  // namespace murmel::controller::testing
