// The real engine for Windows under wine, with the test model: one transcription through
// whisper-cli.exe (no server in the slot) and one through whisper-server.exe started and asked by
// the server manager. The engine programs come from scripts/windows engine.
#include <windows.h>

#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "config/config.h"
#include "support/child.h"
#include "support/env.h"
#include "support/win/wine_path.h"
#include "transcribe/transcribe.h"
#include "wav/wav.h"
#include "whisperd/whisperd.h"

namespace murmel::transcribe {
namespace {

using namespace std::chrono_literals;

audio::Clip Tone() {
  std::string pcm;
  for (int i = 0; i < 32000; ++i) {
    const auto s = static_cast<int16_t>(6000 * std::sin(2 * M_PI * 220 * i / 16000.0));
    pcm.push_back(static_cast<char>(static_cast<uint16_t>(s) & 0xff));
    pcm.push_back(static_cast<char>(static_cast<uint16_t>(s) >> 8));
  }
  audio::Clip clip;
  clip.WAV = wav::Encode(pcm);
  clip.Duration = wav::DurationOf(static_cast<int64_t>(pcm.size()));
  clip.PeakDB = -15;
  return clip;
}

class EngineWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    cli_ = testing::Env("MURMEL_WIN_WHISPER_CLI");
    model_ = testing::Env("MURMEL_TEST_MODEL");
    if (cli_.empty() || model_.empty())
      GTEST_SKIP() << "MURMEL_WIN_WHISPER_CLI / MURMEL_TEST_MODEL unset";
    cfg_.Hotkey = config::kDefaultHotkey;
    cfg_.HotkeyMode = config::kDefaultHotkeyMode;
    cfg_.Language = "en";
    cfg_.SilenceThresholdDB = -50;
    cfg_.UIScale = 1;
    cfg_.WhisperIdleUnloadSec = 45;
    cfg_.WhisperPath = testing::WinePath(cli_);
    cfg_.ModelPath = testing::WinePath(model_);
    ASSERT_FALSE(config::Save(cfg_));
  }
  void TearDown() override { SetServer(nullptr); }

  testing::TempDir data_;
  config::Config cfg_;
  std::string cli_, model_;
  testing::ScopedEnv local_app_data_{"LOCALAPPDATA", data_.path()};
};

TEST_F(EngineWindows, WhisperCliExe) {
  auto clip = Tone();
  auto out = FromRecordingContext(Context::Background(), clip, clip.PeakDB);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(out->Status, "transcribed");
  EXPECT_EQ(out->Text, "murmel test model");
  // The settings file sits in the data folder under %LOCALAPPDATA%.
  auto path = config::Path();
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(*path, data_.path() + "\\murmel\\config.json");
}

TEST_F(EngineWindows, WhisperServerExe) {
  whisperd::Options o;
  // The first start under wine is slow (the prefix wakes up, the model loads).
  o.ready_wait = 90s;
  o.probe_limit = 90s;
  whisperd::Manager m(nullptr, o);
  m.EnsureStarted(cfg_);
  auto clip = Tone();
  auto text = m.TranscribeWAV(Context::Background().WithTimeout(120s), cfg_, clip.WAV);
  ASSERT_TRUE(text.ok()) << text.error().message();
  EXPECT_NE(text->find("murmel test model"), std::string::npos) << *text;
  auto st = m.State();
  EXPECT_TRUE(st.ready);
  EXPECT_NE(st.pid, 0);
  m.Shutdown();
  EXPECT_EQ(m.State().pid, 0);
}

}  // namespace
}  // namespace murmel::transcribe
