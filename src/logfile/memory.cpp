/*
 * Records events in memory and answers queries about them. Emit turns an event into a Record
 * holding the raw texts and the formatted line, then appends it to events_. The readers return
 * copies made under mu_, so a result stays valid after later events or Clear.
 */
#include <string>

#include "logfile/testing.h"

namespace murmel::logfile {

std::optional<std::string> Memory::Record::Get(std::string_view key) const {
  for (const auto& [k, v] : pairs) {
    if (k == key) return v;
  }
  return std::nullopt;
}

void Memory::Emit(std::string_view name, std::span<const Value> pairs) {
  Record r;
  r.name = std::string(name);
  // Values come as key, value, key, value; from three values only the first pair is kept.
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
    r.pairs.emplace_back(pairs[i].text(), pairs[i + 1].text());
  }
  std::string line = FormatLine(SysTime{}, name, pairs);
  // Drop the time stamp and the line feed.
  r.line = line.substr(line.find(' ') + 1);
  r.line.pop_back();
  std::lock_guard lock(mu_);
  events_.push_back(std::move(r));
}

std::vector<Memory::Record> Memory::Events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<Memory::Record> Memory::Named(std::string_view name) const {
  std::lock_guard lock(mu_);
  std::vector<Record> out;
  for (const auto& r : events_) {
    if (r.name == name) out.push_back(r);
  }
  return out;
}

// Takes no lock here: Named locks mu_, which is not recursive.
size_t Memory::Count(std::string_view name) const { return Named(name).size(); }

std::string Memory::Dump() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& r : events_) {
    if (!out.empty()) out += '\n';
    out += r.line;
  }
  return out;
}

void Memory::Clear() {
  std::lock_guard lock(mu_);
  events_.clear();
}

}  // namespace murmel::logfile
