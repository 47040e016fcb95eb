// HTTP client (libcurl on Linux): loopback requests with multipart bodies, and HTTPS downloads
// streamed to a sink with manual redirects. TLS verification is always on.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace murmel::http {

// Sentinels, found with Is() in the errors below.
const Error& ErrTimeout();        // a time-out (connect, response headers, whole request)
const Error& ErrUnexpectedEOF();  // the connection ended before the announced body did

struct Header {
  std::string name;
  std::string value;
};

struct Response {
  int status = 0;
  std::vector<Header> headers;  // in arrival order
  std::string body;             // empty for streamed responses
  std::string url;              // the address that gave this response
  int64_t content_length = -1;  // -1 when not announced

  // First value of a header, case-insensitive; empty when absent.
  std::string Get(std::string_view name) const;
};

struct Part {
  std::string name;          // form field name
  std::string data;          // value or file contents
  std::string filename;      // set for a file part
  std::string content_type;  // optional
};

struct ClientOptions {
  // A PEM file of trusted CAs used instead of the system store (tests pass their own CA here).
  std::string ca_file;
  std::string user_agent;
  std::chrono::milliseconds connect_timeout{30000};
  // GetStream: limit between sending a request and the end of its response headers (each
  // request of a redirect chain); 0 means none. Get and PostMultipart use their own timeout.
  std::chrono::milliseconds header_timeout{30000};
  // Body chunk size handed to the sink (the transfer buffer).
  size_t buffer_size = 256 * 1024;
};

struct StreamHooks {
  // Called for every redirect response before it is followed, with the number of requests in
  // the chain so far (1 for the first response). An error stops the chain and is returned.
  std::function<Error(const Response& redirect, int requests)> on_redirect;
  // Called once with the final response's status and headers, before any body bytes.
  std::function<Error(const Response& final)> on_headers;
  // Called with each chunk of the final response's body. An error ends the transfer.
  std::function<Error(std::string_view chunk)> on_body;
};

class Client {
 public:
  explicit Client(ClientOptions opts = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // GET with the body collected in the response; `timeout` bounds the whole exchange (0: none).
  // Redirects are not followed: a 3xx comes back as the response. Any status is a response,
  // not an error. Errors read "get <url>: <what happened>"; a cancelled context gives an error
  // wrapping ctx.Err(), a time-out one wrapping ErrTimeout().
  Result<Response> Get(const Context& ctx, const std::string& url,
                       std::chrono::milliseconds timeout);

  // POST of a multipart/form-data body, parts in the given order; `timeout` bounds the whole
  // exchange (0: none). Errors as for Get ("post <url>: ...").
  Result<Response> PostMultipart(const Context& ctx, const std::string& url,
                                 const std::vector<Part>& parts, std::chrono::milliseconds timeout);

  // Streaming GET: redirects (301, 302, 303, 307, 308 with a Location, resolved against the
  // current address) are followed one request at a time, each shown to on_redirect; without an
  // on_redirect hook the chain stops after 10 requests ("stopped after 10 redirects"). The proxy
  // comes from the environment (loopback addresses never use it), no overall time limit beyond
  // the context. Returns the final response (without body). A cancelled context gives an error
  // wrapping ctx.Err(); a body that ends early one wrapping ErrUnexpectedEOF(); an error from a
  // hook is returned as it is (on_redirect's wrapped as "get <next url>: <error>").
  Result<Response> GetStream(const Context& ctx, const std::string& url, const StreamHooks& hooks);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace murmel::http
