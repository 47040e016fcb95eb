// A fixed-size buffer between the connection and the file: full blocks are written and hashed on
// a thread of their own while the next block fills, so that the disk and the network work at
// the same time. The digest covers exactly the bytes written, in order. Written data is sent on
// to storage while the body still streams (a window of flush_window bytes at a time, at most two
// windows outstanding), so that the final Sync finds little left to write.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "modelget/file.h"
#include "modelget/sha256.h"

namespace murmel::modelget {

class BlockWriter {
 public:
  // The stretch of file handed to storage at a time.
  static constexpr int64_t kFlushWindow = 8 << 20;

  // `w` must outlive this object.
  BlockWriter(file::Writer& w, size_t block, int64_t flush_window = kFlushWindow);
  // Waits for a block being written, then ends the thread.
  ~BlockWriter();
  BlockWriter(const BlockWriter&) = delete;
  BlockWriter& operator=(const BlockWriter&) = delete;

  // Buffers the bytes, handing over each full block. Returns the first write error.
  Error Append(std::string_view data);
  // Writes what is buffered and waits until everything is written. Returns the first write
  // error.
  Error Finish();
  // Bytes written to the file so far.
  int64_t Written() const { return written_.load(); }
  // The SHA-256 of everything written, as 64 lower-case hexadecimal digits (after Finish).
  Result<std::string> HexDigest();

 private:
  void Loop();
  // Hands the filled buffer to the thread once it is free.
  Error HandOver();

  file::Writer& w_;
  Sha256 hasher_;  // used by the thread only, until Finish has returned
  std::vector<char> fill_;
  size_t filled_ = 0;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<char> pending_;  // guarded by mu_ while !busy_; owned by the thread while busy_
  size_t pending_len_ = 0;
  bool busy_ = false;  // guarded by mu_
  bool stop_ = false;  // guarded by mu_
  Error write_err_;    // guarded by mu_
  Error hash_err_;     // guarded by mu_
  std::atomic<int64_t> written_{0};
  // Thread only: the write-out of [0, flush_started_) has been started, the last window at
  // flush_prev_.
  const int64_t flush_window_;
  int64_t flush_prev_ = 0;
  int64_t flush_started_ = 0;
  std::thread thread_;
};

}  // namespace murmel::modelget
