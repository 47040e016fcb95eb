/*
 * Checks how the settings file is found, read, merged with defaults, validated and saved, using
 * real files in a temporary folder. A typical test points the environment at that folder, puts a
 * file in place and calls Load or Save. It then compares the returned record, the collected
 * warnings, the bytes on disk and the leftover .tmp files. Byte comparison matters because it
 * shows whether Load wrote the file back. Environment, locale, signal actions and file-size limits
 * belong to the whole process, so tests that change them affect every thread in it.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "records.h"
#include "support/child.h"
#include "support/env.h"
#include "support/locale.h"

namespace murmel::config {
namespace {

namespace fs = std::filesystem;
using murmel::testing::ReadFile;
using murmel::testing::TempDir;
using murmel::testing::WriteFile;
using ojson = nlohmann::ordered_json;

// The exact bytes expected from a save of the defaults: key order, two-space indent, whole numbers
// without a fraction and a final newline. Both paths are empty because a fresh test folder holds
// neither an engine nor a model. Full() also uses this text as its starting point.
const char kDefaultFile[] =
    "{\n"
    "  \"whisperPath\": \"\",\n"
    "  \"modelPath\": \"\",\n"
    "  \"micDevice\": \"\",\n"
    "  \"hotkey\": \"ctrl+alt+space\",\n"
    "  \"hotkeyMode\": \"toggle\",\n"
    "  \"autoPaste\": false,\n"
    "  \"keepAudio\": false,\n"
    "  \"language\": \"en\",\n"
    "  \"silenceThresholdDb\": -50,\n"
    "  \"uiScale\": 1,\n"
    "  \"whisperIdleUnloadSec\": 45\n"
    "}\n";

using murmel::testing::ScopedEnv;

// A data folder and an executable search path of the test's own.
class ConfigTest : public ::testing::Test {
 protected:
  // PATH holds nothing but the empty bin folder, so an engine installed on the machine cannot
  // change the results. The handler locks because some tests call Load and Save from several
  // threads.
  void SetUp() override {
    xdg_.Set(tmp_ / "data");
    fs::create_directories(tmp_ / "bin");
    path_.Set(tmp_ / "bin");
    SetWarningHandler([this](const Warning& w) {
      std::lock_guard lock(mu_);
      warnings_.push_back(w);
    });
  }
  // The handler captures this fixture, so it must be gone before the fixture is destroyed.
  void TearDown() override { SetWarningHandler(nullptr); }

  std::string DataDir() { return tmp_ / "data/murmel"; }
  std::string File() { return DataDir() + "/config.json"; }
  std::string Models() { return DataDir() + "/models"; }
  std::string Sibling() { return tmp_ / "data/Kobbelfetch/models"; }
  void Put(const std::string& text) {
    fs::create_directories(DataDir());
    WriteFile(File(), text);
  }
  // A complete, valid file in nlohmann's own layout (floats as -50.0), with one key replaced.
  static std::string Full(const char* key = nullptr, ojson value = nullptr) {
    // The ordered type keeps the keys in file order. The four-space indent and missing final
    // newline differ from what Save writes, so an unchanged text proves that no write-back took
    // place.
    ojson j = ojson::parse(kDefaultFile);
    // A known key is replaced where it stands, and an unknown one is appended, which is how a test
    // gets a complete file with an extra key.
    if (key) j[key] = value;
    return j.dump(4);
  }
  std::string InstallWhisperCli() {
    std::string p = tmp_ / "bin/whisper-cli";
    WriteFile(p, "#!/bin/sh\n");
    // The stub needs the execute bit to count as a program in a PATH search.
    chmod(p.c_str(), 0755);
    return p;
  }
  // Creates the parent folders first, so a test can name a path in a folder that does not exist
  // yet. The content is a placeholder, since these tests only need the file to be there.
  std::string Touch(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    WriteFile(path, "ggml");
    return path;
  }
  // Copies the texts under the lock, so the result stays valid if another warning arrives later.
  std::vector<std::string> WarningTexts() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& w : warnings_) out.push_back(w.text);
    return out;
  }
  std::vector<std::string> TempFiles() {
    std::vector<std::string> out;
    // With an error code a missing data folder gives an empty list instead of an exception.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(DataDir(), ec)) {
      if (e.path().extension() == ".tmp") out.push_back(e.path().string());
    }
    return out;
  }

  // Declared before the environment members, so it is destroyed after them and the folder outlives
  // the variables that point into it.
  TempDir tmp_;
  // SetUp leaves HOME alone: it only counts when XDG_DATA_HOME gives no absolute path.
  ScopedEnv xdg_{"XDG_DATA_HOME"}, home_{"HOME"}, path_{"PATH"};
  std::mutex mu_;
  std::vector<Warning> warnings_;
};

// Platform and environment are passed in as values, so the Windows rules can be checked on Linux
// and the real environment plays no part.
TEST(Folders, PlatformRules) {
  // Where the data folder is, and the models folder of the sibling app beside it.
  struct Found {
    Platform p;
    // The three texts are LOCALAPPDATA, XDG_DATA_HOME and HOME, in that order.
    Environment env;
    std::string dir, sibling;
  };
  // A relative XDG_DATA_HOME is treated as if it were unset and the folder under HOME is used.
  // Each platform ignores the other's variables, as the Windows row with "/x" and "/h" shows.
  const Found found[] = {
      {Platform::kLinux,
       {"", "/x/data", "/home/u"},
       "/x/data/murmel",
       "/x/data/Kobbelfetch/models"},
      {Platform::kLinux,
       {"", "", "/home/u"},
       "/home/u/.local/share/murmel",
       "/home/u/.local/share/Kobbelfetch/models"},
      {Platform::kLinux,
       {"", "relative", "/home/u"},
       "/home/u/.local/share/murmel",
       "/home/u/.local/share/Kobbelfetch/models"},
      {Platform::kWindows,
       {"C:\\Users\\u\\AppData\\Local", "/x", "/h"},
       "C:\\Users\\u\\AppData\\Local\\murmel",
       "C:\\Users\\u\\AppData\\Local\\Kobbelfetch\\models"},
  };
  for (const auto& c : found) {
    auto dir = DirFor(c.p, c.env);
    ASSERT_TRUE(dir.ok()) << dir.error().message();
    EXPECT_EQ(*dir, c.dir);
    EXPECT_EQ(SiblingModelsDirFor(c.p, c.env), c.sibling);
  }

  // No folder to be found: the error says why, and there is no sibling folder either.
  struct Refused {
    Platform p;
    Environment env;
    std::string error;
  };
  const Refused refused[] = {
      {Platform::kLinux, {"C:\\x", "", ""}, "neither XDG_DATA_HOME nor HOME is set"},
      {Platform::kLinux,
       {"", "rel", ""},
       "XDG_DATA_HOME is not an absolute path and HOME is not set"},
      {Platform::kWindows, {"", "/x", "/h"}, "LOCALAPPDATA is not set"},
  };
  for (const auto& c : refused) {
    auto dir = DirFor(c.p, c.env);
    ASSERT_FALSE(dir.ok()) << *dir;
    EXPECT_EQ(dir.error().message(), c.error);
    // This function has no error to return, so a caller must take an empty text as "no such
    // folder" and not build a path from it.
    EXPECT_EQ(SiblingModelsDirFor(c.p, c.env), "");
  }
}

TEST_F(ConfigTest, NoFolderMeansEveryEntryPointFails) {
  xdg_.Unset();
  home_.Unset();
  const std::string want = "neither XDG_DATA_HOME nor HOME is set";
  EXPECT_EQ(Dir().error().message(), want);
  EXPECT_EQ(Path().error().message(), want);
  EXPECT_EQ(Load().error().message(), want);
  EXPECT_EQ(Save(Defaults()).message(), want);
  // DetectModel reports a missing folder the same way as a missing model, with an empty text.
  EXPECT_EQ(DetectModel(), "");
}

TEST_F(ConfigTest, MissingFileWritesTheDefaultsExactly) {
  auto c = Load();
  ASSERT_TRUE(c.ok()) << c.error().message();
  // Load creates the file itself on a first start, so later starts find every key.
  EXPECT_EQ(ReadFile(File()), kDefaultFile);
  EXPECT_EQ(c->WhisperPath, "");
  EXPECT_EQ(c->ModelPath, "");
  EXPECT_EQ(c->Hotkey, "ctrl+alt+space");
  EXPECT_EQ(c->SilenceThresholdDB, -50);
  EXPECT_EQ(c->UIScale, 1);
  EXPECT_EQ(c->WhisperIdleUnloadSec, 45);
  EXPECT_TRUE(WarningTexts().empty());
  EXPECT_TRUE(TempFiles().empty());
  struct stat st {};
  ASSERT_EQ(stat(File().c_str(), &st), 0);
  // The mask removes the file type bits; what remains must let only the owner read and write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ConfigTest, NullFileStartsWithTheDefaults) {
  // JSON null counts as an object without keys, so every default is merged in and written back.
  // Other values that are not objects, such as an array, are errors.
  Put("null");
  auto c = Load();
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(*c, Defaults());
  EXPECT_EQ(ReadFile(File()), kDefaultFile);
  EXPECT_TRUE(WarningTexts().empty());
}

// The desktop toolkit sets the process locale from the environment; texts and the file keep
// their '.' under a locale with a decimal comma.
TEST_F(ConfigTest, NumbersIgnoreADecimalCommaLocale) {
  // Must stay alive to the end of the test, so that reading, writing and warning texts all run
  // under the comma locale.
  murmel::testing::DecimalCommaLocale de;
  // Without this check the test would pass for no reason on a machine that lacks such a locale.
  ASSERT_EQ(de.failure(), "");
  Put(R"({"uiScale": 9})");
  ASSERT_TRUE(Load().ok());
  EXPECT_EQ(WarningTexts(),
            std::vector<std::string>{"warning: uiScale must be between 0.6 and 1.6; reset to 1"});
  Config c = Defaults();
  c.UIScale = 1.25;
  c.SilenceThresholdDB = -42.5;
  // An Error is true when something failed, so ASSERT_FALSE demands a successful save.
  ASSERT_FALSE(Save(c));
  const std::string text = ReadFile(File());
  EXPECT_NE(text.find("\"uiScale\": 1.25,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"silenceThresholdDb\": -42.5,"), std::string::npos) << text;
  // Reading back under the same locale covers the parser too: one that expected a comma would stop
  // at the dot in 1.25.
  auto back = Load();
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, c);
}

TEST_F(ConfigTest, DefaultsPickUpTheEngineAndAModel) {
  // Engine and model must be in place before Load, which looks for them while it fills in the
  // defaults.
  std::string cli = InstallWhisperCli();
  std::string model = Touch(Models() + "/ggml-tiny.bin");
  auto c = Load();
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->WhisperPath, cli);
  EXPECT_EQ(c->ModelPath, model);
  // The paths found are also stored, not just returned.
  auto j = ojson::parse(ReadFile(File()));
  EXPECT_EQ(j["whisperPath"], cli);
  EXPECT_EQ(j["modelPath"], model);
}

TEST_F(ConfigTest, PartialFileIsMergedAndRewrittenWithAllKeys) {
  // One known key and one unknown one: the first must survive the merge, the second must not stop
  // it.
  Put(R"({"hotkey": "ctrl+shift+d", "someday": [1, 2]})");
  auto c = Load();
  ASSERT_TRUE(c.ok()) << c.error().message();
  Config want = Defaults();
  want.Hotkey = "ctrl+shift+d";
  EXPECT_EQ(*c, want);
  std::string expected = kDefaultFile;
  // 14 is the length of "ctrl+alt+space", so exactly the old value is replaced and the rest of the
  // default text stays.
  expected.replace(expected.find("ctrl+alt+space"), 14, "ctrl+shift+d");
  EXPECT_EQ(ReadFile(File()), expected) << "unknown keys are dropped by the write";
  EXPECT_TRUE(WarningTexts().empty());
}

TEST_F(ConfigTest, CompleteValidFileIsNeverRewritten) {
  // An unknown key alone is no reason to write; only missing keys or changed values are.
  std::string text = Full("extra", "kept until the next save");
  Put(text);
  // The time also reveals a rewrite that happens to produce the same bytes.
  auto before = fs::last_write_time(File());
  auto c = Load();
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(ReadFile(File()), text);
  EXPECT_EQ(fs::last_write_time(File()), before);
  ASSERT_FALSE(Save(*c));
  // An explicit save encodes the record, which has no place for the unknown key, so the text
  // becomes the default file again.
  EXPECT_EQ(ReadFile(File()), kDefaultFile);
}

// Each row changes one key of an otherwise complete file, so only that key's rule can cause a
// warning or a write. The limits 0.6 and 1.6 are themselves allowed, while 1.61 and 0.59 are reset
// to 1. Zero is refused for the silence threshold but accepted for the idle time. Words are
// compared with case, so "EN" and "Push" are reset.
TEST_F(ConfigTest, ValidationRules) {
  struct Case {
    const char* key;
    ojson value;
    std::string warning;  // empty: accepted unchanged
    std::function<bool(const Config&)> check;
  };
  const Case cases[] = {
      {"uiScale", 0.6, "", [](const Config& c) { return c.UIScale == 0.6; }},
      {"uiScale", 1.6, "", [](const Config& c) { return c.UIScale == 1.6; }},
      {"uiScale", 1.61, "warning: uiScale must be between 0.6 and 1.6; reset to 1",
       [](const Config& c) { return c.UIScale == 1; }},
      {"uiScale", 0.59, "warning: uiScale must be between 0.6 and 1.6; reset to 1",
       [](const Config& c) { return c.UIScale == 1; }},
      {"silenceThresholdDb", 0, "warning: silenceThresholdDb must be negative; reset to -50",
       [](const Config& c) { return c.SilenceThresholdDB == -50; }},
      {"silenceThresholdDb", 12.5, "warning: silenceThresholdDb must be negative; reset to -50",
       [](const Config& c) { return c.SilenceThresholdDB == -50; }},
      {"silenceThresholdDb", -0.5, "",
       [](const Config& c) { return c.SilenceThresholdDB == -0.5; }},
      {"whisperIdleUnloadSec", 0, "", [](const Config& c) { return c.WhisperIdleUnloadSec == 0; }},
      {"whisperIdleUnloadSec", -1,
       "warning: whisperIdleUnloadSec must not be negative; reset to 45",
       [](const Config& c) { return c.WhisperIdleUnloadSec == 45; }},
      {"language", "EN", "warning: language must be en, ar, or auto; reset to en",
       [](const Config& c) { return c.Language == "en"; }},
      {"language", "auto", "", [](const Config& c) { return c.Language == "auto"; }},
      {"language", "ar", "", [](const Config& c) { return c.Language == "ar"; }},
      {"hotkeyMode", "Push", "warning: hotkeyMode must be toggle or push; reset to toggle",
       [](const Config& c) { return c.HotkeyMode == "toggle"; }},
      {"hotkeyMode", "push", "", [](const Config& c) { return c.HotkeyMode == "push"; }},
      {"autoPaste", true, "", [](const Config& c) { return c.AutoPaste; }},
      {"micDevice", "Mikrofon (USB) \xe2\x80\x94 \"2\"", "",
       [](const Config& c) { return c.MicDevice == "Mikrofon (USB) \xe2\x80\x94 \"2\""; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value.dump());
    {
      std::lock_guard lock(mu_);
      // Warnings gather for the whole test, so those of the previous row must go first.
      warnings_.clear();
    }
    std::string text = Full(c.key, c.value);
    Put(text);
    auto got = Load();
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_TRUE(c.check(*got));
    if (c.warning.empty()) {
      EXPECT_TRUE(WarningTexts().empty());
      EXPECT_EQ(ReadFile(File()), text) << "accepted values cause no write-back";
    } else {
      EXPECT_EQ(WarningTexts(), std::vector<std::string>{c.warning});
      // Comparing with the encoded result shows that the record in memory and the file on disk
      // agree after a reset.
      EXPECT_EQ(ReadFile(File()), *Encode(*got)) << "a reset is written back";
    }
  }
}

TEST_F(ConfigTest, WarningsComeInRuleOrderWithTheirFormats) {
  // The keys stand in a different order from the expected warnings: uiScale comes first here but
  // fourth in the list. This shows that the order follows the rules and not the file.
  Put(R"({"uiScale": 9, "whisperIdleUnloadSec": -3, "language": "de", "hotkeyMode": "hold",
          "silenceThresholdDb": 3})");
  auto c = Load();
  ASSERT_TRUE(c.ok());
  std::vector<std::string> formats;
  // The format is the text before its values are filled in, so %.1f and %d are still visible.
  for (const auto& w : warnings_) formats.push_back(w.format);
  EXPECT_EQ(formats, (std::vector<std::string>{
                         "warning: silenceThresholdDb must be negative; reset to -50",
                         "warning: hotkeyMode must be toggle or push; reset to toggle",
                         "warning: language must be en, ar, or auto; reset to en",
                         "warning: uiScale must be between %.1f and %.1f; reset to 1",
                         "warning: whisperIdleUnloadSec must not be negative; reset to %d",
                     }));
  // All the values given were bad and all were reset, so nothing but defaults is left.
  EXPECT_EQ(ReadFile(File()), kDefaultFile);
}

// Every failure must leave the file as it was, so that a typing error does not cost the user the
// other settings. An empty file is a parse error, unlike a missing file or null, which give the
// defaults. 1.5 is refused rather than rounded, and 99999999999999999999 does not fit into 64
// bits.
TEST_F(ConfigTest, BadFilesFailAndStayUntouched) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"hotkey": "x",)", "parse error"},
      {"{\"hotkey\": \"x\"} trailing", "parse error"},
      {"", "parse error"},
      {R"({"autoPaste": "yes"})", "autoPaste"},
      {R"({"uiScale": "big"})", "uiScale"},
      {R"({"whisperIdleUnloadSec": 1.5})", "whisperIdleUnloadSec"},
      {R"({"whisperIdleUnloadSec": 99999999999999999999})", "whisperIdleUnloadSec"},
      {R"({"hotkey": 5})", "hotkey"},
      {"[1, 2]", "array"},
      {"\"text\"", "string"},
  };
  for (const auto& [text, needle] : cases) {
    SCOPED_TRACE(text);
    Put(text);
    auto before = fs::last_write_time(File());
    auto c = Load();
    ASSERT_FALSE(c.ok());
    // The second text of each row only has to occur in the message: the faulty key, the kind of
    // value found, or "parse error".
    EXPECT_NE(c.error().message().find(needle), std::string::npos) << c.error().message();
    EXPECT_EQ(ReadFile(File()), text);
    EXPECT_EQ(fs::last_write_time(File()), before);
    EXPECT_TRUE(TempFiles().empty());
  }
}

TEST_F(ConfigTest, PathsAreRepairedOnlyTowardsAFoundDefault) {
  // Three ways to be unusable: the path exists but is a folder, it does not exist, or it is empty.
  std::string bad_paths[] = {tmp_.path() /* a folder */, tmp_ / "missing/whisper-cli", ""};
  for (const auto& bad : bad_paths) {
    SCOPED_TRACE(bad);
    std::string text = Full("whisperPath", bad);
    Put(text);
    auto c = Load();
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c->WhisperPath, bad) << "nothing found: the value stays";
    EXPECT_EQ(ReadFile(File()), text) << "and causes no write-back";
  }
  // Installed only after the first loop, which needs a search that finds nothing. The same three
  // values must now be replaced.
  std::string cli = InstallWhisperCli();
  for (const auto& bad : bad_paths) {
    SCOPED_TRACE(bad);
    Put(Full("whisperPath", bad));
    auto c = Load();
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c->WhisperPath, cli);
    EXPECT_EQ(ojson::parse(ReadFile(File()))["whisperPath"], cli);
  }
  // An existing file is kept even when it is not the found one.
  std::string other = Touch(tmp_ / "elsewhere/whisper-cli");
  // Touch sets no execute bit, so being an existing file is enough for a configured path to be
  // kept.
  Put(Full("whisperPath", other));
  EXPECT_EQ(Load()->WhisperPath, other);

  std::string model = Touch(Models() + "/ggml-base.en.bin");
  // The model path follows the same rule: the file is missing, and a model in the models folder
  // takes its place.
  Put(Full("modelPath", tmp_ / "gone.bin"));
  EXPECT_EQ(Load()->ModelPath, model);
  EXPECT_TRUE(WarningTexts().empty()) << "repairs of paths are silent";
}

