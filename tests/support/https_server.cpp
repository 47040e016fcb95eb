/*
 * Runs an HTTP or HTTPS server on the loopback address in a thread of its own, and makes the
 * certificates the HTTPS kind presents. The first call of TestCerts() creates a CA and a server
 * certificate signed by it; later servers in the process reuse those files. Start() binds before
 * it launches the thread, so the port is known when it returns. Stop() wakes handlers waiting in
 * Sleep() before it ends the loop and joins the thread.
 */
#include "support/https_server.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "support/child.h"
#include "support/wait.h"

namespace murmel::testing {

namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The context carries both certificates because values such as "hash" and "keyid:always" are
// computed from their keys and extensions. X509_add_ext stores a copy, so ext is freed here
// whether or not adding worked.
bool AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for key, named cn, signed by issuer (itself when issuer is null).
X509Ptr MakeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool ca) {
  X509Ptr cert(X509_new());
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  uint64_t serial = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
  // The shift clears the two top bits, so the serial stays positive as a signed number: all 64
  // bits set would become 0x3FFFFFFFFFFFFFFF.
  ASN1_INTEGER_set_int64(X509_get_serialNumber(cert.get()), static_cast<int64_t>(serial >> 2));
  // Validity starts an hour ago, so a clock slightly behind still accepts the certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // The subject name must be set by now: a self-signed certificate copies its own as the issuer
  // name.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  bool ok = true;
  if (ca) {
    ok &= AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    ok &= AddExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    ok &= AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    ok &= AddExt(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    ok &= AddExt(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    ok &= AddExt(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
  }
  // Hashes the public key set above. It has to precede the authority identifier, which for a
  // self-signed certificate is read back from this extension.
  ok &= AddExt(cert.get(), signer, NID_subject_key_identifier, "hash");
  ok &= AddExt(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  // Signing comes last because the signature covers every field and extension above. X509_sign
  // returns the signature's size, or 0 on failure, hence the comparison.
  ok &= X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0;
  if (!ok) return nullptr;
  return cert;
}

bool WritePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  bool ok = cert ? PEM_write_X509(f, cert) == 1
                 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // fclose flushes the buffer, so a write error may show only here. It stands first in the
  // condition so that the file is closed even when writing the PEM failed.
  return std::fclose(f) == 0 && ok;
}

TestCertificates MakeCerts() {
  static TempDir dir;  // lives until the process ends
  TestCertificates out{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  PkeyPtr ca_key(EVP_EC_gen("P-256"));
  PkeyPtr server_key(EVP_EC_gen("P-256"));
  if (!ca_key || !server_key) {
    ADD_FAILURE() << "test certificates: key generation failed";
    return out;
  }
  X509Ptr ca = MakeCert(ca_key.get(), "murmel test CA", nullptr, nullptr, true);
  X509Ptr server =
      ca ? MakeCert(server_key.get(), "localhost", ca.get(), ca_key.get(), false) : nullptr;
  if (!ca || !server || !WritePem(out.ca_file, ca.get(), nullptr) ||
      !WritePem(out.cert_file, server.get(), nullptr) ||
      !WritePem(out.key_file, nullptr, server_key.get())) {
    ADD_FAILURE() << "test certificates: cannot make or write them";
  }
  return out;
}

}  // namespace

const TestCertificates& TestCerts() {
  // A function-local static is initialised once, even when several threads arrive together, so all
  // servers share one CA.
  static const TestCertificates certs = MakeCerts();
  return certs;
}

HttpsServer::HttpsServer(Scheme scheme) : scheme_(scheme) {
  if (scheme == Scheme::Https) {
    const auto& c = TestCerts();
    auto ssl = std::make_unique<httplib::SSLServer>(c.cert_file.c_str(), c.key_file.c_str());
    if (!ssl->is_valid()) ADD_FAILURE() << "HTTPS test server: certificate not accepted";
    server_ = std::move(ssl);
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
}

HttpsServer::~HttpsServer() { Stop(); }

void HttpsServer::Start() {
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    ADD_FAILURE() << "test server: cannot listen on 127.0.0.1";
    return;
  }
  // The socket listens from here on; connections wait in the backlog until the loop runs.
  thread_ = std::thread([this] {
    server_->listen_after_bind();
    loop_ended_ = true;
  });
}

void HttpsServer::Stop() {
  {
    // Setting the flag under the mutex means a Sleep() that has just checked it cannot miss the
    // notification and wait out its full time.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // Not joinable when Start() never launched the thread or an earlier Stop() joined it, so the
  // destructor may call this again.
  if (thread_.joinable()) {
    // stop() ends only a loop that already runs: called before the thread has started it, it
    // does nothing and the loop then waits in accept() for ever (a server stopped right after
    // its start).
    WaitUntil([&] { return server_->is_running() || loop_ended_; }, std::chrono::seconds(10),
              std::chrono::milliseconds(1));
    server_->stop();
    thread_.join();
  }
}

std::string HttpsServer::Url(const std::string& path) const {
  return std::string(scheme_ == Scheme::Https ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(port_) + path;
}

std::string HttpsServer::LocalhostUrl(const std::string& path) const {
  return std::string(scheme_ == Scheme::Https ? "https" : "http") +
         "://localhost:" + std::to_string(port_) + path;
}

bool HttpsServer::Sleep(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  // wait_for returns the predicate's value: still false after the full time, which gives true
  // here, and true on a stop, which gives false. Once stopping_ is set, later calls return false
  // without waiting.
  return !cv_.wait_for(lock, d, [&] { return stopping_; });
}

}  // namespace murmel::testing
