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
  // Limit between sending a request and the end of the response headers; 0 means none.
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

  // GET with the body collected in the response; `timeout` bounds the whole exchange.
  Result<Response> Get(const Context& ctx, const std::string& url,
                       std::chrono::milliseconds timeout);

  // POST of a multipart/form-data body; `timeout` bounds the whole exchange.
  Result<Response> PostMultipart(const Context& ctx, const std::string& url,
                                 const std::vector<Part>& parts,
                                 std::chrono::milliseconds timeout);

  // Streaming GET: redirects are followed one request at a time (each shown to on_redirect),
  // the proxy comes from the environment, no overall time limit beyond the context. Returns the
  // final response (without body). A cancelled context gives an error wrapping ctx.Err().
  Result<Response> GetStream(const Context& ctx, const std::string& url,
                             const StreamHooks& hooks);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace murmel::http
