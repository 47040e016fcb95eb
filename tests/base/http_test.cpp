/*
 * Runs the HTTP client against servers started inside the test process and checks what it reports
 * for plain, streamed and multipart requests. Each test registers its handlers, starts the server,
 * then makes a client with the server's CA file when the scheme is HTTPS. Streamed transfers
 * report through hooks: redirects first, then the final headers, then body chunks, and an error
 * returned by a hook ends the transfer. Failures are told apart with Is, by identity, and by the
 * "get URL: " or "post URL: " prefix of their text. Handlers run on server threads, so they share
 * state with the test body by reference.
 */
#include "base/http.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "support/https_server.h"

namespace murmel::http {
namespace {

using namespace std::chrono_literals;
using testing::HttpsServer;
using Clock = std::chrono::steady_clock;

// Fills the string with bytes derived from their index, so a lost, repeated or swapped block shows
// up when contents are compared. Index 0 gives 0; index 1 gives 2654435761 >> 11 = 1296111, whose
// low byte is 239. The data is binary and contains NUL bytes.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 2654435761u) >> 11);
  return s;
}

// A port nobody listens on.
int ClosedPort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // sin_port is still 0, which asks the kernel to pick a free port; getsockname then reads the
  // chosen number back. listen is never called, so connecting to that port is refused.
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

// The defaults suit tests that care about neither chunk size nor header time-out; the redirect,
// hook and time-out tests pass smaller values to make those limits visible.
ClientOptions Opts(std::string ca_file, std::string user_agent = "",
                   size_t buffer_size = 256 * 1024,
                   std::chrono::milliseconds header_timeout = 30s) {
  ClientOptions o;
  o.ca_file = std::move(ca_file);
  o.user_agent = std::move(user_agent);
  o.buffer_size = buffer_size;
  o.header_timeout = header_timeout;
  return o;
}

// What a streamed download saw.
struct Seen {
  // Each redirect response, paired with the number of requests made so far as the client passed it
  // to the hook.
  std::vector<std::pair<Response, int>> redirects;
  // Stays empty until on_headers runs, so an empty value after a failed transfer shows that no
  // final headers were reported.
  std::optional<Response> final;
  std::string body;
  size_t largest_chunk = 0;
  bool body_before_headers = false;

  // The hooks capture this, so the Seen object must stay in place and outlive the transfer. Each
  // hook returns an empty Error, which tells the client to carry on.
  StreamHooks Hooks() {
    StreamHooks h;
    h.on_redirect = [this](const Response& r, int requests) {
      redirects.emplace_back(r, requests);
      return Error();
    };
    h.on_headers = [this](const Response& r) {
      final = r;
      return Error();
    };
    h.on_body = [this](std::string_view chunk) {
      // on_headers sets final, so a chunk that finds it empty came too early. The flag is kept and
      // checked after the transfer.
      if (!final) body_before_headers = true;
      body.append(chunk);
      largest_chunk = std::max(largest_chunk, chunk.size());
      return Error();
    };
    return h;
  }
};

TEST(Http, GetGivesAnyStatusAsAResponse) {
  HttpsServer s(HttpsServer::Scheme::Http);
  s.Handlers().Get("/hello", [](const httplib::Request& req, httplib::Response& res) {
    res.set_header("X-Agent", req.get_header_value("User-Agent"));
    res.set_content("hi there", "text/plain");
  });
  s.Start();
  Client c(Opts("", "murmel"));
  auto ok = c.Get(Context::Background(), s.Url("/hello"), 2s);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "hi there");
  EXPECT_EQ(ok->content_length, 8);
  // Header lookup ignores case, and an absent header gives an empty string, not an error.
  EXPECT_EQ(ok->Get("content-TYPE"), "text/plain");
  EXPECT_EQ(ok->Get("X-Agent"), "murmel");
  EXPECT_EQ(ok->Get("X-Absent"), "");
  EXPECT_EQ(ok->url, s.Url("/hello"));

  // No handler is registered for this path, so the server answers 404 by itself. The result is
  // still ok: only a failed exchange is an error, whatever the status.
  auto missing = c.Get(Context::Background(), s.Url("/missing"), 2s);
  ASSERT_TRUE(missing.ok()) << missing.error().message();
  EXPECT_EQ(missing->status, 404);
}

