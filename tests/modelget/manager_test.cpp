// The download manager against a real HTTPS model source on 127.0.0.1 (two host names, a test
// CA), real files, and a real full file system when the test may mount one.
#include <arpa/inet.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"
#include "logfile/testing.h"
#include "modelget/download.h"
#include "modelget/modelget.h"
#include "support/https_server.h"
#include "support/sha256.h"

namespace murmel::modelget {
namespace {

using namespace std::chrono_literals;
using test::DataHome;
using test::Exists;
using test::MkdirAll;
using test::Recorder;
using testing::HttpsServer;
using testing::ReadFile;
using testing::WriteFile;

using testing::Sha256Hex;

// Used to send digests in upper case, which shows that their comparison ignores case. The cast
// matters because std::toupper is undefined for negative char values.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Deterministic bytes that are not all alike.
std::string Payload(size_t n) {
  std::string s(n, '\0');
  // The start value must not be zero: shifting and xoring zero gives zero again, and the whole
  // payload would be zero bytes.
  uint32_t x = 2463534242u;
  for (size_t i = 0; i < n; i++) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x);
  }
  return s;
}

// A model source imitating the real one: the first host answers under /<case>/<file>, and
// redirects go to a second host (another port, named localhost) under /<final case>/<file>.
// Its servers' threads may still hold a connection after a download has ended: destroying the
// source joins them (and closes their sockets), so it must go before the data folder it served
// into, or their late closes race the folder's removal over reused descriptors.
class ModelSource {
 public:
  // 3145851 bytes, on purpose not a multiple of the chunk size: the slow body takes 48 full chunks
  // of 65536 bytes and a last one of 123. At the default 40 ms per chunk that is about two
  // seconds, enough time for a test to step in.
  static constexpr size_t kSize = 3 * 1024 * 1024 + 123;
  static constexpr size_t kSlowChunk = 64 * 1024;

  ModelSource() : body_(TheBody()), sum_(TheSum()), other_(Sha256Hex("other")) {
    // Both servers get the same routes, and before they start, because requests are handled on the
    // servers' own threads. The split into first and second host comes only from the URLs that
    // Base and Redirect build.
    Routes(first_);
    Routes(second_);
    first_.Start();
    second_.Start();
  }

  std::string Base(const std::string& name) const { return first_.Url("/" + name + "/"); }
  const std::string& Body() const { return body_; }
  const std::string& Sum() const { return sum_; }
  const std::string& CaFile() const { return first_.CaFile(); }
  int Requests(const std::string& name) {
    // Counts requests to both servers together. Looking up a name that was never requested inserts
    // a zero, so this method cannot be const.
    std::lock_guard lock(mu_);
    return hits_[name];
  }
  // Lets the slow body go on (each chunk waits for this many ms).
  std::atomic<int> slow_ms{40};

 private:
  void Routes(HttpsServer& s) {
    s.Handlers().Get(R"(/([^/]+)/([^/]+))",
                     [this, &s](const httplib::Request& req, httplib::Response& res) {
                       std::string name = req.matches[1];
                       std::string file = req.matches[2];
                       {
                         // Held only for the count. Serve can sleep for many seconds, and with the
                         // lock still held it would block Requests and the other handlers.
                         std::lock_guard lock(mu_);
                         hits_[name]++;
                       }
                       Serve(s, name, file, res);
                     });
  }

  void Redirect(httplib::Response& res, const std::string& to, const std::string& file,
                const std::string& linked = "") {
    // The linked tag is sent with the redirect itself and not by the second host, so a client that
    // looks only at the final response never sees it.
    res.set_redirect(second_.LocalhostUrl("/" + to + "/" + file), 302);
    if (!linked.empty()) res.set_header("X-Linked-ETag", linked);
  }

