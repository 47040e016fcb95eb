/*
 * Finds the folder that holds config.json, turns the settings record into JSON and back, and keeps
 * the saved file complete and within limits. A load reads and parses the file, lays its values
 * over freshly computed defaults, resets what is out of range and saves again if anything was
 * added or changed. A save encodes in memory, replaces the file through the platform calls and
 * then sweeps old temporary files. The warning handler is the one thing kept between calls,
 * guarded by handler_mu. The folder rules take platform and environment as arguments, so either
 * system's paths can be computed anywhere.
 */
#include "config/config.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "base/try.h"
#include "config/platform.h"

namespace murmel::config {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

const char* Sep(Platform p) { return p == Platform::kWindows ? "\\" : "/"; }

// Adds a separator only where one is needed: "/a/" and "b" give "/a/b", and on Windows a trailing
// "/" or "\" both count. On Linux a backslash is an ordinary file name character, so it does not.
// An empty first part returns b alone, without a leading separator.
std::string JoinPath(Platform p, std::string a, std::string_view b) {
  if (!a.empty() && a.back() != '/' && !(p == Platform::kWindows && a.back() == '\\')) a += Sep(p);
  a += b;
  return a;
}

// ---- warnings ----

void DefaultHandler(const Warning& w) {
  // Like the ordinary process logger: local date and time, then the text, one line.
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // Fills the caller's own tm, unlike localtime with its shared buffer, because several threads
  // may warn at once.
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = stamp + w.text;
  if (line.empty() || line.back() != '\n') line += '\n';
  // One call for the whole line, so that lines written by several threads do not mix.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::shared_mutex handler_mu;
WarningHandler handler;  // empty: DefaultHandler; guarded by handler_mu

// The handler is copied under the lock and called after the lock is released. It may therefore
// call SetWarningHandler itself, and a slow one does not block a replacement. The price is that a
// handler just replaced can still receive a warning that was already on its way.
void Warn(std::string format, std::string text) {
  WarningHandler h;
  {
    std::shared_lock lock(handler_mu);
    h = handler;
  }
  Warning w{"warning: " + std::move(format), "warning: " + std::move(text)};
  if (h) {
    h(w);
  } else {
    DefaultHandler(w);
  }
}

// ---- decoding ----

const char* JsonKind(const ojson& v) {
  switch (v.type()) {
    case ojson::value_t::null: return "null";
    case ojson::value_t::object: return "object";
    case ojson::value_t::array: return "array";
    case ojson::value_t::string: return "string";
    case ojson::value_t::boolean: return "bool";
    case ojson::value_t::number_integer:
    case ojson::value_t::number_unsigned:
    case ojson::value_t::number_float: return "number";
    default: return "value";
  }
}

// Numbers are quoted in the message, other kinds only named: 1.5 for whisperIdleUnloadSec gives
// "cannot unmarshal number 1.5 into field whisperIdleUnloadSec of type int".
Error TypeError(const ojson& v, std::string_view key, std::string_view want) {
  std::string what = JsonKind(v);
  if (v.is_number()) what += " " + v.dump();
  return Error::New("json: cannot unmarshal " + what + " into field " + std::string(key) +
                    " of type " + std::string(want));
}

// The four decoders share one contract: a missing key or a null leaves out as it was, a wrong type
// returns an error, and out is written only on success. Load depends on this, since it passes in
// fields that already hold the defaults.
Error DecodeString(const ojson& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return TypeError(*it, key, "string");
  out = it->get<std::string>();
  return {};
}

// Nothing is converted: 0, 1 and "true" are type errors here.
Error DecodeBool(const ojson& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_boolean()) return TypeError(*it, key, "bool");
  out = it->get<bool>();
  return {};
}

// Whole numbers are accepted too, so -50 and -50.0 read the same.
Error DecodeFloat(const ojson& obj, const char* key, double& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_number()) return TypeError(*it, key, "float64");
  double v = it->get<double>();
  // A NaN would slip through the range checks in Load, because comparisons with it are false, and
  // Encode would then refuse the record.
  if (!std::isfinite(v)) return TypeError(*it, key, "float64");
  out = v;
  return {};
}

Error DecodeInt(const ojson& obj, const char* key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  // The parser stores negative whole numbers as signed and the others as unsigned, and
  // is_number_integer() is true for both, hence the second test. So -5 is taken here and 45 below.
  // 45.0 is a float and ends as a type error, as does 9223372036854775808, one above the largest
  // int64_t.
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    out = it->get<int64_t>();
    return {};
  }
  if (it->is_number_unsigned()) {
    auto u = it->get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(u);
      return {};
    }
  }
  return TypeError(*it, key, "int");
}

