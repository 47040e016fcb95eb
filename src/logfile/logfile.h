// The event log: one plain-text line per event in murmel.log in the data folder.
//
// Line format: "<RFC 3339 UTC time with trimmed fraction> event=<name>[ <key>=<value>]...\n".
// Names, keys and values are cleaned: CR and LF become a space, then every space becomes "_".
//
// Components take a `logfile::Logger*` that may be null and log through the free function
// logfile::Event(log, ...) (a no-op for null) or, when they know it is set, log->Event(...):
//
//   log->Event("model_download_start", {"id", id, "bytes", n});
//
// The pairs are a flat list of alternating keys and values; a trailing key without a value is
// dropped. Values may be text, integers, booleans, floats (shortest form), errors (their
// message) and durations ("2m0s").
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"
#include "base/result.h"
#include "base/text.h"

namespace murmel::logfile {

// One key or value, turned into text in its default textual form.
class Value {
 public:
  Value(const char* s) : text_(s ? s : "") {}      // NOLINT: implicit by design
  Value(std::string_view s) : text_(s) {}          // NOLINT
  Value(const std::string& s) : text_(s) {}        // NOLINT
  Value(std::string&& s) : text_(std::move(s)) {}  // NOLINT
  Value(bool b) : text_(b ? "true" : "false") {}   // NOLINT
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Value(T v)
      : text_(std::to_string(v)) {}  // NOLINT
  template <std::floating_point T>
  Value(T v) : text_(FormatFloat(static_cast<double>(v))) {}  // NOLINT
  Value(const Error& e) : text_(e.message()) {}               // NOLINT
  template <typename Rep, typename Period>
  Value(std::chrono::duration<Rep, Period> d)  // NOLINT
      : text_(FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d))) {}
  Value(char) = delete;  // ambiguous: a character or a number

  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// The narrow interface every component logs through.
class Logger {
 public:
  virtual ~Logger() = default;
  // Writes one event. Never fails towards the caller.
  void Event(std::string_view name, std::initializer_list<Value> pairs = {}) {
    Emit(name, std::span<const Value>(pairs.begin(), pairs.size()));
  }
  void Event(std::string_view name, std::span<const Value> pairs) { Emit(name, pairs); }

 protected:
  // pairs alternate key, value; an odd last element is a key without a value.
  virtual void Emit(std::string_view name, std::span<const Value> pairs) = 0;
};

// Logs through log when it is set; does nothing for null.
inline void Event(Logger* log, std::string_view name, std::initializer_list<Value> pairs = {}) {
  if (log != nullptr) log->Event(name, pairs);
}

// The cleaning rule: CR and LF become a space, then every space becomes "_".
std::string Clean(std::string_view s);
// One whole line including its final line feed.
std::string FormatLine(SysTime t, std::string_view name, std::span<const Value> pairs);

inline constexpr const char* kFileName = "murmel.log";
// A log larger than this (strictly) is rotated to "murmel.log.1" when it is opened.
inline constexpr int64_t kRotateBytes = 5 * 1024 * 1024;

// The event log file. Thread-safe: formatting runs outside the lock, the lock covers one write
// call per line, so lines never interleave.
class File final : public Logger {
 public:
  // Creates the data folder (config::Dir()), rotates an oversized log and opens murmel.log for
  // appending (mode 0600).
  static Result<std::unique_ptr<File>> Open();
  // The same in a given folder.
  static Result<std::unique_ptr<File>> OpenIn(const std::string& dir);

  ~File() override;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Closes the file and returns the close error. Later events write nothing; a second Close
  // returns success.
  Error Close();

  const std::string& path() const { return path_; }

 protected:
  void Emit(std::string_view name, std::span<const Value> pairs) override;

 private:
  File(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  std::mutex mu_;
  int fd_ = -1;  // guarded by mu_
};

// Closes log when it is set; success for null.
inline Error Close(File* log) { return log ? log->Close() : Error(); }

}  // namespace murmel::logfile
