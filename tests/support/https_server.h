// Test HTTP(S) servers on 127.0.0.1 (cpp-httplib), with a test CA made at run time.
//
//   testing::HttpsServer a, b;                       // two servers, two ports, same CA
//   a.Handlers().Get("/file", [&](const httplib::Request&, httplib::Response& res) {
//     res.set_redirect(b.LocalhostUrl("/real"), 302);  // a redirect to the second host
//     res.set_header("X-Linked-ETag", "\"...\"");
//   });
//   b.Handlers().Get("/real", ...);
//   a.Start(); b.Start();
//   http::Client client({.ca_file = a.CaFile()});
//   client.GetStream(ctx, a.Url("/file"), hooks);
//
// The certificate names localhost, 127.0.0.1 and ::1, so Url() and LocalhostUrl() both verify.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace murmel::testing {

// PEM files of a test CA and of a server certificate (with its key) signed by it for
// localhost, 127.0.0.1 and ::1. Made once per process in a temporary folder.
struct TestCertificates {
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
};
const TestCertificates& TestCerts();

class HttpsServer {
 public:
  enum class Scheme { Https, Http };

  explicit HttpsServer(Scheme scheme = Scheme::Https);
  // Stops the server: handlers blocked in Sleep() return at once.
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // Register handlers here (cpp-httplib API) before Start().
  httplib::Server& Handlers() { return *server_; }

  // Listens on 127.0.0.1 with a port the system picks; fails the test when it cannot.
  void Start();
  void Stop();

  int Port() const { return port_; }
  // "https://127.0.0.1:<port><path>" (http:// for Scheme::Http).
  std::string Url(const std::string& path = "") const;
  // The same server under the name localhost: a second host for redirect tests.
  std::string LocalhostUrl(const std::string& path = "") const;
  // The CA file a client needs to trust this server.
  const std::string& CaFile() const { return TestCerts().ca_file; }

  // For slow handlers: sleeps d, or less when the server stops. False when it stopped.
  bool Sleep(std::chrono::milliseconds d);

 private:
  Scheme scheme_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::atomic<bool> loop_ended_{false};  // listen_after_bind has returned
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
};

}  // namespace murmel::testing
