// Page files built into the executable and how they are served: lookup by path, MIME types and
// the Content Security Policy of the app's own scheme.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace murmel::host {

// One embedded file. path is relative to the served root, without a leading slash
// ("index.html", "assets/index.js").
struct Asset {
  const char* path;
  const unsigned char* data;
  std::size_t size;
};

struct AssetTable {
  const Asset* items = nullptr;
  std::size_t count = 0;
};

// The scheme and host under which the page is served: murmel://app/index.html.
inline constexpr std::string_view kScheme = "murmel";
inline constexpr std::string_view kAppHost = "app";
inline constexpr std::string_view kStartUri = "murmel://app/index.html";

// The file a request path names: "/" and "" give index.html; a leading slash is ignored; a query
// or fragment is not part of the path. Paths with "..", "." or empty segments, back slashes or
// NUL bytes never match. nullptr when nothing matches.
const Asset* FindAsset(const AssetTable& table, std::string_view request_path);

// The MIME type served for a path, by its extension (case-insensitive); text types carry
// "; charset=utf-8". Unknown extensions give "application/octet-stream".
std::string MimeType(std::string_view path);

// The Content Security Policy sent with every page file: only the app's own origin, no remote
// origins, no inline or evaluated script.
std::string ContentSecurityPolicy();

// The page (frontend/) as built into the executable: index.html, favicon.png and the bundle under
// assets/. Defined in the library murmel::host_page.
const AssetTable& PageAssets();

// The answer to one request on the app's scheme: the file, or a short "not found" text.
struct PageResponse {
  int status = 200;                     // 200 or 404
  std::string reason;                   // "OK", "Not Found"
  std::string content_type;             // the MIME type without parameters ("text/html")
  const unsigned char* data = nullptr;  // static storage
  std::size_t size = 0;
  // Content-Type with its charset, Content-Length, Content-Security-Policy, nosniff, no-cache.
  std::vector<std::pair<std::string, std::string>> headers;
};
// Serves a request for uri (path being its path part): only addresses on the app's origin that
// name an embedded file are found.
PageResponse ServePage(const AssetTable& table, std::string_view uri, std::string_view path);

// True when uri is on the app's own origin (scheme "murmel", host "app"; any path).
bool IsAppUri(std::string_view uri);

}  // namespace murmel::host
