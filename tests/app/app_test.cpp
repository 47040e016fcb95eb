// The application object before start-up, argument checks of the bound methods, the settings
// record as it crosses the bridge, and the fatal start-up text.
#include "app/app.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "app/config_json.h"
#include "support/child.h"
#include "support/env.h"

namespace murmel::app {
namespace {

using host::Json;
using testing::TempDir;

// A settings object as the page sends it.
Json PageConfig() {
  // The refusal cases below change one key of this object at a time, so every other value must
  // stay acceptable or the wrong error would be reported. 1.25 has an exact binary form, which
  // lets a test compare it with plain equality.
  return Json{{"whisperPath", "/opt/whisper/whisper-cli"},
              {"modelPath", "/models/ggml-base.en.bin"},
              {"micDevice", ""},
              {"hotkey", "ctrl+alt+space"},
              {"hotkeyMode", "toggle"},
              {"autoPaste", true},
              {"keepAudio", false},
              {"language", "en"},
              {"silenceThresholdDb", -42.5},
              {"uiScale", 1.25},
              {"whisperIdleUnloadSec", 45}};
}

// Every test gets a data folder of its own: some methods load (and so create) the settings.
class AppBeforeStartup : public ::testing::Test {
 protected:
  // app_ is already constructed when this runs, so the folder applies to what the methods look up
  // later, when a test calls them.
  void SetUp() override {
    xdg_.Set(dir_.path());
    methods_ = app_.Methods();
  }
  // Looks a method up by its bound name, as the page would. An unknown name is recorded as a test
  // failure as well as returned as an error, so a test that expects an error cannot pass on a
  // misspelt name.
  Result<Json> Call(const std::string& name, const Json& args = Json::array()) {
    auto it = methods_.find(name);
    if (it == methods_.end()) {
      ADD_FAILURE() << "no bound method " << name;
      return Error::New("missing");
    }
    return it->second(args);
  }