  void Serve(HttpsServer& s, const std::string& name, const std::string& file,
             httplib::Response& res) {
    auto whole = [&](const std::string& etag) {
      if (!etag.empty()) res.set_header("ETag", etag);
      res.set_content(body_, "application/octet-stream");
    };
    if (name == "strong") return whole("\"" + sum_ + "\"");
    // A weak tag with the digest in upper case still has to count as a checksum.
    if (name == "weak") return whole("W/\"" + Upper(sum_) + "\"");
    if (name == "wrongsum") return whole("\"" + other_ + "\"");
    if (name == "notsum") return whole("\"abc123\"");
    // The two tags disagree on purpose: the redirect names the right digest and the final host a
    // wrong one. The download installs only if the redirect's tag wins.
    if (name == "linked") return Redirect(res, "wrongetag", file, "\"" + Upper(sum_) + "\"");
    // The final host sends no tag here, so the mismatch can only come from the redirect.
    if (name == "linked-wrong") return Redirect(res, "plain", file, "\"" + other_ + "\"");
    // The final tag is the right digest, yet the expected outcome is "skipped": after a redirect a
    // plain ETag is not taken as a checksum.
    if (name == "redirect-bare") return Redirect(res, "etag", file);
    if (name == "redirect-final-linked") return Redirect(res, "final-linked", file);
    if (name == "redirect-dropped") return Redirect(res, "dropped-plain", file);
    if (name == "plain") return whole("");
    if (name == "etag") return whole("\"" + sum_ + "\"");
    if (name == "wrongetag") return whole("\"" + other_ + "\"");
    // A linked tag on the final response counts too, and it wins over the wrong ETag beside it.
    if (name == "final-linked") {
      res.set_header("X-Linked-ETag", "\"" + sum_ + "\"");
      return whole("\"" + other_ + "\"");
    }
    if (name == "nolength") {
      // Chunked: no Content-Length.
      res.set_chunked_content_provider("application/octet-stream",
                                       [this](size_t offset, httplib::DataSink& sink) {
                                         // Sends 31 pieces of 100000 bytes and a last one of
                                         // 45851. done() has to follow that last piece, since
                                         // without a length it is what marks the end of the body.
                                         size_t n = std::min<size_t>(100000, body_.size() - offset);
                                         sink.write(body_.data() + offset, n);
                                         if (offset + n == body_.size()) sink.done();
                                         return true;
                                       });
      return;
    }
    if (name == "dropped" || name == "dropped-plain") {
      // The whole length is announced, the connection ends half-way.
      if (name == "dropped") res.set_header("ETag", "\"" + sum_ + "\"");
      res.set_content_provider(body_.size(), "application/octet-stream",
                               [this](size_t offset, size_t, httplib::DataSink& sink) {
                                 // Half of the body is 1572925 bytes. After 24 chunks the offset
                                 // is 1572864, still below it, so a 25th goes out and the body
                                 // stops at 1638400 of the 3145851 announced bytes.
                                 if (offset >= body_.size() / 2) return false;
                                 sink.write(body_.data() + offset, 64 * 1024);
                                 return true;
                               });
      return;
    }
    if (name == "slow") {
      res.set_header("ETag", "\"" + sum_ + "\"");
      res.set_content_provider(body_.size(), "application/octet-stream",
                               [this, &s](size_t offset, size_t, httplib::DataSink& sink) {
                                 // The delay is read again for each chunk, so a test can change
                                 // the speed of a body that is already being sent. When Sleep
                                 // returns false the body ends there.
                                 if (!s.Sleep(std::chrono::milliseconds(slow_ms.load()))) {
                                   return false;
                                 }
                                 size_t n = std::min(kSlowChunk, body_.size() - offset);
                                 // Passing on the result of write ends the body once the client
                                 // has gone, for example after a cancelled download.
                                 return sink.write(body_.data() + offset, n);
                               });
      return;
    }
    if (name == "loop") {
      // Points back to the same path on the same server, so the whole chain is counted under
      // "loop".
      res.set_redirect(first_.Url("/loop/" + file), 302);
      return;
    }
    if (name == "hang") {
      s.Sleep(30s);  // the headers never come while the test runs
      res.status = 500;
      return;
    }
    if (name.rfind("status-", 0) == 0) {
      // Skips the 7 characters of "status-": "status-404" answers with 404.
      res.status = std::stoi(name.substr(7));
      res.set_content("no", "text/plain");
      return;
    }
    res.status = 404;
  }

