// Where models are downloaded from. Users always get the public model repository over TLS
// verified against the system's trust store; an automated test run may point the downloader at a
// source of its own (`--model-source <https URL>`) trusted through a CA file of its own
// (`--model-ca <PEM file>`). Both are refused unless `--automation` is given too.
#pragma once

#include <optional>
#include <string>

#include "base/result.h"

namespace murmel::app {

struct ModelSource {
  std::string base_url;  // ends in "/"; the catalog's file name is appended
  std::string ca_file;   // empty: the system's trust store
};

// Takes --model-source and --model-ca ("--flag value" or "--flag=value") out of argv, so that
// the toolkit never sees them, and gives what they ask for (nothing when neither is given).
// Fails, leaving argv as it was, when one is given without --automation, without a value, more
// than once, with a source that is not an https:// address, or with a CA file that cannot be
// read.
Result<std::optional<ModelSource>> TakeModelSource(int& argc, char** argv);

}  // namespace murmel::app