  // Members are destroyed in reverse order: the method table goes before the App it came from, and
  // the environment override ends before its folder object goes.
  TempDir dir_;
  testing::ScopedEnv xdg_{"XDG_DATA_HOME"};
  App app_;
  host::MethodTable methods_;
};

// The arguments here are well formed on purpose: arguments are checked before readiness, so a bad
// one would produce an argument error and hide the guard.
TEST_F(AppBeforeStartup, GuardedMethodsAnswerNotReady) {
  struct Case {
    const char* method;
    Json args;
  };
  const Case cases[] = {
      {"CancelRecording", Json::array()},
      {"CopyTranscript", Json::array({7})},
      {"DeleteTranscript", Json::array({7})},
      {"Devices", Json::array()},
      {"GetConfig", Json::array()},
      {"GetHistory", Json::array({"", 50})},
      {"GetStats", Json::array()},
      {"SetConfig", Json::array({PageConfig()})},
      {"StartRecording", Json::array()},
      {"StopRecording", Json::array()},
  };
  for (const auto& c : cases) {
    auto r = Call(c.method, c.args);
    // A fatal assertion, because the lines after it read r.error(), which needs a failed result.
    ASSERT_FALSE(r.ok()) << c.method;
    EXPECT_EQ(r.error().message(), "application is not ready") << c.method;
    // Checks the error's identity besides its text, so code that matches with Is keeps working.
    EXPECT_TRUE(Is(r.error(), ErrNotReady())) << c.method;
  }
  // Nothing was written: the guard comes before any settings load or save.
  EXPECT_EQ(testing::ReadFile(dir_ / "murmel/config.json"), "");
}

// These methods must answer on an App that was never started, which means they have to cope with
// components that do not exist yet.
TEST_F(AppBeforeStartup, UnguardedMethodsWorkWithoutComponents) {
  auto rec = Call("IsRecording");
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ(*rec, Json(false));

  auto catalog = Call("ModelCatalog");
  ASSERT_TRUE(catalog.ok());
  ASSERT_TRUE(catalog->is_array());
  // The catalog has a fixed size, so adding or removing a model means changing this number too.
  EXPECT_EQ(catalog->size(), 5u);
  for (const auto& item : *catalog) EXPECT_FALSE(item.at("downloading").get<bool>());

  auto models = Call("ListModels");
  ASSERT_TRUE(models.ok());
  EXPECT_EQ(*models, Json::array());  // an empty list, never null

  // The folder downloads go to, for the page to name.
  auto folder = Call("ModelsFolder");
  ASSERT_TRUE(folder.ok());
#ifdef _WIN32
  const std::string data = dir_.path() + "\\murmel";  // %LOCALAPPDATA%\murmel
#else
  const std::string data = dir_.path() + "/murmel";
#endif
  // On Windows the expected text mixes separators: a backslash before murmel, then a forward slash
  // before models.
  EXPECT_EQ(*folder, Json(data + "/models"));

  // Cancelling when nothing is being downloaded counts as success, unlike starting a download.
  EXPECT_TRUE(Call("CancelModelDownload", Json::array({"base.en"})).ok());
  auto dl = Call("DownloadModel", Json::array({"base.en"}));
  EXPECT_FALSE(dl.ok());  // no downloader yet: refused, nothing started
}

// The App is not started here either, yet guarded methods such as CopyTranscript report the
// argument and not the missing start-up. That fixes the order: arguments first, readiness second.
// Positions in the messages count from 1.
TEST_F(AppBeforeStartup, WrongArgumentsAreRefusedWithTheirPosition) {
  struct Case {
    const char* method;
    Json args;
    const char* error;
  };
  // Numbers in strings are not converted, and 18446744073709551615 is whole but does not fit a
  // signed 64-bit integer. An object in place of the argument list counts as a missing argument.
  // GetHistory checks from left to right: with only "x" the first argument passes and the second
  // is reported. SetConfig has two layers: no argument gives its own message, while a present but
  // unsuitable one gets the "settings:" message of the record parser.
  const Case cases[] = {
      {"CopyTranscript", Json::array(), "CopyTranscript: argument 1 must be a whole number"},
      {"CopyTranscript", Json::array({"7"}), "CopyTranscript: argument 1 must be a whole number"},
      {"CopyTranscript", Json::array({1.5}), "CopyTranscript: argument 1 must be a whole number"},
      {"CopyTranscript", Json::array({18446744073709551615ull}),
       "CopyTranscript: argument 1 must be a whole number"},
      {"DeleteTranscript", Json::array({nullptr}),
       "DeleteTranscript: argument 1 must be a whole number"},
      {"DeleteTranscript", Json::object(), "DeleteTranscript: argument 1 must be a whole number"},
      {"GetHistory", Json::array({5, 10}), "GetHistory: argument 1 must be a string"},
      {"GetHistory", Json::array({"x"}), "GetHistory: argument 2 must be a whole number"},
      {"GetHistory", Json::array({"x", "10"}), "GetHistory: argument 2 must be a whole number"},
      {"DownloadModel", Json::array({42}), "DownloadModel: argument 1 must be a string"},
      {"CancelModelDownload", Json::array(), "CancelModelDownload: argument 1 must be a string"},
      {"SetAutostart", Json::array({"yes"}), "SetAutostart: argument 1 must be true or false"},
      {"SetAutostart", Json::array({1}), "SetAutostart: argument 1 must be true or false"},
      {"SetConfig", Json::array(), "SetConfig: argument 1 must be a settings object"},
      {"SetConfig", Json::array({"{}"}), "settings: expected an object"},
      {"SetConfig", Json::array({Json::object()}), "settings: \"whisperPath\" must be a string"},
  };
  for (const auto& c : cases) {
    auto r = Call(c.method, c.args);
    ASSERT_FALSE(r.ok()) << c.method << " " << c.args.dump();
    EXPECT_EQ(r.error().message(), c.error) << c.method << " " << c.args.dump();
  }
}

// The values are picked to expose losses on the way through text: quotes and a non-ASCII letter
// need correct escaping, 0.6 has no exact binary form and so needs enough digits printed, and an
// idle time of 0 must not be mistaken for an absent one.
TEST(ConfigJSON, RoundTripKeepsEveryKeyInFileOrder) {
  config::Config c;
  c.WhisperPath = "/opt/w/whisper-cli";
  c.ModelPath = "/m/ggml-small.bin";
  c.MicDevice = "USB \"Mic\" ü";
  c.Hotkey = "ctrl+shift+f9";
  c.HotkeyMode = "push";
  c.AutoPaste = true;
  c.KeepAudio = true;
  c.Language = "auto";
  c.SilenceThresholdDB = -37.25;
  c.UIScale = 0.6;
  c.WhisperIdleUnloadSec = 0;
  auto j = ConfigToJSON(c);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // This order is not alphabetical, so the check holds only while the JSON object keeps its
  // insertion order.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"whisperPath", "modelPath", "micDevice", "hotkey",
                                      "hotkeyMode", "autoPaste", "keepAudio", "language",
                                      "silenceThresholdDb", "uiScale", "whisperIdleUnloadSec"}));
  // Through text, as the bridge carries it.
  auto back = ConfigFromJSON(nlohmann::json::parse(j.dump()));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, c);
}

