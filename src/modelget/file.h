// The few file operations the downloader needs, with the system's error code kept in every error
// (errno on Linux) so that a full disk or a permission problem can be told apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace murmel::modelget::file {

// Creates the folder and its parents (mode 0755 where modes apply).
Error MakeDirs(const std::string& path);
// Replaces `to` with `from`.
Error Rename(const std::string& from, const std::string& to);
// Removes a file; a file that is already gone is success.
Error Remove(const std::string& path);

// A file opened for writing from byte 0 (created or cut to zero length, owner-only).
class Writer {
 public:
  static Result<Writer> Create(const std::string& path);
  Writer() = default;
  Writer(Writer&& o) noexcept;
  Writer& operator=(Writer&& o) noexcept;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer();  // closes, ignoring errors

  // Writes all bytes.
  Error Write(std::string_view data);
  // Starts writing [offset, offset + length) out to storage and returns without waiting.
  // A hint: where the system cannot, it does nothing (Sync still makes the file durable).
  void StartFlush(int64_t offset, int64_t length);
  // Waits until [offset, offset + length), started by StartFlush, has been written out. A hint
  // as well: a failure shows at Sync.
  void WaitFlushed(int64_t offset, int64_t length);
  // Flushes the file's data to stable storage.
  Error Sync();
  Error Close();
  bool IsOpen() const;

 private:
  intptr_t h_ = -1;
};

}  // namespace murmel::modelget::file
