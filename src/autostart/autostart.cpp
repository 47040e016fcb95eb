/*
 * Builds the text of a sign-in entry and judges an existing one against an executable path, as
 * pure string work with no file or registry access. Writing a desktop entry goes through two
 * layers: Exec quoting, then the string escapes of desktop entry values. Reading undoes them in
 * the opposite order, splits the line into arguments and compares the cleaned paths. The two
 * directions must stay matched, or an entry written here would read back as stale.
 */
#include "autostart/autostart.h"

#include <algorithm>

#include "base/text.h"

namespace murmel::autostart {
namespace {

// Separators are unified before the clean-up and case is folded last, so C:\Apps\Murmel.exe and
// c:/apps/murmel.exe compare equal; without the flag a backslash stays an ordinary character.
std::string Normalize(std::string_view path, bool windows) {
  std::string p(path);
  if (windows) std::replace(p.begin(), p.end(), '\\', '/');
  p = CleanPath(p);
  return windows ? ToLower(p) : p;
}

// The string-level escapes of desktop entry values.
std::string EscapeValue(std::string_view v) {
  std::string out;
  for (char c : v) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::string UnescapeValue(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); i++) {
    if (v[i] != '\\' || i + 1 == v.size()) {
      out += v[i];
      continue;
    }
    char n = v[++i];
    switch (n) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      // An unknown escape keeps its backslash, so a hand-written \$ still reaches ParseExec as an
      // escaped dollar sign.
      default: out += '\\'; out += n;
    }
  }
  return out;
}

bool IsExecSpace(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// Field codes: "%%" gives "%", other codes vanish. `only_codes` tells whether the argument was
// nothing but field codes.
std::string ExpandFieldCodes(const std::string& arg, bool& only_codes) {
  std::string out;
  bool had_code = false;
  for (size_t i = 0; i < arg.size(); i++) {
    if (arg[i] == '%' && i + 1 < arg.size()) {
      if (arg[i + 1] == '%') {
        out += '%';
      } else {
        had_code = true;
      }
      i++;
      continue;
    }
    out += arg[i];
  }
  // An argument %U disappears, while a quoted empty argument has no code in it and stays as an
  // empty string.
  only_codes = had_code && out.empty();
  return out;
}

bool IsFalse(std::string_view v) { return v == "false"; }
bool IsTrue(std::string_view v) { return v == "true"; }

}  // namespace

std::string ToJSON(const State& s) {
  return std::string("{\"enabled\":") + (s.Enabled ? "true" : "false") +
         ",\"stale\":" + (s.Stale ? "true" : "false") + "}";
}

State CompareRunValue(std::string_view data, std::string_view exe, bool ignore_case) {
  std::string_view d = TrimSpace(data);
  // The length check keeps a lone quote character from counting as both ends of a pair.
  if (d.size() > 1 && d.front() == '"' && d.back() == '"') d = d.substr(1, d.size() - 2);
  if (Normalize(d, ignore_case) == Normalize(exe, ignore_case)) return {true, false};
  return {false, true};
}

std::string RunValue(std::string_view exe) { return "\"" + std::string(exe) + "\""; }

std::string QuoteExecArg(std::string_view arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

Result<std::vector<std::string>> ParseExec(std::string_view exec) {
  std::vector<std::string> args;
  size_t i = 0;
  while (true) {
    while (i < exec.size() && IsExecSpace(exec[i])) i++;
    if (i == exec.size()) break;
    std::string arg;
    // Quotes may open in the middle of an argument: a"b c"d is the single argument ab cd.
    while (i < exec.size() && !IsExecSpace(exec[i])) {
      if (exec[i] != '"') {
        arg += exec[i++];
        continue;
      }
      i++;  // opening quote
      bool closed = false;
      while (i < exec.size()) {
        char c = exec[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\' && i < exec.size()) {
          char n = exec[i];
          if (n == '"' || n == '`' || n == '$' || n == '\\') {
            arg += n;
            i++;
            continue;
          }
        }
        arg += c;
      }
      if (!closed) return Error::New("exec line has an unterminated quote");
    }
    bool only_codes = false;
    // Codes are expanded after the quotes are gone, so the %% that QuoteExecArg writes inside
    // quotes becomes % again.
    std::string expanded = ExpandFieldCodes(arg, only_codes);
    if (!only_codes) args.push_back(std::move(expanded));
  }
  return args;
}

// The path /opt/a$b is quoted to "/opt/a\$b" first, and the string escapes then double the
// backslash, so the file holds "/opt/a\\$b".
std::string DesktopEntry(std::string_view exe) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=murmel\n"
         "Comment=Local dictation: speak, and the text lands on the clipboard\n"
         "Exec=" +
         EscapeValue(QuoteExecArg(exe)) +
         "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

State CompareDesktopEntry(std::string_view text, std::string_view exe) {
  bool in_main = false;
  bool have_exec = false;
  std::string exec;
  bool off = false;
  size_t at = 0;
  // A last line without a newline sets at to size + 1, which ends the loop; after a final newline
  // one empty line is read and skipped.
  while (at <= text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(at, nl - at);
    at = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // Other groups, such as desktop actions, can have an Exec of their own, which must not
      // count.
      in_main = line == "[Desktop Entry]";
      continue;
    }
    if (!in_main) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
    std::string_view value = line.substr(eq + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    // The first occurrence of a key counts.
    if (key == "Exec" && !have_exec) {
      have_exec = true;
      exec = UnescapeValue(value);
    } else if ((key == "Hidden" && IsTrue(value)) ||
               (key == "X-GNOME-Autostart-enabled" && IsFalse(value))) {
      off = true;
    }
  }
  // Checked before Exec, so a switched-off entry gives both flags false even when its command is
  // missing or names another file.
  if (off) return {};
  if (!have_exec) return {false, true};
  auto args = ParseExec(exec);
  if (!args.ok() || args->size() != 1) return {false, true};
  if (CleanPath((*args)[0]) == CleanPath(exe)) return {true, false};
  return {false, true};
}

}  // namespace murmel::autostart
