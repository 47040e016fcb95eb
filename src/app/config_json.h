// The settings record as it crosses the bridge: a JSON object with the settings file's eleven
// keys.
#pragma once

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "config/config.h"

namespace murmel::app {

nlohmann::ordered_json ConfigToJSON(const config::Config& c);
// Reads a settings object sent by the page. Every key must be present with its JSON type
// (numbers for the floats; an integer for whisperIdleUnloadSec); unknown keys are ignored.
Result<config::Config> ConfigFromJSON(const nlohmann::json& j);

}  // namespace murmel::app
