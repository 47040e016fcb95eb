// HTTP client on libcurl.
//
// Every request runs one easy handle through a private multi handle, so that the calling thread
// can wait in curl_multi_poll and be woken at once when the context ends (also while connecting
// or waiting for headers). Redirects of GetStream are never followed by curl: the shared chain
// (http.cpp) follows them one request at a time, so each redirect response is seen by the
// caller's hook before the next request goes out.
#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "base/http.h"
#include "base/http_internal.h"
#include "base/sigpipe_guard_linux.h"

namespace murmel::http {

namespace {

using internal::ContentLength;
using internal::IsRedirectStatus;

// The address as shown in error texts: without user information, query or fragment (a signed
// download address carries its credentials in the query).
std::string DisplayURL(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return url;
  std::string out = url;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    curl_url_set(u, CURLUPART_USER, nullptr, 0);
    curl_url_set(u, CURLUPART_PASSWORD, nullptr, 0);
    curl_url_set(u, CURLUPART_QUERY, nullptr, 0);
    curl_url_set(u, CURLUPART_FRAGMENT, nullptr, 0);
    char* s = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &s, 0) == CURLUE_OK && s) out = s;
    curl_free(s);
  }
  curl_url_cleanup(u);
  return out;
}

// Resolves a Location value against the address that sent it.
std::optional<std::string> ResolveLocation(const std::string& base, const std::string& location) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<std::string> out;
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, location.c_str(), CURLU_URLENCODE) == CURLUE_OK) {
    char* s = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &s, 0) == CURLUE_OK && s) out = s;
    curl_free(s);
  }
  curl_url_cleanup(u);
  return out;
}

// Hosts that never go through a proxy: those in no_proxy / NO_PROXY, and loopback.
std::string NoProxyList() {
  const char* env = std::getenv("no_proxy");
  if (!env || !*env) env = std::getenv("NO_PROXY");
  std::string list = env ? env : "";
  if (list == "*") return list;
  if (!list.empty()) list += ",";
  list += "localhost,127.0.0.1,::1";
  return list;
}

// State of one request, shared with curl's callbacks.
struct Transfer {
  bool stream = false;
  const StreamHooks* hooks = nullptr;
  std::string url;

  Response resp;
  bool headers_done = false;  // the final (non-1xx) header block is complete
  bool redirect = false;      // stream mode: that block is a redirect to follow
  bool body_started = false;
  Error hook_err;  // an error from on_headers / on_body that stopped the transfer

  void Reset(const std::string& u) {
    url = u;
    resp = Response{};
    resp.url = u;
    headers_done = false;
    redirect = false;
    body_started = false;
    hook_err = Error();
  }

  // False stops the transfer.
  bool HeadersComplete() {
    headers_done = true;
    resp.content_length = ContentLength(resp);
    if (!stream) return true;
    if (IsRedirectStatus(resp.status) && !resp.Get("Location").empty()) {
      // The redirect's body is of no interest: stop here and follow it.
      redirect = true;
      return false;
    }
    if (hooks->on_headers) {
      hook_err = hooks->on_headers(resp);
      if (hook_err) return false;
    }
    return true;
  }

  static size_t OnHeader(char* data, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    size_t len = size * n;
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.substr(0, 5) == "HTTP/") {
      // A new response begins (after a 1xx, or the only one).
      Response fresh;
      fresh.url = t->url;
      size_t sp = line.find(' ');
      if (sp != std::string_view::npos) {
        std::string_view rest = line.substr(sp + 1);
        int status = 0;
        for (size_t i = 0; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; i++)
          status = status * 10 + (rest[i] - '0');
        fresh.status = status;
      }
      t->resp = std::move(fresh);
      t->headers_done = false;
      return len;
    }
    if (line.empty()) {
      if (t->resp.status >= 100 && t->resp.status < 200) return len;  // interim response
      return t->HeadersComplete() ? len : 0;
    }
    internal::AddHeaderLine(line, t->resp);
    return len;
  }

  static size_t OnBody(char* data, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    size_t len = size * n;
    if (len == 0) return 0;
    t->body_started = true;
    if (!t->stream) {
      t->resp.body.append(data, len);
      return len;
    }
    if (t->redirect) return 0;
    if (t->hooks->on_body) {
      t->hook_err = t->hooks->on_body(std::string_view(data, len));
      if (t->hook_err) return 0;
    }
    return len;
  }
};

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

