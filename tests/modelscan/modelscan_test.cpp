#include "modelscan/modelscan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child.h"
#include "support/env.h"

namespace murmel::modelscan {
namespace {

using testing::TempDir;
using testing::WriteFile;

using murmel::testing::ScopedEnv;

void MakeDir(const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0755), 0) << p; }

std::vector<std::string> Paths(const std::vector<ModelInfo>& list) {
  std::vector<std::string> out;
  for (const auto& m : list) out.push_back(m.Path);
  return out;
}

TEST(ListTest, FindsRegularBinFilesOnly) {
  TempDir t;
  WriteFile(t / "b.bin", "bb");
  WriteFile(t / "a.bin", "a");
  WriteFile(t / "UPPER.BIN", "x");       // the pattern's letters compare with case
  WriteFile(t / "model.bin.part", "x");  // not "*.bin"
  WriteFile(t / "notes.txt", "x");
  MakeDir(t / "x.bin");  // a folder is skipped
  WriteFile(t / "target.dat", "12345");
  ASSERT_EQ(symlink((t / "target.dat").c_str(), (t / "link.bin").c_str()), 0);   // followed
  ASSERT_EQ(symlink((t / "missing").c_str(), (t / "dangling.bin").c_str()), 0);  // skipped
  ASSERT_EQ(symlink((t / "x.bin").c_str(), (t / "dirlink.bin").c_str()), 0);     // skipped

  auto list = List({t.path()});
  std::vector<ModelInfo> want = {{t / "a.bin", 1}, {t / "b.bin", 2}, {t / "link.bin", 5}};
  EXPECT_EQ(list, want);
}

TEST(ListTest, DeduplicatesAndSortsAcrossFolders) {
  TempDir t;
  MakeDir(t / "M");
  MakeDir(t / "K");
  WriteFile(t / "M/ggml-base.en.bin", "1");
  WriteFile(t / "M/Zeta.bin", "1");
  WriteFile(t / "K/ggml-base.en.bin", "22");
  WriteFile(t / "K/alpha.bin", "1");

  // The same folder written twice (and uncleaned) yields each file once.
  auto list = List({t / "M", t / "K", t.path() + "//M/../M/"});
  EXPECT_EQ(Paths(list), (std::vector<std::string>{t / "K/alpha.bin", t / "K/ggml-base.en.bin",
                                                   t / "M/ggml-base.en.bin", t / "M/Zeta.bin"}));
  EXPECT_EQ(list[1].Size, 2);
}

TEST(ListTest, NothingFoundIsAnEmptyList) {
  TempDir t;
  EXPECT_TRUE(List({}).empty());
  EXPECT_TRUE(List({t / "does-not-exist", t.path()}).empty());
  nlohmann::json j = List({});
  EXPECT_EQ(j.dump(), "[]");
}

TEST(ModelInfoTest, JSONKeys) {
  nlohmann::json j = ModelInfo{"/m/ggml-tiny.bin", 77704715};
  EXPECT_EQ(j.dump(), R"({"path":"/m/ggml-tiny.bin","size":77704715})");
}

TEST(DirsForTest, Table) {
  const std::vector<std::string> known = {"/data/murmel/models", "/data/Kobbelfetch/models"};
  struct Case {
    const char* name;
    std::string model;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"empty", "", known},
      {"white space only", "  \t", known},
      {"inside a known folder", "/data/murmel/models/ggml-base.en.bin", known},
      {"known folder in other letter case", "/DATA/Murmel/MODELS/ggml-base.en.bin", known},
      {"known folder written uncleanly", "/data//murmel/./x/../models/a.bin", known},
      {"outside",
       "/opt/models/ggml-small.bin",
       {"/data/murmel/models", "/data/Kobbelfetch/models", "/opt/models"}},
      {"outside, cleaned",
       "/opt//m/../models/a.bin",
       {"/data/murmel/models", "/data/Kobbelfetch/models", "/opt/models"}},
      {"bare file name", "model.bin", {"/data/murmel/models", "/data/Kobbelfetch/models", "."}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DirsFor(known, c.model), c.want) << c.name;
  }
  EXPECT_EQ(DirsFor({}, "/opt/m/a.bin"), (std::vector<std::string>{"/opt/m"}));
}

TEST(KnownDirsTest, FollowsTheDataFolder) {
  {
    ScopedEnv xdg("XDG_DATA_HOME", "/xdg/share/");
    EXPECT_EQ(KnownDirs(), (std::vector<std::string>{"/xdg/share/murmel/models",
                                                     "/xdg/share/Kobbelfetch/models"}));
    EXPECT_EQ(DirsFor("/xdg/share/MURMEL/models/x.bin"), KnownDirs());
  }
  {
    ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
    ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(KnownDirs(), (std::vector<std::string>{"/home/u/.local/share/murmel/models",
                                                     "/home/u/.local/share/Kobbelfetch/models"}));
  }
  {
    ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
    ScopedEnv home("HOME", std::nullopt);
    EXPECT_TRUE(KnownDirs().empty());
    EXPECT_TRUE(List(DirsFor("")).empty());
    EXPECT_EQ(DirsFor("/opt/m/a.bin"), (std::vector<std::string>{"/opt/m"}));
  }
}

}  // namespace
}  // namespace murmel::modelscan