// Numbers are judged by value and not by their JSON type: 120.0 has no fraction and becomes the
// integer 120, and -50 becomes the float -50.0. Compare 1.5 for the same idle key, which the next
// test expects to be refused.
TEST(ConfigJSON, AcceptsWholeFloatsAndIgnoresUnknownKeys) {
  Json j = PageConfig();
  j["whisperIdleUnloadSec"] = 120.0;  // a JavaScript number may arrive as a float
  j["silenceThresholdDb"] = -50;      // an integer where a float is expected
  j["extra"] = "ignored";
  auto c = ConfigFromJSON(j);
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->WhisperIdleUnloadSec, 120);
  EXPECT_EQ(c->SilenceThresholdDB, -50.0);
  EXPECT_TRUE(c->AutoPaste);
  EXPECT_EQ(c->UIScale, 1.25);
}

// A missing key and a wrongly typed one give the same message, and no default is filled in for
// either.
TEST(ConfigJSON, RefusesMissingAndWronglyTypedKeys) {
  struct Case {
    const char* key;
    Json value;  // null: the key is removed
    const char* error;
  };
  // Nothing is coerced: 1 is not true and "45" is not a number. 1e300 has no fraction but is far
  // beyond any 64-bit integer, so the range must be checked before converting; the largest
  // unsigned 64-bit value is refused too.
  const Case cases[] = {
      {"whisperPath", nullptr, "settings: \"whisperPath\" must be a string"},
      {"modelPath", 3, "settings: \"modelPath\" must be a string"},
      {"hotkeyMode", false, "settings: \"hotkeyMode\" must be a string"},
      {"autoPaste", "true", "settings: \"autoPaste\" must be true or false"},
      {"keepAudio", 1, "settings: \"keepAudio\" must be true or false"},
      {"language", Json::array({"en"}), "settings: \"language\" must be a string"},
      {"silenceThresholdDb", "-50", "settings: \"silenceThresholdDb\" must be a number"},
      {"uiScale", nullptr, "settings: \"uiScale\" must be a number"},
      {"whisperIdleUnloadSec", 1.5, "settings: \"whisperIdleUnloadSec\" must be a whole number"},
      {"whisperIdleUnloadSec", 1e300, "settings: \"whisperIdleUnloadSec\" must be a whole number"},
      {"whisperIdleUnloadSec", 18446744073709551615ull,
       "settings: \"whisperIdleUnloadSec\" must be a whole number"},
      {"whisperIdleUnloadSec", "45", "settings: \"whisperIdleUnloadSec\" must be a whole number"},
  };
  for (const auto& c : cases) {
    Json j = PageConfig();
    // Null serves as the marker for removal, so this table cannot test a key that is present with
    // a null value.
    if (c.value.is_null()) {
      j.erase(c.key);
    } else {
      j[c.key] = c.value;
    }
    auto r = ConfigFromJSON(j);
    ASSERT_FALSE(r.ok()) << c.key << " " << c.value.dump();
    EXPECT_EQ(r.error().message(), c.error);
  }
  // The last entry wraps a valid record in an array, to show that the parser does not unwrap an
  // argument list itself.
  for (const Json& j : {Json(nullptr), Json("x"), Json::array({PageConfig()})}) {
    auto r = ConfigFromJSON(j);
    ASSERT_FALSE(r.ok()) << j.dump();
    EXPECT_EQ(r.error().message(), "settings: expected an object");
  }
}

// The stage name appears unchanged in parentheses, followed by the complete error text.
TEST(FatalText, NamesStageAndError) {
  EXPECT_EQ(FatalText("log_open", Error::New("open log: permission denied")),
            "murmel could not start (log_open): open log: permission denied");
  EXPECT_EQ(FatalText("tray_start", Error::New("system tray did not become ready")),
            "murmel could not start (tray_start): system tray did not become ready");
  // Wrap puts its context in front, so "load settings" around "bad json" reads "load settings: bad
  // json" and the cause stays visible.
  EXPECT_EQ(FatalText("config_load", Error::Wrap("load settings", Error::New("bad json"))),
            "murmel could not start (config_load): load settings: bad json");
}

}  // namespace
}  // namespace murmel::app