TEST(Http, OneClientManyThreads) {
  HttpsServer s;
  s.Handlers().Get(R"(/n/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("n=" + req.matches[1].str(), "text/plain");
  });
  s.Start();
  Client c(Opts(s.CaFile()));
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; t++) {
    // t is captured by value because the loop goes on changing it while the threads run; the rest
    // is shared by reference and stays alive until the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; i++) {
        // Gives every request its own number, such as 302 for thread 3 and i = 2, so a response
        // delivered to the wrong caller is noticed.
        std::string n = std::to_string(t * 100 + i);
        auto r =
            i % 2 ? c.Get(Context::Background(), s.Url("/n/" + n), 5s) : [&]() -> Result<Response> {
          std::string body;
          StreamHooks h;
          h.on_body = [&](std::string_view chunk) {
            body.append(chunk);
            return Error();
          };
          auto st = c.GetStream(Context::Background(), s.Url("/n/" + n), h);
          if (st.ok()) st->body = body;
          return st;
        }();
        if (!r.ok() || r->body != "n=" + n) wrong++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(Http, PostMultipartRoundTrip) {
  HttpsServer s(HttpsServer::Scheme::Http);
  // The explicit length 7 keeps the NUL bytes of the literal, which would otherwise end it at
  // once. Together with the line break and dashes, which resemble the start of a part delimiter,
  // they show that the upload is binary-safe over all 300007 bytes.
  const std::string wav = Pattern(300000) + std::string("\0\r\n--x\0", 7);
  // Starts as a failure and is cleared on entry to the handler, so the test cannot pass when the
  // request never reaches it.
  std::string problems = "handler not called";
  s.Handlers().Post("/inference", [&](const httplib::Request& req, httplib::Response& res,
                                      const httplib::ContentReader& read) {
    problems.clear();
    if (!req.is_multipart_form_data()) problems += "not multipart; ";
    // The parts as they arrive, in order.
    std::vector<httplib::MultipartFormData> got;
    // The first callback opens a part, and the second may run several times for its content, so
    // data is appended to the part opened last. Returning true keeps the reader going.
    read(
        [&](const httplib::MultipartFormData& part) {
          got.push_back(part);
          return true;
        },
        [&](const char* data, size_t len) {
          got.back().content.append(data, len);
          return true;
        });
    if (got.size() != 3) {
      problems += "parts: " + std::to_string(got.size()) + "; ";
    } else {
      if (got[0].name != "file" || got[0].filename != "clip.wav" ||
          got[0].content_type != "application/octet-stream")
        problems +=
            "file part " + got[0].name + " " + got[0].filename + " " + got[0].content_type + "; ";
      if (got[0].content != wav) problems += "file content differs; ";
      if (got[1].name != "response_format" || got[1].content != "text" || !got[1].filename.empty())
        problems += "response_format; ";
      if (got[2].name != "language" || got[2].content != "auto") problems += "language; ";
    }
    res.set_content(" And so my fellow Americans\n", "text/plain");
  });
  s.Start();
  Client c;
  std::vector<Part> parts = {
      {.name = "file",
       .data = wav,
       .filename = "clip.wav",
       .content_type = "application/octet-stream"},
      {.name = "response_format", .data = "text", .filename = "", .content_type = ""},
      {.name = "language", .data = "auto", .filename = "", .content_type = ""},
  };
  auto r = c.PostMultipart(Context::Background(), s.Url("/inference"), parts, 5s);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(problems, "");
  EXPECT_EQ(r->status, 200);
  // The leading space and the final newline must survive: the client does not trim a body.
  EXPECT_EQ(r->body, " And so my fellow Americans\n");
}

TEST(Http, RequestTimeOutsAndRefusals) {
  HttpsServer s(HttpsServer::Scheme::Http);
  s.Handlers().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    // Far longer than the client's 200ms limit. The 2500ms bound below lies between the two, so it
    // holds only if the client gave up without waiting for the answer.
    s.Sleep(5s);
    res.set_content("late", "text/plain");
  });
  s.Handlers().Post("/slow", [&](const httplib::Request&, httplib::Response& res) {
    s.Sleep(5s);
    res.set_content("late", "text/plain");
  });
  s.Start();
  Client c;
  auto t0 = Clock::now();
  auto r = c.Get(Context::Background(), s.Url("/slow"), 200ms);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrTimeout())) << r.error().message();
  // rfind with position 0 tests for a prefix. The rest of the text is left open here, because Is
  // already checks the kind of failure.
  EXPECT_EQ(r.error().message().rfind("get " + s.Url("/slow") + ": ", 0), 0u)
      << r.error().message();
  EXPECT_LT(Clock::now() - t0, 2500ms);

  auto p = c.PostMultipart(Context::Background(), s.Url("/slow"),
                           {{.name = "a", .data = "b", .filename = "", .content_type = ""}}, 200ms);
  ASSERT_FALSE(p.ok());
  EXPECT_TRUE(Is(p.error(), ErrTimeout())) << p.error().message();
  EXPECT_EQ(p.error().message().rfind("post " + s.Url("/slow") + ": ", 0), 0u)
      << p.error().message();

  std::string refused = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/";
  auto e = c.Get(Context::Background(), refused, 2s);
  ASSERT_FALSE(e.ok());
  // A refused connection must stay distinct from a time-out, though both carry the same prefix.
  EXPECT_FALSE(Is(e.error(), ErrTimeout()));
  EXPECT_EQ(e.error().message().rfind("get " + refused + ": ", 0), 0u) << e.error().message();
}