TEST_F(ConfigTest, ModelDetectionOrder) {
  struct Case {
    std::vector<std::string>
        files;  // relative to data/: "murmel/models/x" or "Kobbelfetch/models/x"
    // Created as folders although their names end in .bin, to show that only files are taken.
    std::vector<std::string> folders;
    std::string want;
  };
  const std::string m = "murmel/models/", k = "Kobbelfetch/models/";
  const Case cases[] = {
      {{}, {}, ""},
      {{m + "ggml-small.bin", m + "zeta.bin"}, {}, m + "ggml-small.bin"},
      {{m + "b.bin", m + "a.bin"}, {}, m + "a.bin"},
      {{m + "a.bin", m + "Z.bin"}, {}, m + "Z.bin"},
      {{m + "x.BIN", m + "notes.txt"}, {}, ""},
      {{m + "y.bin"}, {m + "ggml-tiny.bin", m + "a.bin"}, m + "y.bin"},
      {{m + "ggml-base.bin", k + "ggml-base.en.bin"}, {}, k + "ggml-base.en.bin"},
      {{m + "ggml-base.en.bin", k + "ggml-base.en.bin"}, {}, m + "ggml-base.en.bin"},
      {{k + "ggml-tiny.bin"}, {}, ""},
      {{m + "ggml-tiny.bin", m + "ggml-tiny.en.bin", m + "ggml-small.en.bin"},
       {},
       m + "ggml-small.en.bin"},
  };
  for (const auto& c : cases) {
    // Files of the previous row would otherwise take part in the search.
    fs::remove_all(tmp_ / "data");
    for (const auto& f : c.files) Touch(tmp_ / ("data/" + f));
    for (const auto& d : c.folders) fs::create_directories(tmp_ / ("data/" + d));
    EXPECT_EQ(DetectModel(), c.want.empty() ? "" : tmp_ / ("data/" + c.want))
        << ::testing::PrintToString(c.files);
  }
}

