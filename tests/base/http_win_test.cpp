// The WinHTTP client (run under wine) against HTTP and HTTPS servers on 127.0.0.1 that
// tests/support/win/http_peer.py runs on the Linux side: statuses and headers, multipart
// uploads, redirects one by one, time-outs, cancellation, a dropped body, and TLS against the
// system's certificate store (the test CA is put into wine's store for the run).
#include <windows.h>
#include <wincrypt.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/http.h"
#include "base/url.h"
#include "base/win32.h"
#include "support/child.h"

namespace murmel::http {
namespace {

using namespace std::chrono_literals;

struct Peer {
  int http = 0, https = 0, untrusted = 0;
  std::string ca;
};

const Peer& ThePeer() {
  static Peer p = [] {
    Peer x;
    std::istringstream in(testing::Env("MURMEL_HTTP_PEER"));
    in >> x.http >> x.https >> x.untrusted >> x.ca;
    return x;
  }();
  return p;
}

std::string Http(const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(ThePeer().http) + path;
}
std::string Https(const std::string& path) {
  return "https://localhost:" + std::to_string(ThePeer().https) + path;
}

// The test CA in wine's root store for the life of the suite.
class TrustTestCA : public ::testing::Environment {
 public:
  void SetUp() override {
    if (ThePeer().http == 0) return;
    std::string pem = testing::ReadFile(ThePeer().ca);
    DWORD len = 0;
    if (!::CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &len, nullptr,
                                nullptr))
      return;
    std::string der(len, '\0');
    ::CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER,
                           reinterpret_cast<BYTE*>(der.data()), &len, nullptr, nullptr);
    // The machine's root store: wine's chain engine reads that one (the user's is not consulted).
    store_ =
        ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
    if (!store_) return;
    ::CertAddEncodedCertificateToStore(store_, X509_ASN_ENCODING,
                                       reinterpret_cast<const BYTE*>(der.data()), len,
                                       CERT_STORE_ADD_REPLACE_EXISTING, &cert_);
  }
  void TearDown() override {
    if (cert_) ::CertDeleteCertificateFromStore(cert_);  // frees the context
    if (store_) ::CertCloseStore(store_, 0);
  }
  static bool Installed() { return cert_ != nullptr; }

 private:
  HCERTSTORE store_ = nullptr;
  static inline PCCERT_CONTEXT cert_ = nullptr;
};

const auto* const kTrust = ::testing::AddGlobalTestEnvironment(new TrustTestCA);

class WinHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    if (ThePeer().http == 0)
      GTEST_SKIP() << "run through tests/support/win/http_peer.py (CTest does)";
  }
  static ClientOptions Opts() {
    ClientOptions o;
    o.user_agent = "murmel-test";
    o.connect_timeout = 5s;
    o.header_timeout = 1s;
    return o;
  }
};

TEST_F(WinHttp, StatusesHeadersAndBodies) {
  Client c(Opts());
  auto ok = c.Get(Context::Background(), Http("/hello"), 5s);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "hello");
  EXPECT_EQ(ok->content_length, 5);
  EXPECT_EQ(ok->Get("x-TEST"), "yes");
  EXPECT_EQ(ok->Get("Content-Type"), "text/plain");
  EXPECT_EQ(ok->url, Http("/hello"));

  auto missing = c.Get(Context::Background(), Http("/status/404"), 5s);
  ASSERT_TRUE(missing.ok()) << missing.error().message();
  EXPECT_EQ(missing->status, 404);
  auto redirect = c.Get(Context::Background(), Http("/redirect/1"), 5s);
  ASSERT_TRUE(redirect.ok());
  EXPECT_EQ(redirect->status, 302) << "Get does not follow redirects";

  // One client on many threads.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&] {
      for (int i = 0; i < 5; i++) {
        auto r = c.Get(Context::Background(), Http("/big?n=20000"), 10s);
        if (!r.ok() || r->body.size() != 20000) wrong++;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(WinHttp, MultipartUpload) {
  Client c(Opts());
  std::string audio(300000, '\0');
  for (size_t i = 0; i < audio.size(); i++) audio[i] = static_cast<char>('a' + i % 26);
  std::vector<Part> parts = {{"file", audio, "speech.wav", "audio/wav"},
                             {"response_format", "json", "", ""},
                             {"odd \"name\"", "v", "", ""}};
  auto r = c.PostMultipart(Context::Background(), Http("/upload"), parts, 10s);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  std::istringstream lines(r->body);
  std::string line;
  std::vector<std::string> got;
  while (std::getline(lines, line)) got.push_back(line);
  ASSERT_EQ(got.size(), 4u) << r->body;
  EXPECT_EQ(got[0], "content-type-ok True");
  EXPECT_NE(got[1].find("name=\"file\"; filename=\"speech.wav\""), std::string::npos) << got[1];
  EXPECT_NE(got[1].find("Content-Type: audio/wav"), std::string::npos) << got[1];
  EXPECT_NE(got[1].find("| 300000 bytes |"), std::string::npos) << got[1];
  EXPECT_NE(got[2].find("name=\"response_format\" | 4 bytes | json"), std::string::npos) << got[2];
  EXPECT_NE(got[3].find("name=\"odd \\\"name\\\"\""), std::string::npos) << got[3];
}

TEST_F(WinHttp, StreamFollowsRedirectsOneByOne) {
  Client c(Opts());
  std::vector<std::string> seen;
  std::string body;
  StreamHooks h;
  h.on_redirect = [&](const Response& r, int n) {
    seen.push_back(std::to_string(n) + " " + std::to_string(r.status) + " " + r.url);
    return Error();
  };
  h.on_body = [&](std::string_view chunk) {
    body.append(chunk);
    return Error();
  };
  auto r = c.GetStream(Context::Background(), Http("/redirect/3"), h);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(body, "arrived");
  EXPECT_EQ(r->url, Http("/redirect/0?from=1"));
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], "1 302 " + Http("/redirect/3"));
  EXPECT_EQ(seen[2], "3 302 " + Http("/redirect/1?from=2"));

  // Without a hook the chain stops after ten requests; a hook's error stops it at once.
  auto ten = c.GetStream(Context::Background(), Http("/redirect/12"), StreamHooks{});
  ASSERT_FALSE(ten.ok());
  EXPECT_EQ(ten.error().message(), "get " + Http("/redirect/2") + ": stopped after 10 redirects");
  StreamHooks stop;
  Error refused = Error::New("refused");
  stop.on_redirect = [&](const Response&, int) { return refused; };
  auto stopped = c.GetStream(Context::Background(), Http("/redirect/2"), stop);
  ASSERT_FALSE(stopped.ok());
  EXPECT_TRUE(Is(stopped.error(), refused));
  EXPECT_EQ(stopped.error().message(), "get " + Http("/redirect/1") + ": refused");
}