TEST(Http, CancelWhileWaitingForHeaders) {
  HttpsServer s;
  s.Handlers().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    s.Sleep(5s);
    res.set_content("late", "text/plain");
  });
  s.Start();
  Client c(Opts(s.CaFile()));
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "GetStream" : "Get");
    Context ctx = Context::Background().WithCancel();
    // The thread holds its own copy of ctx, and cancelling that copy must reach the call that was
    // given the original.
    std::thread canceller([ctx] {
      std::this_thread::sleep_for(200ms);
      ctx.Cancel();
    });
    auto t0 = Clock::now();
    Seen seen;
    // Get is passed 0ms and the stream has the 30s header limit from Opts, so the cancel at 200ms
    // is what has to end either call.
    auto r =
        stream ? c.GetStream(ctx, s.Url("/slow"), seen.Hooks()) : c.Get(ctx, s.Url("/slow"), 0ms);
    auto took = Clock::now() - t0;
    // Joined before the first ASSERT, which returns from the test on failure; destroying a thread
    // that is still joinable would terminate the process.
    canceller.join();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(Is(r.error(), Canceled())) << r.error().message();
    EXPECT_EQ(r.error().message(), "get " + s.Url("/slow") + ": context canceled");
    EXPECT_LT(took, 2500ms);
  }
  // An already cancelled context sends nothing.
  Context done = Context::Background().WithCancel();
  done.Cancel();
  Seen seen;
  auto r = c.GetStream(done, s.Url("/slow"), seen.Hooks());
  EXPECT_TRUE(Is(r.error(), Canceled()));
}