// Load writes the file back when one of these keys is absent. The list must match the fields in
// Encode: a key listed only here would cause a rewrite at every load, and one written only by
// Encode would not be added to older files.
constexpr const char* kKeys[] = {
    "whisperPath", "modelPath", "micDevice",          "hotkey",  "hotkeyMode",          "autoPaste",
    "keepAudio",   "language",  "silenceThresholdDb", "uiScale", "whisperIdleUnloadSec"};

// An existing entry that is not a folder (symbolic links followed).
bool IsExistingFile(const std::string& p) {
  if (p.empty()) return false;
  std::error_code ec;
  auto st = fs::status(p, ec);
  // An entry whose status cannot be read counts as not existing.
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

// An error is returned in either case, but missing is set only for ENOENT. That lets Load tell a
// first run from a file that is there and cannot be read.
Result<std::string> ReadWholeFile(const std::string& path, bool& missing) {
  missing = false;
  errno = 0;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    int e = errno;
    if (e == ENOENT) {
      missing = true;
    }
    return Error::FromErrno("open " + path, e);
  }
  std::string data;
  char buf[65536];
  for (;;) {
    size_t n = std::fread(buf, 1, sizeof buf, f);
    data.append(buf, n);
    // A short count means end of file or an error, and ferror tells which. A file of exactly 65536
    // bytes takes a second read that returns 0.
    if (n < sizeof buf) {
      if (std::ferror(f)) {
        // Taken before fclose can change errno. EIO stands in if the read left it at zero.
        int e = errno;
        std::fclose(f);
        return Error::FromErrno("read " + path, e ? e : EIO);
      }
      break;
    }
  }
  std::fclose(f);
  return data;
}

std::string StripParserPrefix(std::string msg) {
  // nlohmann prefixes its messages with "[json.exception.<kind>.<id>] ".
  if (msg.rfind("[json.exception.", 0) == 0) {
    auto close = msg.find("] ");
    if (close != std::string::npos) msg.erase(0, close + 2);
  }
  return msg;
}

// A save that was killed half-way (power loss, SIGKILL) leaves its temporary file behind. Such
// leftovers are removed by the next save once they are clearly not in use by a save running
// right now.
void RemoveStaleTemporaryFiles(const std::string& dir) {
  constexpr auto kStale = std::chrono::minutes(10);
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // 11 is the length of "config-" plus ".tmp", so prefix and suffix cannot overlap. config.json
    // has no hyphen after "config" and does not match.
    if (name.size() < 11 || name.rfind("config-", 0) != 0 ||
        name.compare(name.size() - 4, 4, ".tmp") != 0) {
      continue;
    }
    // Separate from ec, so that trouble with one entry skips that entry and does not end the loop.
    // A leftover that cannot be removed is simply met again by the next save.
    std::error_code tec;
    if (!it->is_regular_file(tec) || tec) continue;
    auto mtime = it->last_write_time(tec);
    if (!tec && now - mtime > kStale) fs::remove(it->path(), tec);
  }
}

}  // namespace

// ---- folders ----

Result<std::string> BaseDirFor(Platform p, const Environment& env) {
  if (p == Platform::kWindows) {
    if (env.local_app_data.empty()) return Error::New("LOCALAPPDATA is not set");
    return env.local_app_data;
  }
  // XDG base directories: a relative $XDG_DATA_HOME is invalid and ignored.
  if (!env.xdg_data_home.empty() && env.xdg_data_home[0] == '/') return env.xdg_data_home;
  if (!env.home.empty()) return JoinPath(p, env.home, ".local/share");
  // A value that gets this far is relative, so the message can say that it was set but not usable.
  if (!env.xdg_data_home.empty()) {
    return Error::New("XDG_DATA_HOME is not an absolute path and HOME is not set");
  }
  return Error::New("neither XDG_DATA_HOME nor HOME is set");
}

Result<std::string> DirFor(Platform p, const Environment& env) {
  auto base = TRY(BaseDirFor(p, env));
  return JoinPath(p, base, kAppFolder);
}

std::string SiblingModelsDirFor(Platform p, const Environment& env) {
  auto base = BaseDirFor(p, env);
  if (!base) return "";
  return JoinPath(p, JoinPath(p, *base, "Kobbelfetch"), "models");
}

Result<std::string> Dir() { return DirFor(platform::Current(), platform::ReadEnvironment()); }

Result<std::string> Path() {
  auto dir = TRY(Dir());
  return JoinPath(platform::Current(), dir, kFileName);
}

Error MkdirAll(const std::string& path) { return platform::MkdirAll(path); }

// ---- defaults ----

