// The downloader's rules: entity tags and checksums, user messages, and the transfer itself.
// Used by the manager and by the tests; not part of the module's face.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/result.h"
#include "logfile/logfile.h"
#include "modelget/modelget.h"

namespace murmel::modelget {

// ---- Checksums ----

// Trims white space, drops a leading "W/", strips double quotes from both ends, lower-cases.
std::string normalizeETag(std::string_view etag);
// Exactly 64 hexadecimal digits.
bool validSHA256(std::string_view s);

// Where the expected SHA-256 of one download comes from.
struct checksumSource {
  std::string linked;       // the last valid SHA-256 seen in a redirect's X-Linked-ETag
  bool redirected = false;  // a redirect has been followed

  // Looks at a redirect response before it is followed.
  void observe(const http::Response& redirect);
  // The expected value for the final response (its validity is judged by the caller); "" when a
  // redirect was followed and no linked value was seen.
  std::string sha256For(const http::Response& final) const;
};

// ---- User messages ----

inline constexpr const char* kMsgNoConnection =
    "No internet connection. Check your network and press Get again.";
inline constexpr const char* kMsgNoResponse = "The download source did not respond. Try again.";
inline constexpr const char* kMsgNotAvailable =
    "This model is no longer available at the download source.";
inline constexpr const char* kMsgWriteFailed = "Writing the model to disk failed. Press Get again.";
inline constexpr const char* kMsgChecksumMismatch =
    "The downloaded file did not match the source checksum. The partial file was discarded — "
    "press Get again.";
inline constexpr const char* kMsgEndedEarly =
    "The download ended early. Press Get again to finish it.";

// "%d MB" (whole MiB, rounded down) below 1 GiB, else "%.1f GB".
std::string humanSize(int64_t bytes);
// The message for a failed request: a time-out, or anything else (no connection).
std::string describeRequestError(const Error& err);
// The message for a status outside 200..299.
std::string describeStatus(int status);

// What a failed write means to the user. The error codes behind each kind are platform data,
// kept here so that both tables are tested everywhere.
enum class WriteErrorKind { kOther, kDiskFull, kPermission };
enum class Platform { kLinux, kWindows };
WriteErrorKind ClassifyWriteError(Platform p, int code);
// The same for an error chain (its code, Error::Code()) on the platform we run on.
WriteErrorKind ClassifyWriteError(const Error& err);
// The message for a failed write of `entry` into `folder`.
std::string describeWriteError(const Error& err, const Item& entry, const std::string& folder);

// ---- Failures ----

// A failed download: the stage ("request", "status", "write", "checksum" or "rename"), the
// user-facing sentence and the underlying error.
struct downloadError {
  std::string stage;
  std::string message;
  Error err;
};

struct Described {
  std::string stage;
  std::string message;  // for the user
  std::string detail;   // for the log
};
// For a downloadError its stage and message with the underlying error's text as detail (the
// message when there is none); for any other error "request", the no-connection message and
// the error's text.
Described describe(const downloadError& e);
Described describe(const Error& err);

// ---- The transfer ----

struct Transfer {
  // How the download went: installed (no failure, no error), a downloadError, or another error
  // (a cancellation).
  std::optional<downloadError> failure;
  Error err;
  std::string path;      // the installed file
  int64_t bytes = 0;     // bytes received
  std::string checksum;  // "ok" or "skipped"
};

struct TransferSettings {
  std::string base_url;
  std::string ca_file;
  std::chrono::milliseconds progress_interval{250};
  std::chrono::milliseconds header_timeout{30000};
  std::chrono::milliseconds rename_pause{250};
  logfile::Logger* log = nullptr;
  std::function<void(const Progress&)> progress;  // may be empty
};

// Fetches entry into folder: streams into "<file>.part", verifies, renames into place. The
// temporary file is gone on every way out that did not install it. `received` is updated as
// bytes arrive.
Transfer download(const Context& ctx, const TransferSettings& ts, const std::string& folder,
                  std::atomic<int64_t>& received, const Item& entry);

}  // namespace murmel::modelget
