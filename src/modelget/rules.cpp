// Entity tags, checksums and the user messages of the downloader.
#include <cerrno>
#include <cstdio>
#include <string>

#include "base/text.h"
#include "modelget/download.h"

namespace murmel::modelget {

namespace {

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

// Trims, drops a weak-tag prefix, then the quotes, then lower-cases: W/"AB12" becomes ab12. The
// prefix must go first because it stands outside the quotes.
std::string normalizeETag(std::string_view etag) {
  std::string_view s = TrimSpace(etag);
  if (s.substr(0, 2) == "W/") s.remove_prefix(2);
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return ToLower(s);
}

// Checks the form only: 64 hexadecimal digits in either case.
bool validSHA256(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!IsHex(c)) return false;
  }
  return true;
}

void checksumSource::observe(const http::Response& redirect) {
  redirected = true;
  std::string v = normalizeETag(redirect.Get("X-Linked-ETag"));
  // With several redirects the latest valid value wins; a hop without one leaves an earlier value
  // in place.
  if (validSHA256(v)) linked = v;
}

// A hash seen on a redirect comes first, then the linked tag of the final response, then its plain
// entity tag.
std::string checksumSource::sha256For(const http::Response& final) const {
  if (validSHA256(linked)) return linked;
  std::string v = normalizeETag(final.Get("X-Linked-ETag"));
  if (validSHA256(v)) return v;
  // An entity tag behind a redirect describes the redirect target, not the content's hash.
  if (redirected) return "";
  // Not checked for form, so the result can be empty or something other than a SHA-256;
  // validSHA256 tells them apart.
  return normalizeETag(final.Get("ETag"));
}

// Sizes below 1 GiB are cut to whole units of 1048576 bytes, so 77704715 gives "74 MB". Larger
// ones get one decimal: 1624555275 gives "1.5 GB".
std::string humanSize(int64_t bytes) {
  char buf[64];
  if (bytes < 1073741824LL) {
    std::snprintf(buf, sizeof buf, "%lld MB", static_cast<long long>(bytes / 1048576));
  } else {
    return FormatFixed(static_cast<double>(bytes) / 1073741824.0, 1) + " GB";
  }
  return buf;
}

std::string describeRequestError(const Error& err) {
  if (Is(err, http::ErrTimeout())) return kMsgNoResponse;
  return kMsgNoConnection;
}

std::string describeStatus(int status) {
  char buf[128];
  if (status == 401 || status == 403) {
    std::snprintf(buf, sizeof buf, "The download source refused the request (HTTP %d).", status);
    return buf;
  }
  if (status == 404) return kMsgNotAvailable;
  std::snprintf(buf, sizeof buf, "Download failed (HTTP %d). Try again later.", status);
  return buf;
}

// The platform is an argument because the same number differs in meaning: 5 is a permission error
// on Windows but falls under kOther on Linux. Code 0 means no system code is known.
WriteErrorKind ClassifyWriteError(Platform p, int code) {
  if (code == 0) return WriteErrorKind::kOther;
  if (p == Platform::kWindows) {
    // ERROR_HANDLE_DISK_FULL, ERROR_DISK_FULL; ERROR_ACCESS_DENIED.
    if (code == 39 || code == 112) return WriteErrorKind::kDiskFull;
    if (code == 5) return WriteErrorKind::kPermission;
    return WriteErrorKind::kOther;
  }
  // Linux errno values: ENOSPC, EDQUOT; EACCES, EPERM.
  if (code == 28 || code == 122) return WriteErrorKind::kDiskFull;
  if (code == 13 || code == 1) return WriteErrorKind::kPermission;
  return WriteErrorKind::kOther;
}

#if defined(__linux__)
// Breaks the build if the literals above ever disagree with the system headers.
static_assert(ENOSPC == 28 && EDQUOT == 122 && EACCES == 13 && EPERM == 1);
#endif

WriteErrorKind ClassifyWriteError(const Error& err) {
#if defined(_WIN32)
  return ClassifyWriteError(Platform::kWindows, err.Code());
#else
  return ClassifyWriteError(Platform::kLinux, err.Code());
#endif
}

// The size shown is the catalog's expected size, not the number of bytes still missing.
std::string describeWriteError(const Error& err, const Item& entry, const std::string& folder) {
  switch (ClassifyWriteError(err)) {
    case WriteErrorKind::kDiskFull:
      return "Not enough disk space for " + entry.Name + " (" + humanSize(entry.Size) +
             "). Free up space and press Get again.";
    case WriteErrorKind::kPermission: return "Could not write to the models folder: " + folder;
    case WriteErrorKind::kOther: break;
  }
  return kMsgWriteFailed;
}

Described describe(const downloadError& e) {
  // The detail for the log prefers the underlying error and falls back to the user message when
  // there is none.
  return Described{e.stage, e.message, e.err ? e.err.message() : e.message};
}

// For errors that carry no stage: they are all presented as a failed connection, with the real
// text kept in the detail.
Described describe(const Error& err) {
  return Described{"request", kMsgNoConnection, err.message()};
}

}  // namespace murmel::modelget