TEST(Http, StreamFollowsRedirectsAcrossHosts) {
  // The client gets only the CA file of a, so the certificate of b must verify against that same
  // file for the last hop to work.
  HttpsServer a, b;
  const std::string file = Pattern(1 << 20);
  std::string agent;
  a.Handlers().Get("/start", [&](const httplib::Request& req, httplib::Response& res) {
    agent = req.get_header_value("User-Agent");
    res.status = 302;
    res.set_header("Location", "hop?x=1");  // relative to /start
    res.set_header("X-Linked-ETag", "\"ABC\"");
  });
  a.Handlers().Get("/hop", [&](const httplib::Request& req, httplib::Response& res) {
    // Carries x on as q, so the final URL ends in q=1 only if the query of the relative redirect
    // was kept when it was resolved.
    res.set_redirect(b.LocalhostUrl("/file") + "?q=" + req.get_param_value("x"), 307);
  });
  b.Handlers().Get("/file", [&](const httplib::Request& req, httplib::Response& res) {
    res.set_header("ETag", "\"final\"");
    res.set_header("X-Query", req.get_param_value("q"));
    res.set_content(file, "application/octet-stream");
  });
  a.Start();
  b.Start();
  // A 64 KiB buffer caps the chunk size, so the 1 MiB file has to arrive in at least 16 chunks.
  Client c(Opts(a.CaFile(), "murmel", 64 * 1024));
  Seen seen;
  auto r = c.GetStream(Context::Background(), a.Url("/start"), seen.Hooks());
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(seen.redirects.size(), 2u);
  EXPECT_EQ(seen.redirects[0].first.status, 302);
  // The count includes the request that was just answered: 1 for /start, then 2 for /hop.
  EXPECT_EQ(seen.redirects[0].second, 1);
  EXPECT_EQ(seen.redirects[0].first.url, a.Url("/start"));
  EXPECT_EQ(seen.redirects[0].first.Get("x-linked-etag"), "\"ABC\"");
  EXPECT_EQ(seen.redirects[1].first.status, 307);
  EXPECT_EQ(seen.redirects[1].second, 2);
  EXPECT_EQ(seen.redirects[1].first.url, a.Url("/hop?x=1"));
  ASSERT_TRUE(seen.final.has_value());
  EXPECT_EQ(seen.final->status, 200);
  EXPECT_EQ(seen.final->url, b.LocalhostUrl("/file?q=1"));
  EXPECT_EQ(seen.final->Get("ETag"), "\"final\"");
  EXPECT_EQ(seen.final->Get("X-Query"), "1");
  EXPECT_EQ(seen.final->content_length, static_cast<int64_t>(file.size()));
  EXPECT_FALSE(seen.body_before_headers);
  // Compared inside EXPECT_TRUE so that a mismatch does not print two binary strings of 1 MiB.
  EXPECT_TRUE(seen.body == file);
  EXPECT_LE(seen.largest_chunk, 64u * 1024);
  EXPECT_EQ(agent, "murmel");
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->url, b.LocalhostUrl("/file?q=1"));
  // The body went to the hook, so the returned response carries only the status, URL and headers.
  EXPECT_TRUE(r->body.empty());
}

TEST(Http, RedirectChainStopsAtTheHookOrAtTen) {
  HttpsServer s;
  std::atomic<int> served{0};
  s.Handlers().Get("/loop", [&](const httplib::Request&, httplib::Response& res) {
    served++;
    res.set_redirect("/loop", 302);
  });
  s.Start();
  Client c(Opts(s.CaFile()));
  const Error limit = Error::New("stopped after 10 redirects");
  int calls = 0;
  StreamHooks h;
  h.on_redirect = [&](const Response&, int requests) {
    calls++;
    // The tenth response is itself a redirect and reaches the hook with requests = 10. The error
    // returned there prevents an eleventh request, hence 10 calls and 10 served.
    return requests >= 10 ? limit : Error();
  };
  auto r = c.GetStream(Context::Background(), s.Url("/loop"), h);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), limit));
  EXPECT_EQ(r.error().message(), "get " + s.Url("/loop") + ": stopped after 10 redirects");
  EXPECT_EQ(calls, 10);
  EXPECT_EQ(served.load(), 10);

  // Reset so that the second run is counted alone. Without a hook the client applies its own
  // limit, with the same count and text.
  served = 0;
  auto d = c.GetStream(Context::Background(), s.Url("/loop"), StreamHooks{});
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().message(), "get " + s.Url("/loop") + ": stopped after 10 redirects");
  EXPECT_EQ(served.load(), 10);
}

TEST(Http, HookErrorsEndTheTransfer) {
  HttpsServer s;
  s.Handlers().Get("/file", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(Pattern(1 << 20), "application/octet-stream");
  });
  s.Start();
  Client c(Opts(s.CaFile(), "", 16 * 1024));
  const Error refused = Error::New("refused by hook");
  StreamHooks h;
  // Refusing at the headers must keep on_body from running at all, so chunks stays 0.
  h.on_headers = [&](const Response&) { return refused; };
  int chunks = 0;
  h.on_body = [&](std::string_view) {
    chunks++;
    return Error();
  };
  auto r = c.GetStream(Context::Background(), s.Url("/file"), h);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), refused));
  EXPECT_EQ(chunks, 0);

  const Error disk = Error::New("disk full");
  // Without this the first hook would refuse the second transfer too. chunks is still 0 at this
  // point, so the count below starts afresh.
  h.on_headers = nullptr;
  h.on_body = [&](std::string_view) {
    chunks++;
    // With a 16 KiB buffer the 1 MiB body needs at least 64 chunks, so a final count of 2 shows
    // that the transfer ended at the error.
    return chunks == 2 ? disk : Error();
  };
  r = c.GetStream(Context::Background(), s.Url("/file"), h);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), disk));
  EXPECT_EQ(chunks, 2);
}

