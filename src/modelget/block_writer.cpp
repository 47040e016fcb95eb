/*
 * Writes and hashes a byte stream on a second thread while the caller fills the next block. Append
 * copies into fill_, HandOver swaps it with pending_ and sets busy_, and Loop processes the block
 * and clears busy_ again. The caller and the thread meet through mu_ and cv_. Finish must come
 * before HexDigest, or the buffered tail is missing from the digest.
 */
#include "modelget/block_writer.h"

#include <algorithm>
#include <cstring>

#include "base/try.h"

namespace murmel::modelget {

BlockWriter::BlockWriter(file::Writer& w, size_t block, int64_t flush_window)
    : w_(w), fill_(block), pending_(block), flush_window_(flush_window), thread_([this] {
        Loop();
      }) {}

BlockWriter::~BlockWriter() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void BlockWriter::Loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return busy_ || stop_; });
    // busy_ is tested before stop_ counts, so a block already handed over is still processed when
    // the destructor runs.
    if (!busy_) return;
    std::string_view data(pending_.data(), pending_len_);
    bool failed = static_cast<bool>(write_err_);
    lock.unlock();
    Error werr;
    Error herr;
    if (!failed) {
      werr = w_.Write(data);
      if (!werr) {
        herr = hasher_.Update(data);
        const int64_t written = written_ += static_cast<int64_t>(data.size());
        // Each full window goes out to storage in the background; the one before it must have
        // arrived before more is started, which bounds the data left for the final Sync.
        if (written - flush_started_ >= flush_window_) {
          // With 8 MiB windows, reaching 8 MiB starts [0, 8) without waiting; reaching 16 MiB
          // waits for [0, 8), then starts [8, 16).
          if (flush_started_ > flush_prev_) {
            w_.WaitFlushed(flush_prev_, flush_started_ - flush_prev_);
          }
          w_.StartFlush(flush_started_, written - flush_started_);
          flush_prev_ = flush_started_;
          flush_started_ = written;
        }
      }
    }
    lock.lock();
    if (werr && !write_err_) write_err_ = werr;
    if (herr && !hash_err_) hash_err_ = herr;
    busy_ = false;
    cv_.notify_all();
  }
}

Error BlockWriter::HandOver() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !busy_; });
  // A block's write error shows up here, at the next hand-over, or in Finish.
  if (write_err_) return write_err_;
  std::swap(fill_, pending_);
  pending_len_ = filled_;
  filled_ = 0;
  busy_ = true;
  cv_.notify_all();
  return Error();
}

Error BlockWriter::Append(std::string_view data) {
  while (!data.empty()) {
    // A chunk may straddle blocks: with 262000 of 262144 bytes filled, a chunk of 200 is split
    // into 144 and 56.
    size_t n = std::min(data.size(), fill_.size() - filled_);
    std::memcpy(fill_.data() + filled_, data.data(), n);
    filled_ += n;
    data.remove_prefix(n);
    if (filled_ == fill_.size()) {
      TRY(HandOver());
    }
  }
  return Error();
}

Error BlockWriter::Finish() {
  if (filled_ > 0) {
    TRY(HandOver());
  }
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !busy_; });
  return write_err_;
}

Result<std::string> BlockWriter::HexDigest() {
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !busy_; });
    if (hash_err_) return hash_err_;
  }
  return hasher_.HexDigest();
}

}  // namespace murmel::modelget