TEST_F(ConfigTest, SaveFailureLeavesTheOldFileAndNoTemporaryFile) {
  // Running as root, permission bits do not stop writes; a file-size limit does: the write into
  // the temporary file fails with EFBIG after the file was created.
  ASSERT_FALSE(Save(testrecords::A()));
  std::string old = ReadFile(File());
  struct sigaction ign {
  }, prev{};
  // The default action of SIGXFSZ ends the process. With the signal ignored, write returns an
  // error that Save can handle.
  ign.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ign, &prev);
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  // Smaller than an encoded record, so the write cannot complete. Only the soft limit is lowered,
  // because a process may raise that again without special rights.
  small.rlim_cur = 64;
  setrlimit(RLIMIT_FSIZE, &small);
  Error err = Save(testrecords::B());
  // Put back before any check runs: a failed ASSERT leaves the function at once, and the limit
  // would then stay for the tests that follow.
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &prev, nullptr);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("File too large"), std::string::npos) << err.message();
  EXPECT_EQ(ReadFile(File()), old);
  EXPECT_TRUE(TempFiles().empty());

  // The rename fails: a folder with content sits where the file goes.
  fs::remove(File());
  // A file cannot be renamed onto a folder. The inner folder makes it possible to check that Save
  // did not clear the way by deleting things.
  fs::create_directories(File() + "/inside");
  err = Save(testrecords::A());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("rename ", 0), 0u) << err.message();
  EXPECT_TRUE(fs::is_directory(File() + "/inside"));
  EXPECT_TRUE(TempFiles().empty());

  // The data folder cannot be created: its parent is a regular file.
  WriteFile(tmp_ / "plain", "x");
  // The data folder would now be plain/murmel, below a regular file.
  xdg_.Set(tmp_ / "plain");
  err = Save(testrecords::A());
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("Not a directory"), std::string::npos) << err.message();
}