TEST(Http, HeaderTimeOutButNoBodyTimeOut) {
  HttpsServer s;
  s.Handlers().Get("/no-headers", [&](const httplib::Request&, httplib::Response& res) {
    s.Sleep(5s);
    res.set_content("late", "text/plain");
  });
  // Headers at once, then a body that takes longer than the header limit.
  s.Handlers().Get("/slow-body", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream",
                                     [&](size_t offset, httplib::DataSink& sink) {
                                       // offset counts the bytes sent so far and each call writes
                                       // one, so the body ends after five calls. At 100ms each it
                                       // takes at least 500ms, beyond the 200ms header limit set
                                       // on the client.
                                       if (offset >= 5) {
                                         sink.done();
                                         return true;
                                       }
                                       if (!s.Sleep(100ms)) return false;
                                       return sink.write("x", 1);
                                     });
  });
  s.Start();
  Client c(Opts(s.CaFile(), "", 256 * 1024, 200ms));
  Seen seen;
  auto t0 = Clock::now();
  auto r = c.GetStream(Context::Background(), s.Url("/no-headers"), seen.Hooks());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrTimeout())) << r.error().message();
  EXPECT_EQ(r.error().message(),
            "get " + s.Url("/no-headers") + ": timeout awaiting response headers");
  EXPECT_LT(Clock::now() - t0, 2500ms);
  // The time-out struck before any headers came, so on_headers must not have run.
  EXPECT_FALSE(seen.final.has_value());

  Seen slow;
  auto b = c.GetStream(Context::Background(), s.Url("/slow-body"), slow.Hooks());
  ASSERT_TRUE(b.ok()) << b.error().message();
  EXPECT_EQ(slow.body, "xxxxx");
  // A chunked response announces no length, which the client reports as -1.
  EXPECT_EQ(slow.final->content_length, -1);
}

TEST(Http, ConnectionDroppedMidBodyIsUnexpectedEOF) {
  HttpsServer s;
  s.Handlers().Get("/short", [&](const httplib::Request&, httplib::Response& res) {
    // Announces 100000 bytes but sends 50000: the first call, at offset 0, writes half, and the
    // next one returns false.
    res.set_content_provider(100000, "application/octet-stream",
                             [](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset > 0) return false;  // drop the connection
                               std::string half(50000, 'x');
                               return sink.write(half.data(), half.size());
                             });
  });
  s.Start();
  Client c(Opts(s.CaFile()));
  Seen seen;
  auto r = c.GetStream(Context::Background(), s.Url("/short"), seen.Hooks());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrUnexpectedEOF())) << r.error().message();
  ASSERT_TRUE(seen.final.has_value());
  EXPECT_EQ(seen.final->content_length, 100000);
  // What arrived before the drop still reaches the hook, so a caller can hold a partial body when
  // the error comes back.
  EXPECT_EQ(seen.body.size(), 50000u);

  // Get must fail as well, not return the short body as if it were complete.
  auto g = c.Get(Context::Background(), s.Url("/short"), 5s);
  ASSERT_FALSE(g.ok());
  EXPECT_TRUE(Is(g.error(), ErrUnexpectedEOF())) << g.error().message();
}