struct Client::Impl {
  ClientOptions opts;

  // A handle with everything common to all requests.
  Easy NewEasy(Transfer& t, char* errbuf) const {
    Easy easy(curl_easy_init());
    if (!easy) return easy;
    CURL* e = easy.get();
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!opts.ca_file.empty()) {
      curl_easy_setopt(e, CURLOPT_CAINFO, opts.ca_file.c_str());
      curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    }
    if (!opts.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, opts.user_agent.c_str());
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts.connect_timeout.count()));
    curl_easy_setopt(e, CURLOPT_NOPROXY, NoProxyList().c_str());
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(opts.buffer_size));
    return easy;
  }

  // Runs one request to its end. `abort` receives an error of ours (context ended, header
  // time-out, a multi-interface failure); otherwise curl's result is returned.
  static CURLcode Run(CURL* easy, const Context& ctx, const Transfer& t,
                      std::chrono::milliseconds header_timeout, const std::string& what,
                      Error* abort) {
    murmel::internal::SigpipeGuard sigpipe;
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!multi) {
      *abort = Error::New(what + ": cannot create a transfer");
      return CURLE_FAILED_INIT;
    }
    curl_multi_add_handle(multi.get(), easy);
    CURLM* m = multi.get();
    auto reg = ctx.OnDone([m] { curl_multi_wakeup(m); });

    auto start = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> header_deadline;
    CURLcode result = CURLE_OK;
    bool finished = false;
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(m, &running);
      if (mc != CURLM_OK) {
        *abort = Error::New(what + ": " + curl_multi_strerror(mc));
        break;
      }
      if (running == 0) {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
          if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
            result = msg->data.result;
            finished = true;
          }
        }
        if (!finished) *abort = Error::New(what + ": transfer ended without a result");
        break;
      }
      if (Error e = ctx.Err()) {
        *abort = Error::Wrap(what, e);
        break;
      }
      int wait_ms = 1000;
      if (header_timeout.count() > 0 && !t.headers_done) {
        auto now = std::chrono::steady_clock::now();
        if (!header_deadline) {
          // The clock starts once the request is on its way (after connecting).
          curl_off_t pre = 0;
          long sent = 0;
          curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pre);
          curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &sent);
          if (pre > 0 || sent > 0)
            header_deadline = start + std::chrono::microseconds(pre) + header_timeout;
        }
        if (header_deadline) {
          if (now >= *header_deadline) {
            *abort =
                Error::WrapWithMessage(what + ": timeout awaiting response headers", ErrTimeout());
            break;
          }
          auto left = std::chrono::ceil<std::chrono::milliseconds>(*header_deadline - now);
          wait_ms = static_cast<int>(std::min<int64_t>(wait_ms, left.count()));
        }
      }
      mc = curl_multi_poll(m, nullptr, 0, wait_ms, nullptr);
      if (mc != CURLM_OK) {
        *abort = Error::New(what + ": " + curl_multi_strerror(mc));
        break;
      }
    }
    reg.Reset();
    curl_multi_remove_handle(m, easy);
    return result;
  }

  // The error for a request that did not give a usable response.
  static Error Describe(const std::string& what, CURLcode rc, const char* errbuf, const Transfer& t,
                        const Context& ctx) {
    if (Error e = ctx.Err()) return Error::Wrap(what, e);
    std::string detail = errbuf && *errbuf ? errbuf : curl_easy_strerror(rc);
    std::string msg = what + ": " + detail;
    if (rc == CURLE_OPERATION_TIMEDOUT) return Error::WrapWithMessage(msg, ErrTimeout());
    bool mid_body = t.headers_done && !t.redirect;
    if (rc == CURLE_PARTIAL_FILE ||
        (mid_body && (rc == CURLE_RECV_ERROR || rc == CURLE_HTTP2_STREAM || rc == CURLE_HTTP2)))
      return Error::WrapWithMessage(msg, ErrUnexpectedEOF());
    return Error::New(msg);
  }

  Result<Response> Simple(const Context& ctx, const std::string& method, const std::string& url,
                          const std::vector<Part>* parts, std::chrono::milliseconds timeout) {
    GlobalInit();
    std::string what = method + " " + DisplayURL(url);
    if (Error e = ctx.Err()) return Error::Wrap(what, e);
    Transfer t;
    t.Reset(url);
    char errbuf[CURL_ERROR_SIZE] = {0};
    Easy easy = NewEasy(t, errbuf);
    if (!easy) return Error::New(what + ": cannot create a request");
    CURL* e = easy.get();
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::max<int64_t>(0, timeout.count())));
    std::unique_ptr<curl_mime, MimeDeleter> mime;
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    if (parts) {
      mime.reset(curl_mime_init(e));
      for (const auto& p : *parts) {
        curl_mimepart* mp = curl_mime_addpart(mime.get());
        curl_mime_name(mp, p.name.c_str());
        curl_mime_data(mp, p.data.data(), p.data.size());
        if (!p.filename.empty()) curl_mime_filename(mp, p.filename.c_str());
        if (!p.content_type.empty()) curl_mime_type(mp, p.content_type.c_str());
      }
      curl_easy_setopt(e, CURLOPT_MIMEPOST, mime.get());
      // No "Expect: 100-continue" round trip: the peer is a local server.
      headers.reset(curl_slist_append(nullptr, "Expect:"));
      curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
    }
    Error abort;
    CURLcode rc = Run(e, ctx, t, std::chrono::milliseconds(0), what, &abort);
    if (abort) return abort;
    if (rc != CURLE_OK) return Describe(what, rc, errbuf, t, ctx);
    return std::move(t.resp);
  }
};

