// What the HTTP backends (http_curl.cpp, http_win.cpp) share: header parsing, the body length
// rule, and GetStream's redirect chain. The backends only run single requests.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/http.h"

namespace murmel::http::internal {

bool EqualFold(std::string_view a, std::string_view b);
// Without the optional white space around a header value (and a line's CR LF).
std::string_view TrimOWS(std::string_view s);
bool IsRedirectStatus(int status);
// The announced body length: Content-Length unless a Transfer-Encoding is given; -1 when none.
int64_t ContentLength(const Response& r);
// Adds one header line after the status line: "Name: value", or a folded continuation of the
// previous value. Lines without a colon are ignored.
void AddHeaderLine(std::string_view line, Response& r);

// One request of a GetStream chain: its response and whether it is a redirect to follow (a
// redirect status with a Location; its body was not read and on_headers was not called).
struct Hop {
  Response response;
  bool redirect = false;
};
// Runs one request to `url`; `what` ("get <display url>") starts its error texts.
using HopFunc = std::function<Result<Hop>(const std::string& url, const std::string& what)>;
// How a backend shows and resolves addresses.
struct URLRules {
  std::function<std::string(const std::string& url)> display;
  std::function<std::optional<std::string>(const std::string& base, const std::string& location)>
      resolve;
};

// Client::GetStream's chain on top of single requests (see http.h).
Result<Response> FollowRedirects(const Context& ctx, const std::string& url,
                                 const StreamHooks& hooks, const URLRules& rules,
                                 const HopFunc& hop);

}  // namespace murmel::http::internal
