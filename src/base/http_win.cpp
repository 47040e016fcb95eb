// HTTP client on WinHTTP (synchronous requests).
//
// A request in flight is cancelled by closing its handle from the thread that ends the context,
// which makes the blocking WinHTTP call return at once (also while connecting or waiting for
// headers). Redirects are never followed by WinHTTP: the shared chain (http.cpp) follows them
// one request at a time, so each redirect response is seen by the caller's hook before the next
// request goes out. TLS is verified by the system against its certificate store, with no
// exceptions.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <random>

#include "base/http.h"
#include "base/http_internal.h"
#include "base/try.h"
#include "base/url.h"
#include "base/win32.h"

namespace murmel::http {

namespace {

using internal::ContentLength;
using internal::EqualFold;

bool IsLoopback(const std::string& host) {
  return EqualFold(host, "localhost") || host == "::1" || host.rfind("127.", 0) == 0;
}

// A WinHTTP timeout is wrapped around ErrTimeout so callers can test for it by kind. Other
// failures keep their numeric code next to the system's text.
Error WinHttpError(const std::string& what, DWORD code) {
  std::string msg = what + ": " + win::SystemMessage(code, L"winhttp.dll");
  if (code == ERROR_WINHTTP_TIMEOUT) return Error::WrapWithMessage(msg, ErrTimeout());
  return Error::WithCode(msg, static_cast<int>(code));
}

// Sole owner of a session or connection handle, null when empty. Declaring the move operations
// removes the copying ones, so two objects can't close the same handle.
class InternetHandle {
 public:
  InternetHandle() = default;
  explicit InternetHandle(HINTERNET h) : h_(h) {}
  InternetHandle(InternetHandle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  InternetHandle& operator=(InternetHandle&& o) noexcept {
    // Without this test a self-move would close the handle and leave the object empty.
    if (this != &o) {
      Reset();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  ~InternetHandle() { Reset(); }
  HINTERNET get() const { return h_; }
  void Reset() {
    if (h_) ::WinHttpCloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HINTERNET h_ = nullptr;
};

// One request handle that the end of a context (or a time limit) closes under the blocking call.
class Request {
 public:
  // Takes over h, which must not be null: Close passes it on unchecked, and Run tests it before
  // building the Request.
  explicit Request(HINTERNET h) : h_(h) {}
  ~Request() { Close(); }
  HINTERNET get() const { return h_; }
  // Closes once; true when this call closed it.
  bool Close() {
    // The context's callback and the destructor can both get here, on different threads. The lock
    // and closed_ let the first one close the handle and turn the second away, as a handle must
    // not be closed twice.
    std::lock_guard lock(mu_);
    if (closed_) return false;
    closed_ = true;
    ::WinHttpCloseHandle(h_);
    return true;
  }
  bool closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  std::mutex mu_;
  // Keeps its value after Close, so closed_, not this field, tells whether the handle is still
  // open.
  HINTERNET h_;
  bool closed_ = false;
};

// Splits WinHTTP's header block at CR LF. For "HTTP/1.1 200 OK", "A: b" and the empty end line,
// the first is skipped, the second is added to resp, and the third has no colon and so adds
// nothing.
void ParseHeaders(const std::wstring& raw, Response& resp) {
  std::string text = win::Narrow(raw);
  size_t pos = 0;
  bool first = true;
  while (pos < text.size()) {
    size_t end = text.find("\r\n", pos);
    // A last line without CR LF runs to the end of the text. The view points into text, so it is
    // valid only within this function.
    std::string_view line(text.data() + pos, (end == std::string::npos ? text.size() : end) - pos);
    pos = end == std::string::npos ? text.size() : end + 2;
    if (first) {
      first = false;  // the status line
      continue;
    }
    internal::AddHeaderLine(line, resp);
  }
}

// Makes s fit between the quotes of a Content-Disposition parameter: a"b becomes a\"b. CR and LF
// each turn into a space, since a line break would end the header line inside the value.
std::string QuoteParam(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\r' || c == '\n') {
      out += ' ';
      continue;
    }
    out += c;
  }
  return out;
}

// Gives 30 hex digits of 4 random bits each, 120 bits in all. PostMultipart doesn't search the
// parts for the boundary; it relies on this length to make a clash practically impossible.
std::string Boundary() {
  static const char* hex = "0123456789abcdef";
  std::random_device rd;
  std::string b;
  for (int i = 0; i < 30; i++) b += hex[rd() & 15];
  return b;
}

}  // namespace

// Holds the session that the client's requests share. Run performs exactly one request; Get and
// PostMultipart reach it through Simple, while GetStream calls it once per hop of a redirect
// chain.
struct Client::Impl {
  ClientOptions opts;
  InternetHandle session;
  // A constructor can't return an error, so a failed setup is kept here and Run reports it for
  // each request.
  Error init_err;