Client::Client(ClientOptions opts) : impl_(std::make_unique<Impl>()) {
  GlobalInit();
  impl_->opts = std::move(opts);
}

Client::~Client() = default;

Result<Response> Client::Get(const Context& ctx, const std::string& url,
                             std::chrono::milliseconds timeout) {
  return impl_->Simple(ctx, "get", url, nullptr, timeout);
}

Result<Response> Client::PostMultipart(const Context& ctx, const std::string& url,
                                       const std::vector<Part>& parts,
                                       std::chrono::milliseconds timeout) {
  return impl_->Simple(ctx, "post", url, &parts, timeout);
}

Result<Response> Client::GetStream(const Context& ctx, const std::string& url,
                                   const StreamHooks& hooks) {
  Transfer t;
  t.stream = true;
  t.hooks = &hooks;
  char errbuf[CURL_ERROR_SIZE] = {0};
  Easy easy = impl_->NewEasy(t, errbuf);
  if (!easy) return Error::New("get " + DisplayURL(url) + ": cannot create a request");
  internal::URLRules rules{DisplayURL, ResolveLocation};
  return internal::FollowRedirects(
      ctx, url, hooks, rules,
      [&](const std::string& current, const std::string& what) -> Result<internal::Hop> {
        t.Reset(current);
        errbuf[0] = 0;
        curl_easy_setopt(easy.get(), CURLOPT_URL, current.c_str());
        Error abort;
        CURLcode rc = Impl::Run(easy.get(), ctx, t, impl_->opts.header_timeout, what, &abort);
        if (abort) return abort;
        if (t.hook_err) return t.hook_err;
        if (!t.redirect && rc != CURLE_OK) return Impl::Describe(what, rc, errbuf, t, ctx);
        return internal::Hop{std::move(t.resp), t.redirect};
      });
}

}  // namespace murmel::http