  // Made once: a source per test would otherwise pay for them every time.
  static const std::string& TheBody() {
    // A function-local static is initialised once even with several threads and lives until the
    // program ends, so the references held by each ModelSource stay valid.
    static const std::string body = Payload(kSize);
    return body;
  }
  static const std::string& TheSum() {
    static const std::string sum = Sha256Hex(TheBody());
    return sum;
  }

  const std::string& body_;
  const std::string& sum_;
  std::string other_;
  std::mutex mu_;
  std::map<std::string, int> hits_;
  // Members are destroyed in reverse order, so the servers go first. Their handlers use the body,
  // the tags, the lock and the counters above; keep the servers declared last.
  HttpsServer first_;
  HttpsServer second_;
};

// A loopback port with nothing listening on it.
int FreePort() {
  // Binding to port 0 lets the kernel pick a free port, and getsockname reads which one it was.
  // The result is 0 if either call fails.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

class ManagerTest : public ::testing::Test {
 protected:
  Options OptionsFor(const std::string& name) { return OptionsFor(*source_, name); }
  // Takes the source as an argument so that tests with a ModelSource of their own get the same
  // short time limits. Tests that need other limits change the returned copy.
  static Options OptionsFor(ModelSource& source, const std::string& name) {
    Options o;
    o.base_url = source.Base(name);
    o.ca_file = source.CaFile();
    o.progress_interval = 100ms;
    o.header_timeout = 5s;
    o.shutdown_wait = 2s;
    o.rename_pause = 20ms;
    return o;
  }

  std::string Target(const std::string& file) const { return home_.Models() + "/" + file; }
  void ExpectNoPart(const std::string& file) {
    EXPECT_FALSE(Exists(Target(file) + ".part")) << "temporary file left behind";
  }

  DataHome home_;
  // After the data folder: destroyed before it.
  std::unique_ptr<ModelSource> source_ = std::make_unique<ModelSource>();
  // The tests create their Manager as a local variable, so it is destroyed before the log and the
  // recorder that it reports to.
  logfile::Memory log_;
  Recorder rec_;
};

TEST_F(ManagerTest, InstallsAVerifiedFile) {
  Options o = OptionsFor("strong");
  Manager m(&log_, rec_.Make(), o);
  // Taken before Start, so the measured time covers the whole download and the limit on progress
  // calls below cannot come out too low.
  auto t0 = std::chrono::steady_clock::now();
  // Start returns an error value that tests false when the download was accepted; a refusal tests
  // true and carries the message.
  ASSERT_FALSE(m.Start("tiny.en"));
  Done d = rec_.WaitDone();
  auto elapsed = std::chrono::steady_clock::now() - t0;
  const std::string target = Target("ggml-tiny.en.bin");
  EXPECT_EQ(d, (Done{"tiny.en", "installed", target, ""}));
  EXPECT_TRUE(ReadFile(target) == source_->Body()) << "installed file differs from the source";
  ExpectNoPart("ggml-tiny.en.bin");

  auto start = log_.Named("model_download_start");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].line, "event=model_download_start id=tiny.en");
  auto done = log_.Named("model_download_done");
  ASSERT_EQ(done.size(), 1u) << log_.Dump();
  EXPECT_EQ(done[0].Get("bytes"), std::to_string(ModelSource::kSize));
  EXPECT_EQ(done[0].Get("checksum"), "ok");
  EXPECT_TRUE(done[0].Get("ms").has_value());
  EXPECT_EQ(log_.Count("model_download_no_checksum"), 0u);

  // Progress: first 0, last everything, never backwards, the total announced.
  auto p = rec_.ProgressSeen();
  ASSERT_GE(p.size(), 2u);
  EXPECT_EQ(p.front(), (Progress{"tiny.en", 0, static_cast<int64_t>(ModelSource::kSize)}));
  EXPECT_EQ(p.back().Received, static_cast<int64_t>(ModelSource::kSize));
  for (size_t i = 1; i < p.size(); i++) EXPECT_GE(p[i].Received, p[i - 1].Received);
  // Rate-limited: one per interval at most, plus the first and the last.
  EXPECT_LE(p.size(), static_cast<size_t>(elapsed / o.progress_interval) + 2) << p.size();

  // Afterwards: idle, installed, and a second Start refuses.
  auto items = m.Catalog();
  // Relies on tiny.en being the first catalog entry.
  EXPECT_TRUE(items[0].Installed);
  EXPECT_EQ(items[0].Path, target);
  EXPECT_FALSE(items[0].Downloading);
  EXPECT_EQ(m.Start("tiny.en").message(), "Tiny (English) is already installed at " + target);
  EXPECT_EQ(rec_.DoneSeen().size(), 1u);
}

