// The portable part of the HTTP client: sentinels, headers, and the redirect chain.
#include <cctype>

#include "base/http.h"
#include "base/http_internal.h"
#include "base/try.h"

namespace murmel::http {

// The static object gives the sentinel its single identity; another error with the same text would
// not match in Is().
const Error& ErrTimeout() {
  static const Error e = Error::New("timeout");
  return e;
}

const Error& ErrUnexpectedEOF() {
  static const Error e = Error::New("unexpected EOF");
  return e;
}

// An absent header and one with an empty value look the same to the caller.
std::string Response::Get(std::string_view name) const {
  for (const auto& h : headers)
    if (internal::EqualFold(h.name, name)) return h.value;
  return "";
}

namespace internal {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    // The casts matter: passing a negative char to tolower is undefined behaviour.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool IsRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

int64_t ContentLength(const Response& r) {
  // With a transfer encoding the body's end is set by its framing, so a stated length is not used.
  if (!r.Get("Transfer-Encoding").empty()) return -1;
  std::string v = r.Get("Content-Length");
  // At most 18 digits are accepted, and the largest such number fits in int64_t, so the sum below
  // cannot overflow. "1024" builds up as 1, 10, 102, 1024; a sign or a list like "5, 5" gives -1.
  if (v.empty() || v.size() > 18) return -1;
  int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

void AddHeaderLine(std::string_view line, Response& r) {
  if (line.empty()) return;
  // After "X: a", the line " b" turns the value into "a b".
  if ((line.front() == ' ' || line.front() == '\t') && !r.headers.empty()) {
    // Obsolete line folding: continues the previous value.
    r.headers.back().value += " ";
    r.headers.back().value += TrimOWS(line);
    return;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  r.headers.push_back(Header{std::string(TrimOWS(line.substr(0, colon))),
                             std::string(TrimOWS(line.substr(colon + 1)))});
}

// Each round makes one request through hop, whose errors leave through TRY. A response that is no
// redirect ends the chain; otherwise its Location is resolved against the current address and
// becomes the next one.
Result<Response> FollowRedirects(const Context& ctx, const std::string& url,
                                 const StreamHooks& hooks, const URLRules& rules,
                                 const HopFunc& hop) {
  constexpr int kDefaultRequestLimit = 10;
  std::string current = url;
  for (int requests = 1;; requests++) {
    std::string what = "get " + rules.display(current);
    // Checked before each request, so a context that ends between two hops stops the chain.
    if (Error e = ctx.Err()) return Error::Wrap(what, e);
    auto step = TRY(hop(current, what));
    if (!step.redirect) {
      Response final = std::move(step.response);
      final.body.clear();
      return final;
    }
    // A redirect: show it, then follow it.
    const Response& r = step.response;
    std::string location = r.Get("Location");
    auto next = rules.resolve(current, location);
    if (!next) return Error::New(what + ": bad redirect location " + location);
    // With a hook, the length of the chain is the hook's decision. Without one, a redirect in the
    // tenth response stops it, so no eleventh request is sent.
    if (hooks.on_redirect) {
      if (Error e = hooks.on_redirect(r, requests))
        return Error::Wrap("get " + rules.display(*next), e);
    } else if (requests >= kDefaultRequestLimit) {
      return Error::New("get " + rules.display(*next) + ": stopped after 10 redirects");
    }
    current = *next;
  }
}

}  // namespace internal
}  // namespace murmel::http