TEST_F(ConfigTest, FailedWriteBackIsOnlyAWarning) {
  // Most keys are missing, so Load has a reason to write the merged record back.
  std::string text = R"({"hotkey": "ctrl+shift+d"})";
  Put(text);
  struct sigaction ign {
  }, prev{};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ign, &prev);
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  small.rlim_cur = 64;
  setrlimit(RLIMIT_FSIZE, &small);
  // Runs under the lowered limit, so reading works but the write-back fails. The caller still gets
  // the merged record, because a full disk or a similar fault should not stop the program from
  // starting.
  auto c = Load();
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &prev, nullptr);
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->Hotkey, "ctrl+shift+d");
  ASSERT_EQ(warnings_.size(), 1u);
  // The format keeps its %v, while the text carries the actual error.
  EXPECT_EQ(warnings_[0].format, "warning: could not persist merged config defaults: %v");
  EXPECT_EQ(warnings_[0].text.rfind("warning: could not persist merged config defaults: write ", 0),
            0u)
      << warnings_[0].text;
  // The old partial file survives, so the next Load can try the merge again.
  EXPECT_EQ(ReadFile(File()), text);
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(ConfigTest, DefaultWarningHandlerPrintsALineOnStandardError) {
  // Passing null brings back the built-in handler, in place of the one from SetUp.
  SetWarningHandler(nullptr);
  Put(Full("language", "fr"));
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(Load().ok());
  std::string err = ::testing::internal::GetCapturedStderr();
  // "2025/03/01 10:20:30 warning: ..."
  ASSERT_GT(err.size(), 20u);
  // The time stamp takes 20 characters: 10 for the date, a space, 8 for the time and another
  // space. The warning therefore starts at index 20, and the size check above keeps substr within
  // the text.
  EXPECT_EQ(err.substr(20), "warning: language must be en, ar, or auto; reset to en\n");
  EXPECT_EQ(err[4], '/');
}