TEST_F(WinHttp, TimeOutsRefusalsAndCancel) {
  Client c(Opts());
  // Wine's WinHTTP finishes a blocked receive only when the server answers, even once the request
  // handle is closed (Windows ends it at once), so only the outcome is checked here, not how soon.
  auto slow = c.Get(Context::Background(), Http("/slowheaders?ms=3000"), 500ms);
  ASSERT_FALSE(slow.ok());
  EXPECT_TRUE(Is(slow.error(), ErrTimeout())) << slow.error().message();

  // Stream: a limit on the headers, none on a slow body.
  StreamHooks h;
  auto late = c.GetStream(Context::Background(), Http("/slowheaders?ms=3000"), h);
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(Is(late.error(), ErrTimeout())) << late.error().message();
  std::string body;
  h.on_body = [&](std::string_view chunk) {
    body.append(chunk);
    return Error();
  };
  auto trickle = c.GetStream(Context::Background(), Http("/trickle?n=4&ms=400"), h);
  ASSERT_TRUE(trickle.ok()) << trickle.error().message();
  EXPECT_EQ(body, "xxxx");

  // Nobody listens on port 1.
  auto refused = c.Get(Context::Background(), "http://127.0.0.1:1/", 5s);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message().rfind("get http://127.0.0.1:1/: ", 0), 0u)
      << refused.error().message();

  // Cancelled while waiting for headers, and in the middle of a body.
  Context ctx = Context::Background().WithCancel();
  std::thread([ctx] {
    std::this_thread::sleep_for(300ms);
    ctx.Cancel();
  }).detach();
  auto cancelled = c.Get(ctx, Http("/slowheaders?ms=3000"), 0ms);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(Is(cancelled.error(), Canceled())) << cancelled.error().message();

  Context mid = Context::Background().WithCancel();
  StreamHooks m;
  int chunks = 0;
  m.on_body = [&](std::string_view) {
    if (++chunks == 1) mid.Cancel();
    return Error();
  };
  auto stopped = c.GetStream(mid, Http("/trickle?n=20&ms=200"), m);
  ASSERT_FALSE(stopped.ok());
  EXPECT_TRUE(Is(stopped.error(), Canceled())) << stopped.error().message();
  EXPECT_LT(chunks, 20);
}

TEST_F(WinHttp, DroppedBodyIsUnexpectedEOF) {
  Client c(Opts());
  size_t got = 0;
  StreamHooks h;
  h.on_body = [&](std::string_view chunk) {
    got += chunk.size();
    return Error();
  };
  auto r = c.GetStream(Context::Background(), Http("/drop"), h);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrUnexpectedEOF())) << r.error().message();
  EXPECT_LE(got, 1000u);
}

TEST_F(WinHttp, TlsIsVerifiedAgainstTheSystemStore) {
  Client c(Opts());
  if (!TrustTestCA::Installed())
    GTEST_SKIP() << "wine's certificate store did not take the test CA";
  std::string body;
  StreamHooks h;
  h.on_body = [&](std::string_view chunk) {
    body.append(chunk);
    return Error();
  };
  // A certificate no trusted CA signed.
  auto untrusted = c.Get(Context::Background(),
                         "https://127.0.0.1:" + std::to_string(ThePeer().untrusted) + "/hello", 5s);
  EXPECT_FALSE(untrusted.ok());

  // A CA file cannot be given on Windows: the client says so instead of trusting anything.
  ClientOptions o = Opts();
  o.ca_file = ThePeer().ca;
  Client with_file(o);
  auto refused = with_file.Get(Context::Background(), Https("/hello"), 5s);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("certificate store"), std::string::npos);

  // Plain HTTP redirected to HTTPS on another host name.
  auto r = c.GetStream(Context::Background(), Http("/tohttps"), h);
  // 12175 ERROR_WINHTTP_SECURE_FAILURE, 12157 ERROR_WINHTTP_SECURE_CHANNEL_ERROR, 12045
  // ERROR_WINHTTP_SECURE_INVALID_CA
  const int code = r.ok() ? 0 : r.error().Code();
  if (code == 12175 || code == 12157 || code == 12045) {
    // Wine's TLS stack does not trust a CA added to its certificate store at run time.
    GTEST_SKIP() << "wine did not trust the test CA: " << r.error().message();
  }
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(body, "arrived");
  EXPECT_EQ(r->url.rfind(Https("/redirect/0"), 0), 0u) << r->url;
}

}  // namespace
}  // namespace murmel::http