std::string DetectModel() {
  Platform p = platform::Current();
  Environment env = platform::ReadEnvironment();
  auto dir = DirFor(p, env);
  if (!dir) return "";
  std::string m = JoinPath(p, *dir, "models");
  std::string k = SiblingModelsDirFor(p, env);
  // The order is the preference: base, small, tiny, and within a size the English model before the
  // multilingual one. With ggml-small.bin and ggml-tiny.en.bin both present, ggml-small.bin wins.
  // The sibling folder is searched for ggml-base.en.bin only.
  const std::string candidates[] = {
      JoinPath(p, m, "ggml-base.en.bin"), JoinPath(p, k, "ggml-base.en.bin"),
      JoinPath(p, m, "ggml-base.bin"),    JoinPath(p, m, "ggml-small.en.bin"),
      JoinPath(p, m, "ggml-small.bin"),   JoinPath(p, m, "ggml-tiny.en.bin"),
      JoinPath(p, m, "ggml-tiny.bin"),
  };
  for (const auto& c : candidates) {
    if (IsExistingFile(c)) return c;
  }
  // Any other model file: the first "*.bin" (letter case as written) in byte order. Folders are
  // skipped: they can never be loaded as a model.
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(m, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".bin") == 0) names.push_back(name);
  }
  // Directory order is unspecified, so sorting makes the choice repeatable. Byte order puts
  // "Z.bin" before "a.bin".
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    std::string full = JoinPath(p, m, n);
    if (IsExistingFile(full)) return full;
  }
  return "";
}

// Searches the disk at each call, so two calls can differ when programs or models come and go.
// Both paths are empty if nothing is found. MicDevice, AutoPaste and KeepAudio keep the values
// from the struct.
Config Defaults() {
  Config c;
  c.Hotkey = kDefaultHotkey;
  c.HotkeyMode = kDefaultHotkeyMode;
  c.Language = kDefaultLanguage;
  c.SilenceThresholdDB = kDefaultSilenceThresholdDB;
  c.UIScale = kDefaultUIScale;
  c.WhisperIdleUnloadSec = kDefaultWhisperIdleUnloadSec;
  c.WhisperPath = platform::FindProgram("whisper-cli");
  c.ModelPath = DetectModel();
  return c;
}

// ---- encoding ----

Result<std::string> Encode(const Config& c) {
  // Quotes and escapes a string. Invalid UTF-8 is replaced by U+FFFD, where the default mode of
  // dump would throw.
  auto str = [](const std::string& s) {
    return ojson(s).dump(-1, ' ', false, ojson::error_handler_t::replace);
  };
  for (double v : {c.SilenceThresholdDB, c.UIScale}) {
    if (!std::isfinite(v)) {
      return Error::New("json: unsupported value: " + FormatFloat(v));
    }
  }
  std::string out = "{\n";
  // value must already be JSON text. The last field leaves out the comma, so a field added after
  // whisperIdleUnloadSec has to take over that flag.
  auto field = [&](const char* key, const std::string& value, bool last = false) {
    out += "  \"";
    out += key;
    out += "\": ";
    out += value;
    out += last ? "\n" : ",\n";
  };
  field("whisperPath", str(c.WhisperPath));
  field("modelPath", str(c.ModelPath));
  field("micDevice", str(c.MicDevice));
  field("hotkey", str(c.Hotkey));
  field("hotkeyMode", str(c.HotkeyMode));
  field("autoPaste", c.AutoPaste ? "true" : "false");
  field("keepAudio", c.KeepAudio ? "true" : "false");
  field("language", str(c.Language));
  field("silenceThresholdDb", FormatFloatJSON(c.SilenceThresholdDB));
  field("uiScale", FormatFloatJSON(c.UIScale));
  field("whisperIdleUnloadSec", std::to_string(c.WhisperIdleUnloadSec), true);
  out += "}\n";
  return out;
}

// ---- load and save ----

Error Save(const Config& c) {
  auto path = TRY(Path());
  std::string dir = fs::path(path).parent_path().string();
  TRY(platform::MkdirAll(dir));
  // Encoded in full before the file is touched: a record that cannot be encoded leaves the old
  // settings in place.
  auto bytes = TRY(Encode(c));
  TRY(platform::WriteFileAtomic(dir, path, bytes));
  RemoveStaleTemporaryFiles(dir);
  return {};
}

