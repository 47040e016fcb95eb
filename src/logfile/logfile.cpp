/*
 * Opens the event log in the configured folder and builds its lines, cleaning names, keys and
 * values so that a space or line feed inside them cannot split a field or line.
 */
#include "logfile/logfile.h"

#include <string>

#include "base/try.h"
#include "config/config.h"

namespace murmel::logfile {

Result<std::unique_ptr<File>> File::Open() {
  auto dir = TRY(config::Dir());
  return OpenIn(dir);
}

std::string Clean(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == ' ') c = '_';
  }
  return out;
}

std::string FormatLine(SysTime t, std::string_view name, std::span<const Value> pairs) {
  std::string line = FormatRFC3339Nano(t);
  line += " event=";
  line += Clean(name);
  // With three elements only i = 0 passes, so the odd last key is dropped.
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
    line += ' ';
    line += Clean(pairs[i].text());
    line += '=';
    line += Clean(pairs[i + 1].text());
  }
  line += '\n';
  return line;
}

}  // namespace murmel::logfile
