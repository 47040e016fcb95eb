/*
 * Splits http and https addresses into parts and rebuilds them, either for display or as the
 * target of a reference. DisplayURL and ResolveReference both start from ParseURL, which drops the
 * fragment, and write the host part through Authority, which leaves out the scheme's default port.
 * The functions share no state.
 */
#include "base/url.h"

#include <cctype>
#include <vector>

namespace murmel::http {

namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Removes "." and ".." segments (RFC 3986, 5.2.4).
std::string RemoveDotSegments(const std::string& path) {
  // A stack of kept segments: "/a/b/../c" pushes a and b, drops b at "..", then pushes c, giving
  // "/a/c".
  std::vector<std::string> out;
  size_t i = 0;
  bool absolute = !path.empty() && path[0] == '/';
  if (absolute) i = 1;
  bool trailing = false;
  // The bound includes size() so that a path ending in a slash yields one last empty segment;
  // "/a/" would otherwise come out as "/a".
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    std::string seg = path.substr(i, slash == std::string::npos ? std::string::npos : slash - i);
    bool last = slash == std::string::npos;
    if (seg == ".") {
      trailing = last;
    } else if (seg == "..") {
      // A ".." with nothing left to drop is ignored, so "/../a" becomes "/a".
      if (!out.empty()) out.pop_back();
      trailing = last;
    } else {
      out.push_back(seg);
      trailing = false;
    }
    if (last) break;
    i = slash + 1;
  }
  std::string res = absolute ? "/" : "";
  for (size_t k = 0; k < out.size(); k++) {
    if (k > 0) res += '/';
    res += out[k];
  }
  // A final dot segment stands for a directory, so "/a/b/.." becomes "/a/" and not "/a".
  if (trailing && (res.empty() || res.back() != '/')) res += '/';
  return res;
}

std::string Authority(const URLParts& p, bool with_userinfo) {
  std::string a;
  if (with_userinfo && !p.userinfo.empty()) a = p.userinfo + "@";
  // ParseURL stores an IPv6 host bare; the brackets go back on so that its colons are not taken
  // for a port separator.
  a += p.host.find(':') != std::string::npos ? "[" + p.host + "]" : p.host;
  int def = p.scheme == "https" ? 443 : 80;
  if (p.port != def) a += ":" + std::to_string(p.port);
  return a;
}

}  // namespace

std::optional<URLParts> ParseURL(const std::string& url) {
  size_t colon = url.find("://");
  if (colon == std::string::npos) return std::nullopt;
  URLParts p;
  p.scheme = Lower(url.substr(0, colon));
  if (p.scheme != "http" && p.scheme != "https") return std::nullopt;
  std::string rest = url.substr(colon + 3);
  size_t frag = rest.find('#');
  if (frag != std::string::npos) rest.resize(frag);
  size_t path_start = rest.find_first_of("/?");
  std::string authority = rest.substr(0, path_start);
  std::string tail = path_start == std::string::npos ? "" : rest.substr(path_start);
  // The last '@' splits, so the user part may hold one itself: "u@x@host" gives "u@x" and "host".
  size_t at = authority.rfind('@');
  if (at != std::string::npos) {
    p.userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
  }
  std::string port;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    p.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return std::nullopt;
      port = authority.substr(close + 2);
    }
  } else {
    size_t c = authority.rfind(':');
    p.host = authority.substr(0, c);
    if (c != std::string::npos) port = authority.substr(c + 1);
  }
  if (p.host.empty()) return std::nullopt;
  p.port = p.scheme == "https" ? 443 : 80;
  if (!port.empty()) {
    // At most five digits keep n within 99999, so the int cannot overflow before the range check.
    if (port.size() > 5) return std::nullopt;
    int n = 0;
    for (char ch : port) {
      if (ch < '0' || ch > '9') return std::nullopt;
      n = n * 10 + (ch - '0');
    }
    if (n < 1 || n > 65535) return std::nullopt;
    p.port = n;
  }
  size_t q = tail.find('?');
  p.path = tail.substr(0, q);
  if (q != std::string::npos) {
    p.has_query = true;
    p.query = tail.substr(q + 1);
  }
  if (p.path.empty()) p.path = "/";
  return p;
}

std::string DisplayURL(const std::string& url) {
  auto p = ParseURL(url);
  if (!p) return url;
  return p->scheme + "://" + Authority(*p, false) + p->path;
}

std::optional<std::string> ResolveReference(const std::string& base, const std::string& location) {
  auto b = ParseURL(base);
  if (!b) return std::nullopt;
  std::string ref = location;
  size_t frag = ref.find('#');
  if (frag != std::string::npos) ref.resize(frag);
  // An absolute reference (with a scheme).
  size_t colon = ref.find(':');
  size_t first_special = ref.find_first_of("/?");
  // A colon marks a scheme only ahead of the first '/' or '?', so "/a?t=1:2" stays relative.
  if (colon != std::string::npos && (first_special == std::string::npos || colon < first_special)) {
    auto p = ParseURL(ref);
    if (!p) return std::nullopt;
    p->path = RemoveDotSegments(p->path);
    return p->scheme + "://" + Authority(*p, true) + p->path + (p->has_query ? "?" + p->query : "");
  }
  // Only the scheme comes from the base; the second call then takes the absolute branch above.
  if (ref.rfind("//", 0) == 0) return ResolveReference(base, b->scheme + ":" + ref);
  URLParts r = *b;
  size_t q = ref.find('?');
  std::string path = ref.substr(0, q);
  bool has_query = q != std::string::npos;
  std::string query = has_query ? ref.substr(q + 1) : "";
  // An empty path keeps the base path, and the base query too unless the reference brings its own.
  if (path.empty()) {
    if (has_query) {
      r.query = query;
      r.has_query = true;
    }
  } else {
    if (path[0] == '/') {
      r.path = RemoveDotSegments(path);
    } else {
      size_t last = b->path.rfind('/');
      // The base path counts up to its last slash: "/a/b" with "../c" merges to "/a/../c", which
      // resolves to "/c".
      std::string merged = (last == std::string::npos ? "/" : b->path.substr(0, last + 1)) + path;
      r.path = RemoveDotSegments(merged);
    }
    r.query = query;
    r.has_query = has_query;
  }
  return r.scheme + "://" + Authority(r, true) + r.path + (r.has_query ? "?" + r.query : "");
}

}  // namespace murmel::http