  // What one request needs.
  struct Exchange {
    const char* method = "GET";
    std::string url;
    std::wstring extra_headers;
    // Not owned: the string must stay alive and unchanged until Run returns.
    const std::string* body = nullptr;
    // Limit for the response headers (0: none); the body then has no limit of its own.
    std::chrono::milliseconds header_timeout{0};
    // Limit for each network wait of the whole exchange (0: none).
    std::chrono::milliseconds io_timeout{0};
    // Collect the body into the response (else hand it to the sink).
    bool collect = true;
    // For streams: called once the headers are in; false stops before the body.
    std::function<Error(Response&, bool* read_body)> on_headers;
    // Used only when collect is false. Its error ends the request and is returned as it is,
    // without the `what` prefix.
    std::function<Error(std::string_view)> on_body;
  };

  // Runs one request to its end. The returned error is already in its final form.
  Result<Response> Run(const Context& ctx, const Exchange& x, const std::string& what) {
    if (init_err) return Error::Wrap(what, init_err);
    if (Error e = ctx.Err()) return Error::Wrap(what, e);
    auto parts = ParseURL(x.url);
    if (!parts) return Error::New(what + ": unsupported address");
    // This only creates a handle for the host and port; the network is first used when the request
    // is sent.
    InternetHandle connect(::WinHttpConnect(session.get(), win::Widen(parts->host).c_str(),
                                            static_cast<INTERNET_PORT>(parts->port), 0));
    if (!connect.get()) return WinHttpError(what, ::GetLastError());
    // has_query keeps a bare "?" alive: "/a?" with an empty query is not shortened to "/a".
    std::wstring object = win::Widen(parts->path + (parts->has_query ? "?" + parts->query : ""));
    // WinHTTP is told not to escape the path or query, so both must already be percent-encoded
    // here. An existing "%20" then goes out unchanged.
    DWORD flags = WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
    if (parts->scheme == "https") flags |= WINHTTP_FLAG_SECURE;
    HINTERNET h =
        ::WinHttpOpenRequest(connect.get(), win::Widen(x.method).c_str(), object.c_str(), nullptr,
                             WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags);
    if (!h) return WinHttpError(what, ::GetLastError());
    // The order of declarations matters: locals are destroyed in reverse, so the registrations
    // below go first, then the request their callbacks refer to, then the connection.
    Request req(h);

    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    ::WinHttpSetOption(h, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
    // The session outlives a request, so without this cookies from one response could be sent with
    // a later request. A 401 also comes back as a plain response instead of starting a login.
    DWORD disable = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_AUTHENTICATION;
    ::WinHttpSetOption(h, WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof disable);
    // A proxy would take "localhost" to mean its own machine, so these hosts are contacted
    // directly.
    if (IsLoopback(parts->host)) {
      WINHTTP_PROXY_INFO none{WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr};
      ::WinHttpSetOption(h, WINHTTP_OPTION_PROXY, &none, sizeof none);
    }
    // Used for both name lookup and connecting, each with its own full limit; 0 means no limit.
    int connect_ms = static_cast<int>(opts.connect_timeout.count());
    // Callers set at most one of the two, so the maximum picks it: a header_timeout of 30000 and
    // an io_timeout of 0 give 30000. With both 0, sending and receiving wait without limit.
    int io_ms = static_cast<int>(std::max(x.header_timeout, x.io_timeout).count());
    ::WinHttpSetTimeouts(h, connect_ms, connect_ms, io_ms, io_ms);

    // The context's end closes the request under whatever call is blocking; so does the header
    // limit, until the headers are in.
    auto reg = ctx.OnDone([&req] { req.Close(); });
    // Atomic because the timer's callback may set it on another thread while this one is blocked
    // in WinHTTP.
    std::atomic<bool> header_expired{false};
    std::optional<Context> header_ctx;
    Context::Registration header_reg;
    if (x.header_timeout.count() > 0) {
      header_ctx.emplace(ctx.WithTimeout(x.header_timeout));
      header_reg = header_ctx->OnDone([&req, &header_expired] {
        // Set before closing, so that when the blocked call fails, `failed` can already see that
        // the header limit was the cause.
        header_expired = true;
        req.Close();
      });
    }
    // Turns a failed call into the final error, most specific cause first. A closed handle yields
    // only a generic code, so the ended context is checked before the code, then the header limit.
    // Once headers are in, a broken connection counts as an unexpected end of the body.
    auto failed = [&](DWORD code, bool headers_done) -> Error {
      reg.Reset();
      header_reg.Reset();
      if (Error e = ctx.Err()) return Error::Wrap(what, e);
      if ((code == ERROR_WINHTTP_TIMEOUT || header_expired) && !headers_done)
        return Error::WrapWithMessage(what + ": timeout awaiting response headers", ErrTimeout());
      if (headers_done &&
          (code == ERROR_WINHTTP_CONNECTION_ERROR || code == ERROR_WINHTTP_INVALID_SERVER_RESPONSE))
        return Error::WrapWithMessage(what + ": " + win::SystemMessage(code, L"winhttp.dll"),
                                      ErrUnexpectedEOF());
      return WinHttpError(what, code);
    };

    const std::string* body = x.body;
    DWORD body_len = body ? static_cast<DWORD>(body->size()) : 0;
    // The body goes out in this one call, and its length is also given as the total, from which
    // WinHTTP derives Content-Length. A header length of -1 means the string is null-terminated.
    if (!::WinHttpSendRequest(
            h, x.extra_headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : x.extra_headers.c_str(),
            x.extra_headers.empty() ? 0 : static_cast<DWORD>(-1),
            body ? const_cast<char*>(body->data()) : WINHTTP_NO_REQUEST_DATA, body_len, body_len,
            0))
      return failed(::GetLastError(), false);
    if (!::WinHttpReceiveResponse(h, nullptr)) return failed(::GetLastError(), false);
    header_reg.Reset();
    // The limit can expire just after the headers arrived but before the reset above. The handle
    // is then closed although no call failed, so the timeout code is supplied by hand.
    if (header_expired) return failed(ERROR_WINHTTP_TIMEOUT, false);

    Response resp;
    resp.url = x.url;
    DWORD status = 0, size = sizeof status;
    if (!::WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                               WINHTTP_NO_HEADER_INDEX))
      return failed(::GetLastError(), false);
    resp.status = static_cast<int>(status);
    // The first query has no buffer and is expected to fail; it only stores the needed size, in
    // bytes. 200 bytes give a buffer of 200 / 2 + 1 = 101 characters.
    DWORD raw_size = 0;
    ::WinHttpQueryHeaders(h, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr,
                          &raw_size, WINHTTP_NO_HEADER_INDEX);
    if (raw_size > 0) {
      std::wstring raw(raw_size / sizeof(wchar_t) + 1, L'\0');
      if (::WinHttpQueryHeaders(h, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                                raw.data(), &raw_size, WINHTTP_NO_HEADER_INDEX)) {
        // After success raw_size no longer counts the terminating null, so this cuts the string to
        // the real text.
        raw.resize(raw_size / sizeof(wchar_t));
        ParseHeaders(raw, resp);
      }
    }
    resp.content_length = ContentLength(resp);

    bool read_body = true;
    // The hook runs before any body byte is read, and may change the response or end the request
    // with an error of its own.
    if (x.on_headers) {
      if (Error e = x.on_headers(resp, &read_body)) {
        reg.Reset();
        return e;
      }
    }
    // Leaving here destroys req, which closes the handle and drops the unread body. The response
    // carries status and headers only.
    if (!read_body) {
      reg.Reset();
      return resp;
    }
    // No time limit on the body beyond the context.
    if (x.header_timeout.count() > 0) {
      DWORD infinite = 0;
      ::WinHttpSetOption(h, WINHTTP_OPTION_RECEIVE_TIMEOUT, &infinite, sizeof infinite);
    }
    // The minimum also covers a buffer_size of 0: a read into an empty buffer would return 0 bytes
    // and look like the end of the body.
    std::string buf(std::max<size_t>(opts.buffer_size, 4096), '\0');
    int64_t received = 0;
    for (;;) {
      DWORD n = 0;
      if (!::WinHttpReadData(h, buf.data(), static_cast<DWORD>(buf.size()), &n))
        return failed(::GetLastError(), true);
      // A successful read of 0 bytes marks the end of the body.
      if (n == 0) break;
      received += n;
      if (x.collect) {
        resp.body.append(buf.data(), n);
      } else if (x.on_body) {
        if (Error e = x.on_body(std::string_view(buf.data(), n))) {
          reg.Reset();
          return e;
        }
      }
    }
    reg.Reset();
    // A context that ended during the last read wins, even if the whole body arrived.
    if (Error e = ctx.Err()) return Error::Wrap(what, e);
    // A clean end can still come too early: 600 bytes received of 1000 announced is an error. With
    // no announced length (-1) this can't be checked.
    if (resp.content_length >= 0 && received < resp.content_length)
      return Error::WrapWithMessage(what + ": connection closed after " + std::to_string(received) +
                                        " of " + std::to_string(resp.content_length) + " bytes",
                                    ErrUnexpectedEOF());
    return resp;
  }