// The status / entity tag / length matrix: one download per case.
TEST_F(ManagerTest, OutcomeTable) {
  struct Case {
    const char* source;
    const char* status;
    const char* error;     // the user message
    const char* stage;     // logged with model_download_error
    const char* checksum;  // logged with model_download_done
    const char* detail;    // a part of the logged message
  };
  // Needs a variable of its own, because the table keeps only a pointer to the text and must not
  // outlive it.
  const std::string refused403 = "The download source refused the request (HTTP 403).";
  const Case cases[] = {
      {"strong", "installed", "", "", "ok", ""},
      {"weak", "installed", "", "", "ok", ""},
      {"linked", "installed", "", "", "ok", ""},
      {"redirect-final-linked", "installed", "", "", "ok", ""},
      {"notsum", "installed", "", "", "skipped", ""},
      {"redirect-bare", "installed", "", "", "skipped", ""},
      {"nolength", "installed", "", "", "skipped", ""},
      {"wrongsum", "error", kMsgChecksumMismatch, "checksum", "", "does not match etag"},
      {"linked-wrong", "error", kMsgChecksumMismatch, "checksum", "", "does not match etag"},
      {"dropped", "error", kMsgEndedEarly, "write", "", ""},
      {"redirect-dropped", "error", kMsgEndedEarly, "write", "", ""},
      {"status-401", "error", "The download source refused the request (HTTP 401).", "status", "",
       "http 401"},
      {"status-403", "error", refused403.c_str(), "status", "", "http 403"},
      {"status-404", "error", kMsgNotAvailable, "status", "", "http 404"},
      {"status-500", "error", "Download failed (HTTP 500). Try again later.", "status", "",
       "http 500"},
      {"loop", "error", kMsgNoConnection, "request", "", "stopped after 10 redirects"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    // Each case gets its own data folder. In a shared one the first installed base.en would make
    // Start refuse it in the cases that follow.
    DataHome home;
    ModelSource source;  // stopped before the case's folder goes
    logfile::Memory log;
    Recorder rec;
    const std::string target = home.Models() + "/ggml-base.en.bin";
    {
      Manager m(&log, rec.Make(), OptionsFor(source, c.source));
      ASSERT_FALSE(m.Start("base.en"));
      Done d = rec.WaitDone();
      EXPECT_EQ(d.ID, "base.en");
      EXPECT_EQ(d.Status, c.status);
      EXPECT_EQ(d.Error, c.error);
      EXPECT_FALSE(Exists(target + ".part")) << "temporary file left behind";
      if (std::string(c.status) == "installed") {
        EXPECT_EQ(d.Path, target);
        EXPECT_TRUE(ReadFile(target) == source.Body()) << "installed file differs";
        auto done = log.Named("model_download_done");
        ASSERT_EQ(done.size(), 1u) << log.Dump();
        EXPECT_EQ(done[0].Get("checksum"), c.checksum);
        // Installing without a checksum must leave exactly one such event, and a verified file
        // none.
        EXPECT_EQ(log.Count("model_download_no_checksum"),
                  std::string(c.checksum) == "skipped" ? 1u : 0u);
      } else {
        EXPECT_EQ(d.Path, "");
        EXPECT_FALSE(Exists(target));
        auto err = log.Named("model_download_error");
        ASSERT_EQ(err.size(), 1u) << log.Dump();
        EXPECT_EQ(err[0].Get("id"), "base.en");
        EXPECT_EQ(err[0].Get("stage"), c.stage);
        EXPECT_NE(err[0].Get("message").value_or("").find(c.detail), std::string::npos)
            << log.Dump();
      }
      EXPECT_EQ(rec.DoneSeen().size(), 1u);
    }
    // The redirect loop stopped once the chain held 10 requests.
    if (std::string(c.source) == "loop") {
      // The first request and nine followed redirects make ten; the tenth redirect is no longer
      // followed.
      EXPECT_EQ(source.Requests("loop"), 10);
    }
  }
}

TEST_F(ManagerTest, NoChecksumLogsTheRawTags) {
  Manager m(&log_, rec_.Make(), OptionsFor("redirect-bare"));
  ASSERT_FALSE(m.Start("tiny.en"));
  EXPECT_EQ(rec_.WaitDone().Status, "installed");
  auto nc = log_.Named("model_download_no_checksum");
  ASSERT_EQ(nc.size(), 1u);
  EXPECT_EQ(nc[0].Get("id"), "tiny.en");
  EXPECT_EQ(nc[0].Get("linked_etag"), "");
  // The tag is logged as it arrived, with its quotes, even though it was not used for checking.
  EXPECT_EQ(nc[0].Get("etag"), "\"" + source_->Sum() + "\"");
}

TEST_F(ManagerTest, HeaderTimeout) {
  Options o = OptionsFor("hang");
  // Far below the 30 s for which the handler holds back its headers, so the time limit has to end
  // the request. It gets its own message, different from the one for a failed connection.
  o.header_timeout = 300ms;
  Manager m(&log_, rec_.Make(), o);
  ASSERT_FALSE(m.Start("tiny.en"));
  Done d = rec_.WaitDone();
  EXPECT_EQ(d.Status, "error");
  EXPECT_EQ(d.Error, kMsgNoResponse);
  auto err = log_.Named("model_download_error");
  ASSERT_EQ(err.size(), 1u);
  EXPECT_EQ(err[0].Get("stage"), "request");
  ExpectNoPart("ggml-tiny.en.bin");
}

TEST_F(ManagerTest, UnreachableAndUntrustedSources) {
  {
    // Nothing listens on a port that was free a moment ago.
    Options o = OptionsFor("strong");
    o.base_url = "https://127.0.0.1:" + std::to_string(FreePort()) + "/strong/";
    Manager m(&log_, rec_.Make(), o);
    ASSERT_FALSE(m.Start("tiny.en"));
    Done d = rec_.WaitDone();
    EXPECT_EQ(d.Status, "error");
    EXPECT_EQ(d.Error, kMsgNoConnection);
  }
  {
    // Without the test CA the system's trust store does not know the server.
    DataHome home;
    ModelSource source;  // stopped before the folder goes
    Recorder rec;
    logfile::Memory log;
    Options o = OptionsFor(source, "strong");
    o.ca_file = "";
    Manager m(&log, rec.Make(), o);
    ASSERT_FALSE(m.Start("tiny.en"));
    Done d = rec.WaitDone();
    EXPECT_EQ(d.Status, "error");
    EXPECT_EQ(d.Error, kMsgNoConnection);
    EXPECT_FALSE(Exists(home.Models() + "/ggml-tiny.en.bin"));
    // The TLS handshake fails before there is a response, so it is logged under the same stage as
    // a request that gets no answer.
    EXPECT_EQ(log.Named("model_download_error").at(0).Get("stage"), "request");
  }
}

TEST_F(ManagerTest, CancelOnlyTheRunningID) {
  Manager m(&log_, rec_.Make(), OptionsFor("slow"));
  ASSERT_FALSE(m.Start("small"));
  // Waits for the first bytes, so that the checks below meet a download that is really running.
  ASSERT_TRUE(rec_.WaitReceived(1));

  // While it runs: only its entry is downloading, and nothing else may start.
  auto items = m.Catalog();
  for (const auto& it : items) EXPECT_EQ(it.Downloading, it.ID == "small") << it.ID;
  EXPECT_EQ(m.Start("tiny.en").message(), "another model is already downloading");
  // An unknown id is named as such even while another model downloads, so the id is checked before
  // the manager looks at whether it is busy.
  EXPECT_EQ(m.Start("nope").message(), "unknown model \"nope\"");

  m.Cancel("tiny.en");
  // Received must grow beyond this value after the Cancel with the wrong id. If that call had
  // stopped the download, WaitReceived would run into its limit and return false.
  int64_t before = rec_.ProgressSeen().back().Received;
  EXPECT_TRUE(rec_.WaitReceived(before + 1)) << "Cancel with another id stopped the download";
  EXPECT_TRUE(rec_.DoneSeen().empty());

  m.Cancel("small");
  Done d = rec_.WaitDone();
  EXPECT_EQ(d, (Done{"small", "cancelled", "", ""}));
  ExpectNoPart("ggml-small.bin");
  EXPECT_FALSE(Exists(Target("ggml-small.bin")));
  auto c = log_.Named("model_download_cancelled");
  ASSERT_EQ(c.size(), 1u);
  // Cancelling is logged with the bytes received so far. This is above zero because the test
  // waited for at least one byte, and no error event may appear beside it.
  EXPECT_GT(std::stoll(c[0].Get("bytes").value_or("0")), 0);
  EXPECT_EQ(log_.Count("model_download_error"), 0u);

  // Idle again: a new download may start.
  for (const auto& it : m.Catalog()) EXPECT_FALSE(it.Downloading);
  // Atomic, because the server threads read it while the test changes it. With no delay the next
  // download is not held back by the source.
  source_->slow_ms = 0;
  ASSERT_FALSE(m.Start("tiny.en"));
  m.Shutdown();
  source_->slow_ms = 40;
}

TEST_F(ManagerTest, DoneHandlerSeesTheManagerIdle) {
  // The callbacks are needed to construct the manager, so the handler reaches it through a pointer
  // that is filled in before Start.
  Manager* mp = nullptr;
  // Tells a handler that never ran ("unset") from one that ran and found nothing downloading.
  std::string running_in_handler = "unset";
  Recorder rec;
  Callbacks cb = rec.Make();
  auto record = cb.Done;
  cb.Done = [&](const Done& d) {
    // The handler calls back into the manager, so this would also hang if Done were called under a
    // lock that Catalog needs.
    for (const auto& it : mp->Catalog()) {
      if (it.Downloading) running_in_handler = it.ID;
    }
    if (running_in_handler == "unset") running_in_handler = "";
    // Recorded last: WaitDone returns only after this, and the recorder's lock makes the string
    // written above visible to the test thread.
    record(d);
  };
  Manager m(&log_, cb, OptionsFor("status-404"));
  mp = &m;
  ASSERT_FALSE(m.Start("tiny.en"));
  rec.WaitDone();
  EXPECT_EQ(running_in_handler, "");
}

TEST_F(ManagerTest, ShutdownCancelsAndRefusesLaterStarts) {
  Manager m(&log_, rec_.Make(), OptionsFor("slow"));
  ASSERT_FALSE(m.Start("tiny.en"));
  ASSERT_TRUE(rec_.WaitReceived(1));
  auto t0 = std::chrono::steady_clock::now();
  m.Shutdown();
  // The 2 s of shutdown_wait plus some slack. The slow source alone would need about as long for
  // the whole body, so the status checked below is what proves the cancellation.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms);
  // The worker has finished: Done came before Shutdown returned.
  ASSERT_EQ(rec_.DoneSeen().size(), 1u);
  EXPECT_EQ(rec_.DoneSeen()[0].Status, "cancelled");
  ExpectNoPart("ggml-tiny.en.bin");
  EXPECT_EQ(log_.Count("error"), 0u);
  EXPECT_EQ(m.Start("base.en").message(), "model downloader is closed");
  m.Shutdown();  // a second call does nothing
}

TEST_F(ManagerTest, ShutdownGivesUpOnAStuckWorker) {
  // A Progress handler that blocks keeps the worker from noticing the cancellation.
  std::atomic<bool> release{false};
  Recorder rec;
  Callbacks cb = rec.Make();
  auto record = cb.Progress;
  cb.Progress = [&](const Progress& p) {
    // Recorded before blocking, otherwise WaitReceived would never see the bytes. The first call
    // reports 0 bytes and passes through, so the worker gets stuck only once data has arrived.
    record(p);
    if (p.Received > 0) {
      while (!release) std::this_thread::sleep_for(5ms);
    }
  };
  Options o = OptionsFor("slow");
  o.shutdown_wait = 200ms;
  // Without rate limiting the first bytes are reported at once and the handler blocks early.
  o.progress_interval = 0ms;
  Manager m(&log_, cb, o);
  ASSERT_FALSE(m.Start("tiny.en"));
  ASSERT_TRUE(rec.WaitReceived(1));
  m.Shutdown();
  // The worker still sits in the handler, so Shutdown must have returned because its 200 ms ran
  // out.
  EXPECT_TRUE(rec.DoneSeen().empty());
  auto err = log_.Named("error");
  ASSERT_EQ(err.size(), 1u);
  EXPECT_EQ(err[0].line, "event=error stage=model_shutdown_timeout");
  // Let go before the locals are destroyed, since the handler uses them. The worker then notices
  // the cancellation, removes its temporary file and still reports Done.
  release = true;
  EXPECT_EQ(rec.WaitDone().Status, "cancelled");
  ExpectNoPart("ggml-tiny.en.bin");
}

TEST_F(ManagerTest, RenameFailureLeavesNothingBehind) {
  // A non-empty folder holds the target's name: the rename cannot replace it.
  MkdirAll(Target("ggml-tiny.en.bin"));
  WriteFile(Target("ggml-tiny.en.bin") + "/keep", "x");
  Manager m(&log_, rec_.Make(), OptionsFor("strong"));
  ASSERT_FALSE(m.Start("tiny.en"));
  Done d = rec_.WaitDone();
  EXPECT_EQ(d.Status, "error");
  EXPECT_EQ(d.Error, kMsgWriteFailed);
  auto err = log_.Named("model_download_error");
  ASSERT_EQ(err.size(), 1u);
  // Download and checksum went through; only the last step failed. The temporary file must go all
  // the same, and the folder in the way must keep its content.
  EXPECT_EQ(err[0].Get("stage"), "rename");
  ExpectNoPart("ggml-tiny.en.bin");
  EXPECT_EQ(ReadFile(Target("ggml-tiny.en.bin") + "/keep"), "x");
}

TEST_F(ManagerTest, StartRefusals) {
  MkdirAll(home_.Sibling());
  WriteFile(home_.Sibling() + "/ggml-tiny.en.bin", "t");
  Manager m(&log_, rec_.Make(), OptionsFor("strong"));
  EXPECT_EQ(m.Start("tiny.en").message(),
            "Tiny (English) is already installed at " + home_.Sibling() + "/ggml-tiny.en.bin");
  // Ids are compared with case, unlike file names.
  EXPECT_EQ(m.Start("Tiny.en").message(), "unknown model \"Tiny.en\"");
  {
    test::ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
    test::ScopedEnv home("HOME", std::nullopt);
    EXPECT_FALSE(m.Start("base.en").ok()) << "no data folder, no models folder";
  }
  EXPECT_TRUE(rec_.DoneSeen().empty());
  // A refused Start leaves no trace: no Done call and no start event.
  EXPECT_EQ(log_.Count("model_download_start"), 0u);
}

// Drops the file-permission overrides of root from the calling thread (threads it starts inherit
// that), so that root meets the same permission checks as a user.
class DropFileCapabilities {
 public:
  DropFileCapabilities() {
    if (geteuid() != 0) return;
    // Process id 0 means the calling thread. Version 3 of this interface splits the capabilities
    // over two 32-bit structs, hence the arrays of two.
    hdr_ = {_LINUX_CAPABILITY_VERSION_3, 0};
    if (syscall(SYS_capget, &hdr_, saved_) != 0) return;
    __user_cap_data_struct reduced[2];
    std::memcpy(reduced, saved_, sizeof saved_);
    // All three capability numbers are below 32, so they sit in the first struct. Only the
    // effective set is reduced; the permitted set stays, which lets the destructor raise them
    // again.
    reduced[0].effective &=
        ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER));
    dropped_ = syscall(SYS_capset, &hdr_, reduced) == 0;
  }
  ~DropFileCapabilities() {
    if (dropped_) syscall(SYS_capset, &hdr_, saved_);
  }
  // True for an ordinary user, who has nothing to drop, and for root only when the reduction
  // worked.
  bool ok() const { return geteuid() != 0 || dropped_; }

 private:
  __user_cap_header_struct hdr_{};
  __user_cap_data_struct saved_[2]{};
  bool dropped_ = false;
};

