/*
 * Answers page requests for the app's own scheme and host out of a table of assets held in memory.
 * ServePage checks the URI first, then looks up the path, and a refusal at either step ends in the
 * same 404. Both outcomes share one set of headers, with the type taken from the matched entry's
 * path rather than from the request. The body is handed over as a pointer and a size, so the
 * table's bytes must outlive the response.
 */
#include "host/assets.h"

#include <array>
#include <utility>

#include "base/text.h"

namespace murmel::host {

namespace {

bool ValidPath(std::string_view p) {
  if (p.empty()) return false;
  size_t start = 0;
  // The bound includes p.size() so that a trailing slash is seen: "a/" yields "a" and then an
  // empty segment, which is refused.
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    std::string_view seg = p.substr(start, end - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    start = end + 1;
  }
  for (char c : p) {
    if (c == '\\' || c == '\0') return false;
  }
  return true;
}

}  // namespace

const Asset* FindAsset(const AssetTable& table, std::string_view request_path) {
  std::string_view p = request_path;
  // The query or fragment goes before the slash, so "/?x=1" shrinks to "/" and then to nothing,
  // which means index.html. Only one slash is removed: "//a" leaves "/a", whose empty first
  // segment fails ValidPath.
  if (size_t cut = p.find_first_of("?#"); cut != std::string_view::npos) p = p.substr(0, cut);
  if (!p.empty() && p.front() == '/') p.remove_prefix(1);
  if (p.empty()) p = "index.html";
  if (!ValidPath(p)) return nullptr;
  for (size_t i = 0; i < table.count; ++i) {
    if (p == table.items[i].path) return &table.items[i];
  }
  return nullptr;
}

std::string MimeType(std::string_view path) {
  // Keys must be lower case, because the extension is lowered before it is compared.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 18> kTypes{{
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"ico", "image/x-icon"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"txt", "text/plain; charset=utf-8"},
  }};
  // Dropping the directories first keeps a dot in a folder name from counting: "v1.2/readme" has
  // no extension.
  size_t slash = path.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return "application/octet-stream";
  std::string ext = ToLower(name.substr(dot + 1));
  for (const auto& [e, type] : kTypes) {
    if (ext == e) return std::string(type);
  }
  return "application/octet-stream";
}

std::string ContentSecurityPolicy() {
  // Styles allow inline <style> elements and style attributes: component libraries inject
  // them at run time. Scripts are only the bundle.
  return "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
         "img-src 'self' data:; font-src 'self' data:; connect-src 'self'; object-src 'none'; "
         "base-uri 'none'; form-action 'none'; frame-src 'none'";
}

bool IsAppUri(std::string_view uri) {
  std::string prefix = std::string(kScheme) + "://" + std::string(kAppHost);
  if (uri.size() < prefix.size()) return false;
  // Only the URI is lowered, so kScheme and kAppHost must themselves be lower case to match.
  if (ToLower(uri.substr(0, prefix.size())) != prefix) return false;
  std::string_view rest = uri.substr(prefix.size());
  // The authority ends here: nothing like "murmel://app.evil" or "murmel://app:1@x".
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

PageResponse ServePage(const AssetTable& table, std::string_view uri, std::string_view path) {
  static const unsigned char kNotFound[] = "not found\n";
  const Asset* asset = IsAppUri(uri) ? FindAsset(table, path) : nullptr;
  PageResponse r;
  std::string mime;
  if (asset) {
    r.data = asset->data;
    r.size = asset->size;
    mime = MimeType(asset->path);
  } else {
    r.status = 404;
    r.reason = "Not Found";
    r.data = kNotFound;
    // Leaves out the terminating NUL, giving 10 bytes.
    r.size = sizeof kNotFound - 1;
    mime = "text/plain; charset=utf-8";
  }
  if (r.status == 200) r.reason = "OK";
  // Cuts "text/html; charset=utf-8" to "text/html"; without a semicolon find gives npos and the
  // whole type stays.
  r.content_type = mime.substr(0, mime.find(';'));
  r.headers = {{"Content-Type", mime},
               {"Content-Length", std::to_string(r.size)},
               {"Content-Security-Policy", ContentSecurityPolicy()},
               {"X-Content-Type-Options", "nosniff"},
               {"Cache-Control", "no-cache"}};
  return r;
}

}  // namespace murmel::host