Result<Config> Load() {
  auto path = TRY(Path());

  bool missing = false;
  auto data = ReadWholeFile(path, missing);
  if (!data) {
    // Only a missing file is replaced by defaults. Doing so after any other read error would
    // overwrite settings that still exist. A failed save here fails the load, unlike the
    // write-back at the end.
    if (!missing) return data.error();
    Config d = Defaults();
    TRY(Save(d));
    return d;
  }

  // Stays unchanged as the reference for the path repair below, while c takes the file's values.
  const Config d = Defaults();

  ojson obj;
  try {
    obj = ojson::parse(*data);
  } catch (const ojson::exception& e) {
    return Error::New(StripParserPrefix(e.what()));
  }
  // A file holding just null is read as an empty object: defaults, written back in full.
  if (obj.is_null()) obj = ojson::object();
  if (!obj.is_object()) {
    return Error::New(std::string("json: cannot unmarshal ") + JsonKind(obj) +
                      " into the settings object");
  }

  Config c = d;
  // The list is built before the loop starts, so all decoders run, and the first error in list
  // order is returned.
  for (Error err :
       {DecodeString(obj, "whisperPath", c.WhisperPath),
        DecodeString(obj, "modelPath", c.ModelPath), DecodeString(obj, "micDevice", c.MicDevice),
        DecodeString(obj, "hotkey", c.Hotkey), DecodeString(obj, "hotkeyMode", c.HotkeyMode),
        DecodeBool(obj, "autoPaste", c.AutoPaste), DecodeBool(obj, "keepAudio", c.KeepAudio),
        DecodeString(obj, "language", c.Language),
        DecodeFloat(obj, "silenceThresholdDb", c.SilenceThresholdDB),
        DecodeFloat(obj, "uiScale", c.UIScale),
        DecodeInt(obj, "whisperIdleUnloadSec", c.WhisperIdleUnloadSec)}) {
    if (err) return err;
  }

  bool write_back = false;
  // A key holding null counts as present and does not cause a write-back by itself.
  for (const char* key : kKeys) {
    if (!obj.contains(key)) write_back = true;
  }

  // From here on a bad value is reset with a warning and does not fail the load. Zero is already
  // bad here: 0 becomes -50.
  if (c.SilenceThresholdDB >= 0) {
    Warn("silenceThresholdDb must be negative; reset to -50",
         "silenceThresholdDb must be negative; reset to -50");
    c.SilenceThresholdDB = kDefaultSilenceThresholdDB;
    write_back = true;
  }
  if (c.HotkeyMode != "toggle" && c.HotkeyMode != "push") {
    Warn("hotkeyMode must be toggle or push; reset to toggle",
         "hotkeyMode must be toggle or push; reset to toggle");
    c.HotkeyMode = kDefaultHotkeyMode;
    write_back = true;
  }
  if (c.Language != "en" && c.Language != "ar" && c.Language != "auto") {
    Warn("language must be en, ar, or auto; reset to en",
         "language must be en, ar, or auto; reset to en");
    c.Language = kDefaultLanguage;
    write_back = true;
  }
  if (obj.contains("uiScale")) {
    // Both limits are allowed: 1.6 stays, 1.7 becomes 1 and is written back.
    if (c.UIScale < kMinUIScale || c.UIScale > kMaxUIScale) {
      Warn("uiScale must be between %.1f and %.1f; reset to 1",
           "uiScale must be between " + FormatFixed(kMinUIScale, 1) + " and " +
               FormatFixed(kMaxUIScale, 1) + "; reset to 1");
      c.UIScale = kDefaultUIScale;
      write_back = true;
    }
  } else {
    c.UIScale = kDefaultUIScale;
  }
  if (obj.contains("whisperIdleUnloadSec")) {
    if (c.WhisperIdleUnloadSec < 0) {
      Warn("whisperIdleUnloadSec must not be negative; reset to %d",
           "whisperIdleUnloadSec must not be negative; reset to " +
               std::to_string(kDefaultWhisperIdleUnloadSec));
      c.WhisperIdleUnloadSec = kDefaultWhisperIdleUnloadSec;
      write_back = true;
    }
  } else {
    c.WhisperIdleUnloadSec = kDefaultWhisperIdleUnloadSec;
  }
  // The saved path is replaced only if it names no file and a fresh search found a different one.
  // If the search found nothing, the old path stays and works again once its file returns. No
  // warning is raised.
  if (!IsExistingFile(c.WhisperPath) && !d.WhisperPath.empty() && d.WhisperPath != c.WhisperPath) {
    c.WhisperPath = d.WhisperPath;
    write_back = true;
  }
  if (!IsExistingFile(c.ModelPath) && !d.ModelPath.empty() && d.ModelPath != c.ModelPath) {
    c.ModelPath = d.ModelPath;
    write_back = true;
  }

  if (write_back) {
    // The merged record is usable even if it cannot be saved, so this only warns. The next load
    // finds the same gaps and tries again.
    if (Error err = Save(c)) {
      Warn("could not persist merged config defaults: %v",
           "could not persist merged config defaults: " + err.message());
    }
  }
  return c;
}

void SetWarningHandler(WarningHandler h) {
  std::unique_lock lock(handler_mu);
  handler = std::move(h);
}

}  // namespace murmel::config