TEST(Http, CancelMidBody) {
  HttpsServer s;
  s.Handlers().Get("/endless", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream",
                                     [&](size_t, httplib::DataSink& sink) {
                                       // The provider never calls done, so the body has no end of
                                       // its own and the client has to stop it.
                                       if (!s.Sleep(20ms)) return false;
                                       std::string chunk(4096, 'y');
                                       return sink.write(chunk.data(), chunk.size());
                                     });
  });
  s.Start();
  Client c(Opts(s.CaFile()));
  Context ctx = Context::Background().WithCancel();
  std::thread canceller;
  size_t received = 0;
  StreamHooks h;
  h.on_body = [&](std::string_view chunk) {
    // Cancels from another thread once the first data is in, while the transfer is running.
    // Testing for 0 keeps later chunks from starting another thread, as assigning to a joinable
    // std::thread terminates the process.
    if (received == 0) canceller = std::thread([ctx] { ctx.Cancel(); });
    received += chunk.size();
    return Error();
  };
  auto t0 = Clock::now();
  auto r = c.GetStream(ctx, s.Url("/endless"), h);
  auto took = Clock::now() - t0;
  // The thread exists only if a chunk arrived; when the transfer fails earlier there is nothing to
  // join.
  if (canceller.joinable()) canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), Canceled())) << r.error().message();
  EXPECT_GT(received, 0u);
  EXPECT_LT(took, 2500ms);
}

TEST(Http, UntrustedCertificateIsRefused) {
  HttpsServer s;
  bool served = false;
  s.Handlers().Get("/", [&](const httplib::Request&, httplib::Response& res) {
    served = true;
    res.set_content("secret", "text/plain");
  });
  s.Start();
  Client system_store;  // the test CA is not in the system's store
  auto r = system_store.Get(Context::Background(), s.Url("/"), 5s);
  ASSERT_FALSE(r.ok());
  // The message has to name the certificate as the cause, so this failure is not mistaken for a
  // connection problem.
  EXPECT_NE(r.error().message().find("certificate"), std::string::npos) << r.error().message();
  Seen seen;
  auto st = system_store.GetStream(Context::Background(), s.Url("/"), seen.Hooks());
  ASSERT_FALSE(st.ok());
  EXPECT_FALSE(seen.final.has_value());
  // Verification fails during the handshake, before a request is sent, so the handler must not
  // have run for either call.
  EXPECT_FALSE(served);

  // The CA file makes the same server trusted.
  Client trusting(Opts(s.CaFile()));
  auto ok = trusting.Get(Context::Background(), s.Url("/"), 5s);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->body, "secret");
}

// Sets an environment variable for one test and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // Copied into a string before setenv, which may invalidate the pointer that getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // An optional separates a variable that was unset from one that was set to an empty value; the
    // first is removed again, the second gets its empty value back.
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; string literals do.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Http, ProxyFromEnvironmentExceptForLoopback) {
  HttpsServer proxy(HttpsServer::Scheme::Http);
  std::string seen_target, seen_host;
  // Matches any target, because a client may send a proxy the whole URL instead of just the path.
  proxy.Handlers().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    seen_target = req.target;
    seen_host = req.get_header_value("Host");
    res.set_content("via proxy", "text/plain");
  });
  proxy.Start();
  HttpsServer direct(HttpsServer::Scheme::Http);
  direct.Handlers().Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("direct", "text/plain");
  });
  direct.Start();

  // These stand before the client is made and last until the test ends, so they apply whether the
  // environment is read at construction or at each request.
  ScopedEnv http_proxy("http_proxy", proxy.Url());
  ScopedEnv no_proxy("no_proxy", "");
  ScopedEnv no_proxy_upper("NO_PROXY", "");
  Client c;
  Seen seen;
  auto r =
      c.GetStream(Context::Background(), "http://models.murmel.invalid/file.bin", seen.Hooks());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(seen.body, "via proxy");
  // Host must name the origin server, not the proxy that the connection goes to.
  EXPECT_EQ(seen_host, "models.murmel.invalid");
  EXPECT_NE(seen_target.find("models.murmel.invalid/file.bin"), std::string::npos) << seen_target;

  // Loopback never goes through the proxy.
  auto d = c.Get(Context::Background(), direct.Url("/"), 2s);
  ASSERT_TRUE(d.ok()) << d.error().message();
  // http_proxy is still set here, and the proxy would have answered "via proxy", so this body
  // proves the direct connection.
  EXPECT_EQ(d->body, "direct");
}

}  // namespace
}  // namespace murmel::http