TEST_F(ConfigTest, EncodingIsShortestAndEscaped) {
  Config c = testrecords::A();
  c.MicDevice = "a\"b\\c\nd\x01 \xc3\xa9";
  c.SilenceThresholdDB = -42.25;
  c.UIScale = 1.2;
  auto text = Encode(c);
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find(R"("micDevice": "a\"b\\c\nd\u0001 é",)"), std::string::npos) << *text;
  EXPECT_NE(text->find("\"silenceThresholdDb\": -42.25,\n  \"uiScale\": 1.2,\n"),
            std::string::npos);
  // JSON has no notation for NaN, so Encode fails and Save passes the failure on.
  c.UIScale = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(Encode(c).ok());
  EXPECT_TRUE(Save(c)) << "a record JSON cannot hold is refused";
}

// Two threads overwrite the same file while this one reads it. Save must therefore replace the
// file in one step, so that a reader gets either complete record and never a mixture or a missing
// part.
TEST_F(ConfigTest, ConcurrentSavesAndLoadsSeeWholeRecords) {
  Config a = testrecords::A(), b = testrecords::B();
  a.MicDevice = "mic a";
  b.MicDevice = "mic b";
  ASSERT_FALSE(Save(a));
  std::atomic<bool> stop{false};
  std::vector<std::thread> savers;
  for (const Config* c : {&a, &b}) {
    // The pointer is captured by value because the loop variable is gone by the time the thread
    // uses it.
    savers.emplace_back([&, c] {
      while (!stop) ASSERT_FALSE(Save(*c));
    });
  }
  for (int i = 0; i < 200; i++) {
    auto got = Load();
    ASSERT_TRUE(got.ok()) << got.error().message();
    ASSERT_TRUE(*got == a || *got == b);
  }
  stop = true;
  for (auto& t : savers) t.join();
  // Each save has used up its own temporary file, even with another save running beside it.
  EXPECT_TRUE(TempFiles().empty());
  // A warning would mean that some load saw a value to reset or failed to write back.
  EXPECT_TRUE(WarningTexts().empty());
}

