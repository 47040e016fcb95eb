// One model download: HTTPS stream into "<file>.part", flush, verify, rename into place.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>
#include <string>
#include <thread>

#include "base/text.h"
#include "base/try.h"
#include "modelget/download.h"
#include "modelget/file.h"
#include "modelget/block_writer.h"

namespace murmel::modelget {

namespace {

using Clock = std::chrono::steady_clock;

// The transfer buffer: the body arrives in chunks of at most this size.
constexpr size_t kBufferSize = 262144;
constexpr int kMaxRequests = 10;
constexpr int kRenameAttempts = 3;

// Closes the temporary file on every way out and removes it unless it was installed.
class PartGuard {
 public:
  // Keeps a reference, so the writer must be declared before the guard and outlive it.
  PartGuard(std::string path, file::Writer& w) : path_(std::move(path)), w_(w) {}
  ~PartGuard() {
    (void)w_.Close();
    if (!installed_) (void)file::Remove(path_);
  }
  PartGuard(const PartGuard&) = delete;
  PartGuard& operator=(const PartGuard&) = delete;
  void Installed() { installed_ = true; }

 private:
  std::string path_;
  file::Writer& w_;
  bool installed_ = false;
};

// Both values are passed as long long, so the format must use %lld. Text beyond 127 characters is
// cut off.
std::string Printf(const char* fmt, long long a, long long b = 0) {
  char buf[128];
  std::snprintf(buf, sizeof buf, fmt, a, b);
  return buf;
}

}  // namespace

// Runs in fixed stages: create the part file, stream into it, finish and sync, verify, rename.
// Each failure returns early and leaves the clean-up to the guard.
Transfer download(const Context& ctx, const TransferSettings& ts, const std::string& folder,
                  std::atomic<int64_t>& received, const Item& entry) {
  Transfer t;
  auto fail = [&](std::string stage, std::string message, Error err) {
    t.failure = downloadError{std::move(stage), std::move(message), std::move(err)};
    return t;
  };
  auto write_failed = [&](const Error& err) {
    return fail("write", describeWriteError(err, entry, folder), err);
  };
  auto emit = [&](int64_t count, int64_t total) {
    if (ts.progress) ts.progress(Progress{entry.ID, count, total});
  };

  if (Error err = file::MakeDirs(folder)) return write_failed(err);
  const std::string target = CleanPath(folder + "/" + entry.Filename);
  // The part file sits in the target's own folder, so the final rename stays within one directory.
  const std::string part = target + ".part";
  auto created = file::Writer::Create(part);
  if (!created.ok()) return write_failed(created.error());
  file::Writer w = std::move(created).value();
  // Locals are destroyed in reverse order: the block writer below joins its thread first, then the
  // guard closes and removes the file, so no write can hit a closed descriptor.
  PartGuard guard(part, w);

  http::ClientOptions co;
  co.ca_file = ts.ca_file;
  co.user_agent = "murmel";
  co.header_timeout = ts.header_timeout;
  co.buffer_size = kBufferSize;
  http::Client client(co);

  checksumSource sums;
  // A hook can return only an Error. The stage and user message that belong to it are kept here
  // and picked up after GetStream.
  std::optional<downloadError> hook_failure;
  bool got_headers = false;
  http::Response final_resp;
  int64_t total = 0;
  int64_t count = 0;
  Clock::time_point last_emit = Clock::now();

  http::StreamHooks hooks;
  hooks.on_redirect = [&](const http::Response& redirect, int requests) -> Error {
    if (requests >= kMaxRequests) return Error::New("stopped after 10 redirects");
    // The redirect's tag has to be noted now, because the expected checksum is worked out only
    // after the body has ended.
    sums.observe(redirect);
    return Error();
  };
  hooks.on_headers = [&](const http::Response& resp) -> Error {
    // Set before the status check: it later separates a request that got no answer from a body
    // that broke off.
    got_headers = true;
    final_resp = resp;
    if (resp.status < 200 || resp.status > 299) {
      Error err = Error::New(Printf("http %lld", resp.status));
      hook_failure = downloadError{"status", describeStatus(resp.status), err};
      return err;
    }
    // A total of 0 stands for an unknown length and turns off the length comparison further down.
    total = resp.content_length > 0 ? resp.content_length : 0;
    emit(0, total);
    last_emit = Clock::now();
    return Error();
  };
  // The body goes through a fixed buffer: full blocks are written to the file and hashed while
  // the next block arrives.
  BlockWriter blocks(w, kBufferSize);
  hooks.on_body = [&](std::string_view chunk) -> Error {
    // Cancellation is noticed at each chunk. It sets no hook_failure, so it ends up in t.err and
    // not as a downloadError.
    TRY(ctx.Err());
    if (Error err = blocks.Append(chunk)) {
      hook_failure = downloadError{"write", describeWriteError(err, entry, folder), err};
      return err;
    }
    // Counts bytes written to the file, not bytes received: after 300000 bytes have arrived, at
    // most one block of 262144 is counted.
    count = blocks.Written();
    received.store(count);
    Clock::time_point now = Clock::now();
    if (now - last_emit >= ts.progress_interval) {
      emit(count, total);
      last_emit = now;
    }
    return Error();
  };

  auto res = client.GetStream(ctx, ts.base_url + entry.Filename, hooks);
  t.bytes = count;
  // Checked before the general error handling, since the hook knew the precise stage and message.
  if (hook_failure) {
    t.failure = std::move(hook_failure);
    return t;
  }
  if (!res.ok()) {
    Error err = res.error();
    if (Error cerr = ctx.Err()) {
      // Keeps the transfer's own error when it already carries the cancellation; otherwise the
      // context's error replaces it.
      t.err = Is(err, cerr) ? err : cerr;
      return t;
    }
    if (!got_headers) return fail("request", describeRequestError(err), err);
    if (Is(err, http::ErrUnexpectedEOF())) return fail("write", kMsgEndedEarly, err);
    return fail("write", describeRequestError(err), err);
  }

  // End of the body.
  Error finished = blocks.Finish();
  // Read again after Finish, which also writes the last, partly filled block.
  count = blocks.Written();
  received.store(count);
  t.bytes = count;
  if (finished) return write_failed(finished);
  emit(count, total);
  // Syncing before the rename keeps the target name from pointing at data that has not reached
  // storage.
  if (Error err = w.Sync()) return write_failed(err);
  // Closed explicitly so that a close error fails the download; the guard's own Close ignores its
  // result.
  if (Error err = w.Close()) return write_failed(err);
  auto sum = blocks.HexDigest();
  if (!sum.ok()) return fail("checksum", kMsgWriteFailed, sum.error());
  std::string expected = sums.sha256For(final_resp);
  // Without a usable SHA-256 the length is the remaining check: 900 of 1000 bytes fails, while an
  // unknown total passes. Either way the result is marked "skipped".
  if (validSHA256(expected)) {
    if (*sum != expected) {
      return fail("checksum", kMsgChecksumMismatch,
                  Error::New("sha256 " + *sum + " does not match etag " + expected));
    }
    t.checksum = "ok";
  } else {
    logfile::Event(ts.log, "model_download_no_checksum",
                   {"id", entry.ID, "linked_etag", final_resp.Get("X-Linked-ETag"), "etag",
                    final_resp.Get("ETag")});
    if (total != 0 && count != total) {
      return fail("write", kMsgEndedEarly,
                  Error::New(Printf("received %lld of %lld bytes", count, total)));
    }
    t.checksum = "skipped";
  }

  // Install.
  Error rename_err;
  // Three attempts with a pause before the second and third, so the default pause of 250 ms adds
  // at most 500 ms. rename_err keeps the last attempt's result.
  for (int attempt = 0; attempt < kRenameAttempts; attempt++) {
    if (attempt > 0) std::this_thread::sleep_for(ts.rename_pause);
    rename_err = file::Rename(part, target);
    if (!rename_err) break;
  }
  if (rename_err) return fail("rename", describeWriteError(rename_err, entry, folder), rename_err);
  // Disarms the guard, and only after a successful rename; until here each return removes the part
  // file.
  guard.Installed();
  t.path = target;
  return t;
}

}  // namespace murmel::modelget
