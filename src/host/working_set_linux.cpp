#include "host/working_set_linux.h"

#include <sys/mman.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

namespace murmel::host {

namespace {

struct Mapping {
  PageSpan span;
  bool candidate = false;  // from the header: private, read-only, a regular file
  bool changed = false;    // anonymous or swapped pages, or locked
};

std::string_view NextField(std::string_view& line) {
  size_t start = line.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    line = {};
    return {};
  }
  line.remove_prefix(start);
  size_t end = line.find(' ');
  std::string_view field = line.substr(0, end);
  line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  return field;
}

bool ParseHex(std::string_view text, std::uintptr_t& out) {
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
  return ec == std::errc() && p == text.data() + text.size();
}

// "from-to perms offset dev inode path" into m; false when the line is not a mapping's header.
bool ParseHeader(std::string_view line, Mapping& m) {
  std::string_view range = NextField(line);
  size_t dash = range.find('-');
  if (dash == std::string_view::npos || !ParseHex(range.substr(0, dash), m.span.from) ||
      !ParseHex(range.substr(dash + 1), m.span.to) || m.span.to <= m.span.from) {
    return false;
  }
  std::string_view perms = NextField(line);
  if (perms.size() != 4) return false;
  NextField(line);  // offset
  NextField(line);  // device
  std::string_view inode = NextField(line);
  size_t start = line.find_first_not_of(' ');
  std::string_view path = start == std::string_view::npos ? std::string_view() : line.substr(start);
  m.candidate = perms[0] == 'r' && perms[1] == '-' && perms[3] == 'p' && inode != "0" &&
                path.starts_with('/') && !path.starts_with("/dev/") &&
                !path.ends_with(" (deleted)");
  return true;
}

constexpr long long kOtherField = -2;
constexpr long long kUnreadable = -1;

// "Name:   123 kB" as 123; kOtherField when the line is another field, kUnreadable when the
// value is not a number.
long long FieldKiB(std::string_view line, std::string_view name) {
  if (!line.starts_with(name) || line.size() <= name.size() || line[name.size()] != ':') {
    return kOtherField;
  }
  line.remove_prefix(name.size() + 1);
  std::string_view value = NextField(line);
  long long kib = 0;
  auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), kib);
  return ec == std::errc() && kib >= 0 ? kib : kUnreadable;
}

}  // namespace

std::vector<PageSpan> CleanFileMappings(std::string_view smaps) {
  std::vector<PageSpan> out;
  Mapping current;
  bool have = false;
  auto finish = [&] {
    if (have && current.candidate && !current.changed) out.push_back(current.span);
  };
  while (!smaps.empty()) {
    size_t nl = smaps.find('\n');
    std::string_view line = smaps.substr(0, nl);
    smaps.remove_prefix(nl == std::string_view::npos ? smaps.size() : nl + 1);
    // Field names start with a capital letter; a header starts with a hex digit.
    if (!line.empty() && !(line[0] >= 'A' && line[0] <= 'Z')) {
      Mapping next;
      if (ParseHeader(line, next)) {
        finish();
        current = next;
        have = true;
      }
      continue;
    }
    if (!have) continue;
    // A field that cannot be read counts as changed: nothing is dropped on a guess.
    for (std::string_view name : {"Anonymous", "Swap", "Locked"}) {
      long long kib = FieldKiB(line, name);
      if (kib != kOtherField && kib != 0) current.changed = true;
    }
    if (long long kib = FieldKiB(line, "Rss"); kib > 0) current.span.resident_kib = kib;
  }
  finish();
  return out;
}

std::size_t DropCleanFilePages() {
  std::ifstream in("/proc/self/smaps");
  if (!in) return 0;
  std::stringstream text;
  text << in.rdbuf();
  std::size_t dropped = 0;
  for (const PageSpan& s : CleanFileMappings(text.str())) {
    if (madvise(reinterpret_cast<void*>(s.from), s.to - s.from, MADV_DONTNEED) == 0) {
      dropped += s.resident_kib * 1024;
    }
  }
  return dropped;
}

}  // namespace murmel::host