TEST_F(ConfigTest, KilledSaverLeavesTheOldOrTheNewFile) {
  const std::string enc_a = *Encode(testrecords::A()), enc_b = *Encode(testrecords::B());
  ASSERT_FALSE(Save(testrecords::A()));
  // The fixed seed repeats the same delays in each run, though where a kill hits the saver still
  // depends on timing.
  std::mt19937 rng(20261215);
  // Up to 40 ms, to spread the kills from the child's start to the middle of its saves.
  std::uniform_int_distribution<int> delay_us(0, 40000);
  int saw_b = 0, leftovers = 0;
  const int kRounds = 40;
  for (int round = 0; round < kRounds; round++) {
    // Even rounds save record A and odd rounds record B, so the target changes from round to round
    // and both outcomes can be told apart.
    murmel::testing::Child child({MURMEL_CONFIG_SAVE_LOOP, round % 2 ? "b" : "a"},
                                 {"XDG_DATA_HOME=" + tmp_ / "data"}, tmp_ / "saver.log");
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    // SIGKILL cannot be caught, so the child gets no chance to clean up or finish a write.
    ASSERT_EQ(kill(child.pid(), SIGKILL), 0);
    child.Stop(0);
    std::string text = ReadFile(File());
    ASSERT_TRUE(text == enc_a || text == enc_b)
        << "round " << round << ": " << text.size() << " bytes";
    // Adds 1 when record B was found. The count is only printed, since it depends on timing and
    // has no right value.
    saw_b += text == enc_b;
    auto c = Load();
    ASSERT_TRUE(c.ok()) << c.error().message();
    ASSERT_TRUE(*c == testrecords::A() || *c == testrecords::B());
    // Overwritten in each round, so it ends as the number found after the last one and not as a
    // sum.
    leftovers = static_cast<int>(TempFiles().size());
  }
  EXPECT_EQ(ReadFile(tmp_ / "saver.log"), "") << "the saver never failed";
  std::printf("%d of %d kills left record B, %d temporary files left behind\n", saw_b, kRounds,
              leftovers);
  // A kill between creating and renaming the temporary file cannot clean up after itself; the
  // next save removes such leftovers once they are old enough not to belong to a running save.
  for (const auto& t : TempFiles()) {
    // Sets the file's age to one hour, which saves the test from waiting for it to grow old.
    fs::last_write_time(t, fs::file_time_type::clock::now() - std::chrono::hours(1));
  }
  // Has a current time stamp, so it must look like the file of a save still in progress.
  std::string fresh = DataDir() + "/config-fresh.tmp";
  WriteFile(fresh, "in use by another save");
  ASSERT_FALSE(Save(testrecords::A()));
  // Exact equality covers both sides: the aged files are gone and the fresh one is still there. It
  // also shows that this save left no temporary file of its own.
  EXPECT_EQ(TempFiles(), std::vector<std::string>{fresh});
}

}  // namespace
}  // namespace murmel::config
