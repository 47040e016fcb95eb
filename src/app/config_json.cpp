/*
 * Translates the settings record to and from the JSON object the page exchanges. Writing copies
 * the fields out under fixed keys; reading passes each key to a small typed reader that finds it,
 * checks its JSON type and fills one field, with an empty Error meaning success. The first failure
 * in key order is returned in place of the record, so a caller never gets a half-filled one. A key
 * must be spelled the same in both directions.
 */
#include "app/config_json.h"

#include <cmath>

namespace murmel::app {

nlohmann::ordered_json ConfigToJSON(const config::Config& c) {
  nlohmann::ordered_json j;
  j["whisperPath"] = c.WhisperPath;
  j["modelPath"] = c.ModelPath;
  j["micDevice"] = c.MicDevice;
  j["hotkey"] = c.Hotkey;
  j["hotkeyMode"] = c.HotkeyMode;
  j["autoPaste"] = c.AutoPaste;
  j["keepAudio"] = c.KeepAudio;
  j["language"] = c.Language;
  j["silenceThresholdDb"] = c.SilenceThresholdDB;
  j["uiScale"] = c.UIScale;
  j["whisperIdleUnloadSec"] = c.WhisperIdleUnloadSec;
  return j;
}

namespace {

// Covers an absent key and a wrong type alike.
Error Missing(const char* key, const char* kind) {
  return Error::New(std::string("settings: \"") + key + "\" must be " + kind);
}

Error Str(const nlohmann::json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return Missing(key, "a string");
  out = it->get<std::string>();
  return {};
}

Error Bool(const nlohmann::json& j, const char* key, bool& out) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_boolean()) return Missing(key, "true or false");
  out = it->get<bool>();
  return {};
}

Error Num(const nlohmann::json& j, const char* key, double& out) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return Missing(key, "a number");
  out = it->get<double>();
  if (!std::isfinite(out)) return Missing(key, "a finite number");
  return {};
}

// Accepts a float with no fraction, since a page may send one: 300.0 gives 300, while 300.5 is
// refused.
Error Int(const nlohmann::json& j, const char* key, int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return Missing(key, "a whole number");
  if (it->is_number_float()) {
    double d = it->get<double>();
    // The limit lies below 2^53, where doubles still hold whole numbers exactly, and keeps the
    // cast in range. NaN fails the first test, infinity the second.
    if (d != std::floor(d) || std::fabs(d) > 9.0e15) return Missing(key, "a whole number");
    out = static_cast<int64_t>(d);
    return {};
  }
  // An unsigned value above INT64_MAX would not fit the signed result.
  if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
    return Missing(key, "a whole number");
  out = it->get<int64_t>();
  return {};
}

}  // namespace

Result<config::Config> ConfigFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return Error::New("settings: expected an object");
  config::Config c;
  // The braced list runs all the readers, left to right, before the loop looks at the first error.
  for (Error e : {Str(j, "whisperPath", c.WhisperPath), Str(j, "modelPath", c.ModelPath),
                  Str(j, "micDevice", c.MicDevice), Str(j, "hotkey", c.Hotkey),
                  Str(j, "hotkeyMode", c.HotkeyMode), Bool(j, "autoPaste", c.AutoPaste),
                  Bool(j, "keepAudio", c.KeepAudio), Str(j, "language", c.Language),
                  Num(j, "silenceThresholdDb", c.SilenceThresholdDB), Num(j, "uiScale", c.UIScale),
                  Int(j, "whisperIdleUnloadSec", c.WhisperIdleUnloadSec)}) {
    if (e) return e;
  }
  return c;
}

}  // namespace murmel::app