TEST_F(ManagerTest, UnwritableModelsFolder) {
  MkdirAll(home_.Models());
  // The folder can be listed and entered, but no file can be created in it.
  ASSERT_EQ(chmod(home_.Models().c_str(), 0500), 0);
  Done d;
  {
    // Must come before the manager, whose worker thread inherits the reduced capabilities. The
    // manager is declared later and so is destroyed first.
    DropFileCapabilities drop;
    if (!drop.ok()) GTEST_SKIP() << "cannot drop root's file capabilities here";
    Manager m(&log_, rec_.Make(), OptionsFor("strong"));
    ASSERT_FALSE(m.Start("tiny.en"));
    d = rec_.WaitDone();
  }
  chmod(home_.Models().c_str(), 0755);
  EXPECT_EQ(d.Status, "error");
  EXPECT_EQ(d.Error, "Could not write to the models folder: " + home_.Models());
  auto err = log_.Named("model_download_error");
  ASSERT_EQ(err.size(), 1u);
  EXPECT_EQ(err[0].Get("stage"), "write");
  EXPECT_NE(err[0].Get("message").value_or("").find("Permission denied"), std::string::npos);
}

// A real full file system: a 1 MiB tmpfs mounted on the models folder (needs root).
class TmpfsMount {
 public:
  explicit TmpfsMount(const std::string& dir) : dir_(dir) {
    if (geteuid() != 0) {
      why_ = "not root";
      return;
    }
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m,mode=0755") != 0) {
      why_ = std::string("mount failed: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~TmpfsMount() {
    // A lazy unmount detaches the folder even if a file on it is still open, so the temporary data
    // folder can be removed afterwards.
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }

 private:
  std::string dir_;
  bool mounted_ = false;
  std::string why_;
};

TEST_F(ManagerTest, FullDisk) {
  MkdirAll(home_.Models());
  // A local variable declared before the manager: the manager ends first, then the mount goes, and
  // only then the fixture removes the data folder.
  TmpfsMount fs(home_.Models());
  if (!fs.mounted()) GTEST_SKIP() << "full-disk test needs a 1 MiB tmpfs: " << fs.why();
  Manager m(&log_, rec_.Make(), OptionsFor("strong"));
  // The source sends about 3 MiB whatever the model, so the 1 MiB file system fills up part-way.
  // The 1.5 GB in the message is therefore the model's listed size and not the length of the body.
  ASSERT_FALSE(m.Start("large-v3-turbo"));
  Done d = rec_.WaitDone();
  EXPECT_EQ(d.Status, "error");
  EXPECT_EQ(
      d.Error,
      "Not enough disk space for Large v3 Turbo (1.5 GB). Free up space and press Get again.");
  auto err = log_.Named("model_download_error");
  ASSERT_EQ(err.size(), 1u);
  EXPECT_EQ(err[0].Get("stage"), "write");
  EXPECT_NE(err[0].Get("message").value_or("").find("No space left on device"), std::string::npos);
  ExpectNoPart("ggml-large-v3-turbo.bin");
}

}  // namespace
}  // namespace murmel::modelget
