/*
 * Finds model files on disk. DirsFor combines the known folders with the folder of the configured
 * model, and List turns such a list into one sorted set of regular ".bin" files with their sizes.
 * Folders or files that cannot be read are skipped silently, so an empty result does not tell a
 * missing folder from an empty one.
 */
#include "modelscan/modelscan.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include "base/text.h"
#include "config/config.h"

namespace murmel::modelscan {

namespace fs = std::filesystem;

namespace {

// Name of the sibling model-downloader tool whose models folder is scanned too.
constexpr const char* kSiblingTool = "Kobbelfetch";

bool MatchesBin(const std::string& name) {
  static const std::string ext = ".bin";
  // The length test comes first because the subtraction would wrap around for names shorter than
  // the extension.
  return name.size() >= ext.size() && name.compare(name.size() - ext.size(), ext.size(), ext) == 0;
}

// Names in a folder matching "*.bin" (case as written), in ascending byte order; errors of the
// listing give what could be read.
std::vector<std::string> Matches(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return names;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (MatchesBin(name)) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string Join(const std::string& dir, const std::string& name) {
  return CleanPath(dir + "/" + name);
}

// The folder part of a path, cleaned ("." when there is none).
std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // The slash is kept in the part to be cleaned, so a file directly under the root gives "/" and
  // not an empty path.
  return CleanPath(path.substr(0, slash + 1));
}

}  // namespace

void to_json(nlohmann::json& j, const ModelInfo& m) {
  j = nlohmann::json{{"path", m.Path}, {"size", m.Size}};
}

std::vector<std::string> KnownDirs() {
  auto dir = config::Dir();
  if (!dir.ok() || dir->empty()) return {};
  std::string data = CleanPath(*dir);
  std::string base = DirOf(data);
  // With a data folder of /x/app these are /x/app/models and /x/Kobbelfetch/models; the second is
  // a sibling of the data folder.
  return {Join(data, "models"), Join(Join(base, kSiblingTool), "models")};
}

std::vector<std::string> DirsFor(const std::string& model_path) {
  return DirsFor(KnownDirs(), model_path);
}

std::vector<std::string> DirsFor(std::vector<std::string> known, const std::string& model_path) {
  if (TrimSpace(model_path).empty()) return known;
  std::string folder = DirOf(model_path);
  std::string key = ToLower(folder);
  // Compared without regard to case, so the model's folder is not added twice under another
  // spelling.
  for (const auto& d : known) {
    if (ToLower(CleanPath(d)) == key) return known;
  }
  known.push_back(folder);
  return known;
}

std::vector<ModelInfo> List(const std::vector<std::string>& folders) {
  std::vector<ModelInfo> out;
  std::set<std::string> seen;
  for (const auto& folder : folders) {
    for (const auto& name : Matches(folder)) {
      std::string path = Join(folder, name);
      std::error_code ec;
      fs::file_status st = fs::status(path, ec);  // follows links
      if (ec || !fs::is_regular_file(st)) continue;
      auto size = fs::file_size(path, ec);
      if (ec) continue;
      // Recorded only after the file has passed all checks. Paths differing only in case count as
      // one, and the first found is kept.
      if (!seen.insert(ToLower(path)).second) continue;
      out.push_back(ModelInfo{path, static_cast<int64_t>(size)});
    }
  }
  // Orders by the same lower-case key that seen keeps unique, so no two entries tie and the order
  // does not depend on the folder order.
  std::sort(out.begin(), out.end(), [](const ModelInfo& a, const ModelInfo& b) {
    return ToLower(a.Path) < ToLower(b.Path);
  });
  return out;
}

}  // namespace murmel::modelscan
