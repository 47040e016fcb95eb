#include <X11/Xlib.h>
#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/loop_call_linux.h"
#include "base/program.h"
#include "base/try.h"
#include "hotkey/hotkey.h"
#include "hotkey/x11_keys.h"
#include "shortcut/shortcut.h"

namespace murmel::shortcut {

namespace {

constexpr const char* kMediaKeys = "org.gnome.settings-daemon.plugins.media-keys";
constexpr const char* kCustom = "org.gnome.settings-daemon.plugins.media-keys.custom-keybinding";
constexpr const char* kListKey = "custom-keybindings";
// murmel's own entry: a path no other program uses (GNOME's own are custom0, custom1, ...).
constexpr const char* kPath =
    "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/murmel-toggle/";
constexpr const char* kName = "murmel: start or stop dictation";

struct Unref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
using Settings = std::unique_ptr<GSettings, Unref>;

bool OnGnome() {
  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  if (!desktop) return false;
  std::string d(desktop);
  std::transform(d.begin(), d.end(), d.begin(), [](unsigned char c) { return std::tolower(c); });
  size_t start = 0;
  while (start <= d.size()) {
    size_t end = d.find(':', start);
    if (end == std::string::npos) end = d.size();
    if (d.substr(start, end - start) == "gnome") return true;
    start = end + 1;
  }
  return false;
}

bool SchemasInstalled() {
  GSettingsSchemaSource* src = g_settings_schema_source_get_default();
  if (!src) return false;
  for (const char* id : {kMediaKeys, kCustom}) {
    GSettingsSchema* s = g_settings_schema_source_lookup(src, id, TRUE);
    if (!s) return false;
    g_settings_schema_unref(s);
  }
  return true;
}

std::vector<std::string> List(GSettings* s) {
  std::vector<std::string> out;
  gchar** list = g_settings_get_strv(s, kListKey);
  for (gchar** p = list; p && *p; p++) out.emplace_back(*p);
  g_strfreev(list);
  return out;
}

bool SetList(GSettings* s, const std::vector<std::string>& list) {
  std::vector<const gchar*> v;
  for (const auto& e : list) v.push_back(e.c_str());
  v.push_back(nullptr);
  return g_settings_set_strv(s, kListKey, v.data());
}

std::string GetString(GSettings* s, const char* key) {
  gchar* v = g_settings_get_string(s, key);
  std::string out = v ? v : "";
  g_free(v);
  return out;
}

// The settings backend watches its store from the main loop, and the keyfile backend (used in
// sandboxes and when GSETTINGS_BACKEND=keyfile) reloads its file there without a lock: a change
// made on another thread at the same time can be undone by a reload of the file as it was a moment
// before. So every read and write of ours runs on the loop's thread, or right here when no loop
// runs. A loop that does not take the call up in this time is not running any more (the app is
// shutting down): give up rather than hold up the exit.
constexpr auto kLoopWait = std::chrono::seconds(10);

template <class T>
std::optional<T> OnLoopThread(std::function<T()> fn) {
  return glib::CallOnLoop<T>(std::move(fn), kLoopWait);
}

Error NoAnswer(const char* what) {
  return Error::Wrap(what, Error::New("the desktop's settings did not answer"));
}

State CurrentHere() {
  State st;
  if (!OnGnome() || !SchemasInstalled()) return st;
  st.offered = true;
  Settings keys(g_settings_new(kMediaKeys));
  auto list = List(keys.get());
  st.added = std::find(list.begin(), list.end(), kPath) != list.end();
  if (st.added) {
    Settings ours(g_settings_new_with_path(kCustom, kPath));
    st.binding = GetString(ours.get(), "binding");
    st.command = GetString(ours.get(), "command");
  }
  return st;
}

Error AddHere(const std::string& accel, const std::string& command) {
  if (!CurrentHere().offered) return Error::New("this desktop has no custom shortcut settings");
  Settings ours(g_settings_new_with_path(kCustom, kPath));
  bool ok = g_settings_set_string(ours.get(), "name", kName) &&
            g_settings_set_string(ours.get(), "command", command.c_str()) &&
            g_settings_set_string(ours.get(), "binding", accel.c_str());
  Settings keys(g_settings_new(kMediaKeys));
  auto list = List(keys.get());
  if (ok && std::find(list.begin(), list.end(), kPath) == list.end()) {
    list.emplace_back(kPath);
    ok = SetList(keys.get(), list);
  }
  g_settings_sync();
  if (!ok) {
    return Error::Wrap("add desktop shortcut", Error::New("the desktop's settings are read-only"));
  }
  return {};
}

Error RemoveHere() {
  if (!CurrentHere().offered) return {};
  Settings keys(g_settings_new(kMediaKeys));
  auto list = List(keys.get());
  auto n = std::erase(list, std::string(kPath));
  bool ok = n == 0 || SetList(keys.get(), list);
  Settings ours(g_settings_new_with_path(kCustom, kPath));
  for (const char* key : {"name", "command", "binding"}) g_settings_reset(ours.get(), key);
  g_settings_sync();
  if (!ok) {
    return Error::Wrap("remove desktop shortcut",
                       Error::New("the desktop's settings are read-only"));
  }
  return {};
}

}  // namespace

Result<std::string> Accelerator(std::string_view combination) {
  auto c = TRY(hotkey::Parse(combination));
  std::string out;
  if (c.flags & hotkey::kModWin) out += "<Super>";
  if (c.flags & hotkey::kModControl) out += "<Control>";
  if (c.flags & hotkey::kModAlt) out += "<Alt>";
  if (c.flags & hotkey::kModShift) out += "<Shift>";
  auto syms = hotkey::x11::KeysymsFor(c.code);
  const char* name = syms.empty() ? nullptr : XKeysymToString(syms.front());
  if (!name) return Error::New("no key name for " + std::string(combination));
  return out + name;
}

std::string ToggleCommand() {
  // The launcher: it hands the toggle over without loading the toolkit.
  std::string path = program::LauncherPath();
  if (path.empty()) path = "murmel";
  gchar* quoted = g_shell_quote(path.c_str());
  std::string out = std::string(quoted) + " --toggle";
  g_free(quoted);
  return out;
}

State Current() { return OnLoopThread<State>(CurrentHere).value_or(State{}); }

Error Add(std::string_view combination, std::string_view command) {
  if (!OnGnome()) return Error::New("this desktop has no custom shortcut settings");
  auto accel = Accelerator(combination);
  if (!accel) return Error::Wrap("add desktop shortcut", accel.error());
  auto err = OnLoopThread<Error>([a = *accel, c = std::string(command)] { return AddHere(a, c); });
  return err ? *err : NoAnswer("add desktop shortcut");
}

Error Remove() {
  auto err = OnLoopThread<Error>(RemoveHere);
  return err ? *err : NoAnswer("remove desktop shortcut");
}

}  // namespace murmel::shortcut
