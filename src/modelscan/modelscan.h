// Model files on disk: the folders where speech models are expected and the *.bin files in them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace murmel::modelscan {

// A model file on disk.
struct ModelInfo {
  std::string Path;  // the cleaned full path
  int64_t Size = 0;  // bytes

  bool operator==(const ModelInfo&) const = default;
};

// {"path": ..., "size": ...}
void to_json(nlohmann::json& j, const ModelInfo& m);

// The folder "models" in the data folder, then the folder "models" of the sibling downloader tool
// (Kobbelfetch) beside the data folder; empty when the data folder cannot be resolved.
std::vector<std::string> KnownDirs();

// KnownDirs, plus the folder of the given model file when it is not already among them (compared
// after lexical cleaning, ignoring letter case).
std::vector<std::string> DirsFor(const std::string& model_path);

// The same, on an explicit list of known folders (the rule behind DirsFor).
std::vector<std::string> DirsFor(std::vector<std::string> known, const std::string& model_path);

// Every regular file (links followed) matching "*.bin" in the folders, without repeats (the
// lower-cased cleaned path is the key), sorted by the lower-cased path. Listing errors are ignored.
std::vector<ModelInfo> List(const std::vector<std::string>& folders);

}  // namespace murmel::modelscan
