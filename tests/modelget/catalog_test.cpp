// The annotated catalog and installedPath over real folders and a real settings file.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"
#include "modelget/modelget.h"
#include "modelscan/modelscan.h"

namespace murmel::modelget {
namespace {

using test::DataHome;
using test::MkdirAll;
using test::ScopedEnv;
using testing::WriteFile;

// Returns a reference into `items`, so the vector must outlive it: keep the catalog in a variable
// and do not pass a temporary. A missing id throws, which fails the test at once instead of
// comparing against a blank entry.
const Item& Find(const std::vector<Item>& items, const std::string& id) {
  for (const auto& it : items) {
    if (it.ID == id) return it;
  }
  throw std::runtime_error("no entry " + id);
}

// The folder must be made first, because a new DataHome has no murmel folder yet. Building the
// text with the JSON library takes care of escaping the path.
void WriteModelPath(const DataHome& home, const std::string& model) {
  MkdirAll(home.Base() + "/murmel");
  WriteFile(home.ConfigFile(), nlohmann::json{{"modelPath", model}}.dump());
}

TEST(CatalogTest, SameFileInBothKnownFolders) {
#ifdef _WIN32
  GTEST_SKIP() << "not adapted to Windows yet: the fixture's second known folder is not among "
                  "KnownDirs() there, and its paths mix separators";
#endif
  DataHome home;
  MkdirAll(home.Models());
  MkdirAll(home.Sibling());
  WriteFile(home.Models() + "/ggml-base.en.bin", "m");
  WriteFile(home.Sibling() + "/ggml-base.en.bin", "k");

  // The scan reports both copies, but the catalog folds them into one entry per model, so its size
  // stays at five.
  EXPECT_EQ(modelscan::List(modelscan::KnownDirs()).size(), 2u);
  auto items = Catalog(nullptr);
  ASSERT_EQ(items.size(), 5u);
  // ".../Kobbelfetch/..." sorts before ".../murmel/..." when case is ignored.
  const Item& base = Find(items, "base.en");
  EXPECT_TRUE(base.Installed);
  EXPECT_EQ(base.Path, home.Sibling() + "/ggml-base.en.bin");
  // The detected (configured) model is the data folder's copy, not the reported one.
  EXPECT_FALSE(base.Active);
  EXPECT_EQ(installedPath("ggml-base.en.bin"), home.Sibling() + "/ggml-base.en.bin");
  for (const auto& it : items) {
    if (it.ID != "base.en") {
      EXPECT_FALSE(it.Installed) << it.ID;
    }
    EXPECT_FALSE(it.Downloading) << it.ID;
  }
}

TEST(CatalogTest, ConfiguredModelOutsideTheKnownFolders) {
  DataHome home;
  testing::TempDir other;
  WriteFile(other / "ggml-small.bin", "s");
  WriteModelPath(home, other / "ggml-small.bin");

  auto items = Catalog(nullptr);
  const Item& small = Find(items, "small");
  EXPECT_TRUE(small.Installed);
  EXPECT_TRUE(small.Active);
  EXPECT_EQ(small.Path, other / "ggml-small.bin");
  // Ignoring case also holds for a configured file outside the known folders, and the answer keeps
  // the spelling of the real file.
  EXPECT_EQ(installedPath("GGML-SMALL.BIN"), other / "ggml-small.bin");
  EXPECT_FALSE(Find(items, "tiny.en").Installed);
}

TEST(CatalogTest, ActiveComparesCleanedPaths) {
  DataHome home;
  MkdirAll(home.Models());
  WriteFile(home.Models() + "/ggml-tiny.en.bin", "t");
  WriteFile(home.Models() + "/GGML-Large-v3-Turbo.bin", "l");  // file names match without case
  WriteFile(home.Models() + "/ggml-small.BIN", "x");           // not "*.bin"
  // The doubled slash and the "." vanish when the path is cleaned, which leaves Models() +
  // "/ggml-tiny.en.bin". Compared as plain text the two would differ and the model would not show
  // as active.
  WriteModelPath(home, home.Base() + "//murmel/./models/ggml-tiny.en.bin");

  auto items = Catalog(nullptr);
  EXPECT_TRUE(Find(items, "tiny.en").Active);
  EXPECT_TRUE(Find(items, "tiny.en").Installed);
  EXPECT_TRUE(Find(items, "large-v3-turbo").Installed);
  EXPECT_FALSE(Find(items, "large-v3-turbo").Active);
  EXPECT_EQ(Find(items, "large-v3-turbo").Path, home.Models() + "/GGML-Large-v3-Turbo.bin");
  EXPECT_FALSE(Find(items, "small").Installed);
  EXPECT_EQ(Find(items, "small").Path, "");
}

// With neither variable set there is no data folder to look in. The catalog must then still work
// and return the built-in entries unchanged, in their order.
TEST(CatalogTest, NoDataFolder) {
  ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
  ScopedEnv home("HOME", std::nullopt);
  auto items = Catalog(nullptr);
  ASSERT_EQ(items.size(), 5u);
  for (size_t i = 0; i < items.size(); i++) EXPECT_EQ(items[i], Entries()[i]);
  EXPECT_EQ(installedPath("ggml-tiny.en.bin"), "");
  EXPECT_EQ(Start(nullptr, "tiny.en").message(), "model downloader is not ready");
}

}  // namespace
}  // namespace murmel::modelget
