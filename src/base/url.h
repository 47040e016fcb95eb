// Small URL rules the HTTP clients share: the address shown in error texts and the resolution of
// a redirect's Location against the address that sent it (RFC 3986, section 5.2).
#pragma once

#include <optional>
#include <string>

namespace murmel::http {

struct URLParts {
  std::string scheme;    // lower case
  std::string userinfo;  // without the '@'
  std::string host;      // as written (IPv6 without brackets)
  int port = 0;          // the scheme's default when absent
  std::string path;      // "/" when empty
  std::string query;     // without the '?'; has_query tells an empty one from none
  bool has_query = false;
};

// Parses an absolute http:// or https:// address; nullopt for anything else.
std::optional<URLParts> ParseURL(const std::string& url);
// The address without user information, query or fragment (a signed address carries its
// credentials in the query).
std::string DisplayURL(const std::string& url);
// `location` resolved against `base`; nullopt when the result is not an http(s) address.
std::optional<std::string> ResolveReference(const std::string& base, const std::string& location);

}  // namespace murmel::http