  // Get and PostMultipart: the whole exchange within `timeout`.
  Result<Response> Simple(const Context& ctx, Exchange x, const std::string& what,
                          std::chrono::milliseconds timeout) {
    // Zero or less means no overall limit, and io_timeout stays 0 too.
    if (timeout.count() <= 0) return Run(ctx, x, what);
    x.io_timeout = timeout;
    // io_timeout bounds each single wait, this context the sum of them. With 10000 ms, a server
    // sending one byte every 9 seconds would pass the first but is stopped by the second.
    Context limited = ctx.WithTimeout(timeout);
    auto r = Run(limited, x, what);
    // Reported as a timeout only if the limit added here ran out while the caller's own context is
    // still live; otherwise Run's error stands.
    if (!r.ok() && !ctx.IsDone() && Is(limited.Err(), DeadlineExceeded()))
      return Error::WrapWithMessage(
          what + ": timeout after " + std::to_string(timeout.count()) + " ms", ErrTimeout());
    return r;
  }
};

Client::Client(ClientOptions opts) : impl_(std::make_unique<Impl>()) {
  impl_->opts = std::move(opts);
  if (!impl_->opts.ca_file.empty()) {
    // WinHTTP trusts the system's certificate store only.
    impl_->init_err = Error::New(
        "a CA file is not supported on Windows: add the CA to the Windows certificate store");
    return;
  }
  std::wstring agent =
      win::Widen(impl_->opts.user_agent.empty() ? "murmel" : impl_->opts.user_agent);
  // The final 0 leaves out the asynchronous flag: Run depends on calls that block until they have
  // their result.
  HINTERNET s = ::WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                              WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  // Before Windows 8.1 (and under some emulators) the system's proxy settings come this way.
  if (!s)
    s = ::WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                      WINHTTP_NO_PROXY_BYPASS, 0);
  if (!s) {
    impl_->init_err = win::SystemError("open an HTTP session", ::GetLastError());
    return;
  }
  impl_->session = InternetHandle(s);
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
#ifdef WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3
  protocols |= WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
#endif
  // A system that doesn't know TLS 1.3 can refuse the whole set, so TLS 1.2 is then set alone.
  if (!::WinHttpSetOption(s, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
    protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    ::WinHttpSetOption(s, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
  }
}

// Defined here because destroying impl_ needs the complete Impl, which only this source file has.
Client::~Client() = default;

Result<Response> Client::Get(const Context& ctx, const std::string& url,
                             std::chrono::milliseconds timeout) {
  Impl::Exchange x;
  x.url = url;
  return impl_->Simple(ctx, x, "get " + DisplayURL(url), timeout);
}

Result<Response> Client::PostMultipart(const Context& ctx, const std::string& url,
                                       const std::vector<Part>& parts,
                                       std::chrono::milliseconds timeout) {
  std::string boundary = Boundary();
  std::string body;
  // Each part is a delimiter line, its headers, an empty line and the data. The CR LF after the
  // data belongs to the next delimiter, so data ending in a line break keeps it.
  for (const auto& p : parts) {
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"" + QuoteParam(p.name) + "\"";
    if (!p.filename.empty()) body += "; filename=\"" + QuoteParam(p.filename) + "\"";
    body += "\r\n";
    // An explicit type wins; a part with only a file name is sent as plain bytes, and a simple
    // field gets no type line.
    if (!p.content_type.empty()) {
      body += "Content-Type: " + p.content_type + "\r\n";
    } else if (!p.filename.empty()) {
      body += "Content-Type: application/octet-stream\r\n";
    }
    body += "\r\n";
    body += p.data;
    body += "\r\n";
  }
  // The closing delimiter has two extra dashes. With no parts it is the entire body.
  body += "--" + boundary + "--\r\n";
  Impl::Exchange x;
  x.method = "POST";
  x.url = url;
  x.body = &body;
  x.extra_headers = win::Widen("Content-Type: multipart/form-data; boundary=" + boundary + "\r\n");
  return impl_->Simple(ctx, x, "post " + DisplayURL(url), timeout);
}

Result<Response> Client::GetStream(const Context& ctx, const std::string& url,
                                   const StreamHooks& hooks) {
  internal::URLRules rules{DisplayURL, ResolveReference};
  return internal::FollowRedirects(
      ctx, url, hooks, rules,
      [&](const std::string& current, const std::string& what) -> Result<internal::Hop> {
        Impl::Exchange x;
        x.url = current;
        x.collect = false;
        // Set anew for each hop, so every request in the chain gets the full header limit.
        x.header_timeout = impl_->opts.header_timeout;
        bool redirect = false;
        x.on_headers = [&](Response& r, bool* read_body) -> Error {
          // A redirect status without a Location can't be followed, so it goes to the caller's
          // hook like a final response.
          if (internal::IsRedirectStatus(r.status) && !r.Get("Location").empty()) {
            redirect = true;
            *read_body = false;
            return {};
          }
          if (hooks.on_headers) return hooks.on_headers(r);
          return {};
        };
        x.on_body = hooks.on_body;
        auto r = TRY(impl_->Run(ctx, x, what));
        return internal::Hop{std::move(r), redirect};
      });
}

}  // namespace murmel::http
