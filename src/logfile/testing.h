// A recording Logger for tests of other modules: keeps every event in memory so a test can
// assert on names and pairs.
#pragma once

#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logfile/logfile.h"

namespace murmel::logfile {

class Memory final : public Logger {
 public:
  struct Record {
    std::string name;                                        // as given (not cleaned)
    std::vector<std::pair<std::string, std::string>> pairs;  // texts as given, trailing key dropped
    std::string line;  // the cleaned line File would write, without time stamp and line feed:
                       // "event=<name> k=v ..."

    // The value of the first pair with this key, if any.
    std::optional<std::string> Get(std::string_view key) const;
  };

  // A copy of everything recorded so far, in order.
  std::vector<Record> Events() const;
  // The events with this name, in order.
  std::vector<Record> Named(std::string_view name) const;
  size_t Count(std::string_view name) const;
  // The lines joined by "\n" (for failure messages).
  std::string Dump() const;
  void Clear();

 protected:
  void Emit(std::string_view name, std::span<const Value> pairs) override;

 private:
  mutable std::mutex mu_;
  std::vector<Record> events_;
};

}  // namespace murmel::logfile
