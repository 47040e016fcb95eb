// The per-user data folder and the settings file config.json in it.
//
// There is no settings cache: every reader calls Load() afresh, and Save() replaces the file
// atomically (temporary file in the same folder, flushed, renamed into place), so a reader sees
// either the old or the new record, never a partial one.
//
// Data folder (Dir):
//   Linux:   $XDG_DATA_HOME/murmel, else $HOME/.local/share/murmel
//   Windows: %LOCALAPPDATA%\murmel
// Entries in it: config.json (this module), murmel.db (store), murmel.log and murmel.log.1
// (logfile), icon.ico (notify), models/ (modelscan, modelget), recordings/ (audio, store).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace murmel::config {

// The settings record. A plain value: copied, never shared. Fields in file order.
struct Config {
  std::string WhisperPath;           // "whisperPath": full path of whisper-cli
  std::string ModelPath;             // "modelPath": full path of a ggml model file
  std::string MicDevice;             // "micDevice": "" lets capture choose
  std::string Hotkey;                // "hotkey", default "ctrl+alt+space"
  std::string HotkeyMode;            // "hotkeyMode": "toggle" or "push"
  bool AutoPaste = false;            // "autoPaste"
  bool KeepAudio = false;            // "keepAudio"
  std::string Language;              // "language": "en", "ar" or "auto"
  double SilenceThresholdDB = 0;     // "silenceThresholdDb": below 0, default -50
  double UIScale = 0;                // "uiScale": 0.6 ... 1.6, default 1
  int64_t WhisperIdleUnloadSec = 0;  // "whisperIdleUnloadSec": 0 or more, default 45

  bool operator==(const Config&) const = default;
};

// Fixed defaults and limits.
inline constexpr const char* kDefaultHotkey = "ctrl+alt+space";
inline constexpr const char* kDefaultHotkeyMode = "toggle";
inline constexpr const char* kDefaultLanguage = "en";
inline constexpr double kDefaultSilenceThresholdDB = -50;
inline constexpr double kDefaultUIScale = 1;
inline constexpr double kMinUIScale = 0.6;
inline constexpr double kMaxUIScale = 1.6;
inline constexpr int64_t kDefaultWhisperIdleUnloadSec = 45;
inline constexpr const char* kFileName = "config.json";
inline constexpr const char* kAppFolder = "murmel";

// The data folder. Does not create it (each writer creates what it needs). Fails with a message
// naming the missing environment variable(s) when no folder can be derived.
Result<std::string> Dir();
// Dir() joined with "config.json".
Result<std::string> Path();

// The merged, validated settings: the file's values over freshly computed defaults, invalid
// values reset with a warning, the record written back when keys were missing or values were
// reset. A missing file is created with the defaults. A file with a syntax error or a wrongly
// typed value makes Load fail with the parser's error and leaves the file untouched. Keys are
// matched exactly; unknown keys are ignored (and dropped by the next write); a JSON null keeps
// the default.
Result<Config> Load();
// Writes the record atomically to Path(). Does not validate.
Error Save(const Config& c);

// Warnings raised by Load. `format` is the printf-style format prefixed with "warning: ";
// `text` is the format applied to its arguments (what the handler normally records).
struct Warning {
  std::string format;
  std::string text;
};
using WarningHandler = std::function<void(const Warning&)>;
// Installs the handler for warnings; an empty handler restores the initial one, which prints
// the text on standard error with a local date and time in front.
void SetWarningHandler(WarningHandler handler);

// ---- Rules, exposed for the modules that share them and for tests ----

// Defaults: fixed values plus the whisper-cli found on PATH and the detected model.
Config Defaults();
// Model detection: the first existing non-folder of the preferred names in the models folder
// (and the sibling downloader's folder), else the first "*.bin" in the models folder in byte
// order, else "".
std::string DetectModel();

// The file's bytes for a record: a JSON object with the eleven keys in order, two-space
// indentation, floats in shortest form, a final line feed. Fails only for a float that JSON
// cannot hold (NaN, infinities).
Result<std::string> Encode(const Config& c);

// Creates a folder and its missing parents (mode 0755 where modes apply); success when it
// already exists as a folder. Shared by every writer into the data folder.
Error MkdirAll(const std::string& path);

// Environment values the folders are derived from (read by the platform file; the rules here
// are portable and tested on every platform).
struct Environment {
  std::string local_app_data;  // Windows: %LOCALAPPDATA%
  std::string xdg_data_home;   // Linux: $XDG_DATA_HOME
  std::string home;            // Linux: $HOME
};
enum class Platform { kLinux, kWindows };
// The base folder the data folder and the sibling tool's folder live under
// (Linux: $XDG_DATA_HOME or $HOME/.local/share; Windows: %LOCALAPPDATA%).
Result<std::string> BaseDirFor(Platform p, const Environment& env);
// BaseDirFor joined with "murmel".
Result<std::string> DirFor(Platform p, const Environment& env);
// The sibling model downloader's folder: <base>/Kobbelfetch/models; "" without a base folder.
std::string SiblingModelsDirFor(Platform p, const Environment& env);

}  // namespace murmel::config
