// Download throughput of the model Manager (HTTPS stream to a file, SHA-256, flush to disk,
// rename) against the curl program fetching the same file from the same loopback HTTPS server
// in the same run, followed by `sync` of that file (the manager's file is on disk when it
// reports "installed"; curl's is not until it is synced). Goal: the manager at least 0.95 times
// as fast as curl + sync. Sizes: 200 MB and 1.5 GB (200 MB alone, one round, with
// MURMEL_BENCH_QUICK); best of the rounds.
//
//   download_bench [megabytes [rounds]]
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "base/http.h"
#include "base/process.h"
#include "logfile/logfile.h"
#include "modelget/modelget.h"
#include "support/child.h"
#include "support/sha256.h"
#include "support/https_server.h"
#include "support/report.h"

namespace {

using Clock = std::chrono::steady_clock;
using murmel::modelget::Done;

using murmel::testing::Sha256Hex;

std::string Payload(size_t n) {
  std::string s(n, '\0');
  uint64_t x = 88172645463325252ull;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(&s[i], &x, 8);
  }
  for (; i < n; i++) s[i] = static_cast<char>(i);
  return s;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// One download through the Manager into a fresh data folder; seconds, or a negative value.
// `body` receives the seconds until the last byte had been written (before the flush to disk).
double RunManager(const std::string& base_url, const std::string& ca, size_t size, double* body) {
  murmel::testing::TempDir data;
  setenv("XDG_DATA_HOME", data.path().c_str(), 1);
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  Done done;
  murmel::modelget::Callbacks cb;
  Clock::time_point last_progress;
  cb.Progress = [&](const murmel::modelget::Progress& p) {
    if (p.Received == static_cast<int64_t>(size)) last_progress = Clock::now();
  };
  cb.Done = [&](const Done& d) {
    std::lock_guard lock(mu);
    done = d;
    finished = true;
    cv.notify_all();
  };
  murmel::modelget::Options o;
  o.base_url = base_url;
  o.ca_file = ca;
  murmel::modelget::Manager m(nullptr, cb, o);
  auto t0 = Clock::now();
  if (auto err = m.Start("tiny.en")) {
    std::fprintf(stderr, "start: %s\n", err.message().c_str());
    return -1;
  }
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return finished; });
  auto t1 = Clock::now();
  double s = Seconds(t1 - t0);
  *body = Seconds(last_progress - t0);
  std::printf("  manager: body complete after %.3f s, then %.3f s to flush, verify and install\n",
              *body, Seconds(t1 - last_progress));
  struct stat st {};
  if (done.Status != "installed" || stat(done.Path.c_str(), &st) != 0 ||
      static_cast<size_t>(st.st_size) != size) {
    std::fprintf(stderr, "manager: %s %s\n", done.Status.c_str(), done.Error.c_str());
    return -1;
  }
  return s;
}

// The same file through our HTTP client into nothing: the transfer alone.
double RunClient(const std::string& url, const std::string& ca) {
  murmel::http::ClientOptions co;
  co.ca_file = ca;
  murmel::http::Client client(co);
  murmel::http::StreamHooks hooks;
  size_t got = 0;
  hooks.on_body = [&](std::string_view chunk) {
    got += chunk.size();
    return murmel::Error();
  };
  auto t0 = Clock::now();
  auto r = client.GetStream(murmel::Context::Background(), url, hooks);
  if (!r.ok()) {
    std::fprintf(stderr, "client: %s\n", r.error().message().c_str());
    return -1;
  }
  return Seconds(Clock::now() - t0);
}

// One download by the curl program into out; seconds, or a negative value.
// With sync_after, the file is then flushed to disk by `sync FILE`, and that is timed too.
double RunCurl(const std::string& url, const std::string& ca, const std::string& out,
               bool sync_after = false) {
  murmel::Process::Options po;
  po.argv = {"curl", "--silent", "--show-error", "--fail", "--cacert", ca, "-o", out, url};
  po.err = murmel::Process::Stdio::Inherit;
  auto t0 = Clock::now();
  auto p = murmel::Process::Start(po);
  if (!p.ok()) {
    std::fprintf(stderr, "curl: %s\n", p.error().message().c_str());
    return -1;
  }
  if (auto err = (*p)->Wait()) {
    std::fprintf(stderr, "curl: %s\n", err.message().c_str());
    return -1;
  }
  if (sync_after && out != "/dev/null") {
    // coreutils' `sync FILE` fsyncs that file only.
    murmel::Process::Options so;
    so.argv = {"sync", out};
    so.err = murmel::Process::Stdio::Inherit;
    auto s = murmel::Process::Start(so);
    if (!s.ok() || (*s)->Wait()) {
      std::fprintf(stderr, "sync %s failed\n", out.c_str());
      return -1;
    }
  }
  return Seconds(Clock::now() - t0);
}

// One size: `rounds` interleaved rounds of every contender; figures into the summary table.
bool RunSize(size_t mb, int rounds) {
  const size_t size = mb * 1000 * 1000;
  std::printf("generating %zu MB and its SHA-256...\n", mb);
  const std::string body = Payload(size);
  std::string etag = Sha256Hex(body);
  etag.insert(etag.begin(), '"');
  etag.push_back('"');

  murmel::testing::HttpsServer server;
  server.Handlers().Get(
      "/m/ggml-tiny.en.bin", [&](const httplib::Request&, httplib::Response& res) {
        res.set_header("ETag", etag);
        res.set_content_provider(body.size(), "application/octet-stream",
                                 [&](size_t offset, size_t length, httplib::DataSink& sink) {
                                   size_t n = std::min<size_t>(length, 1 << 20);
                                   return sink.write(body.data() + offset, n);
                                 });
      });
  server.Start();
  const std::string ca = server.CaFile();
  const std::string base = server.Url("/m/");
  const std::string url = base + "ggml-tiny.en.bin";

  murmel::testing::TempDir scratch;
  std::vector<double> manager, manager_body, curl_file, curl_sync, curl_null;
  for (int r = 0; r < rounds; r++) {
    double c = RunCurl(url, ca, scratch / "curl.bin");
    unlink((scratch / "curl.bin").c_str());
    double cs = RunCurl(url, ca, scratch / "curl.bin", true);
    unlink((scratch / "curl.bin").c_str());
    double n = RunCurl(url, ca, "/dev/null");
    double body_s = 0;
    double m = RunManager(base, ca, size, &body_s);
    double k = RunClient(url, ca);
    std::printf("  http client alone: %.3f s\n", k);
    if (c < 0 || cs < 0 || n < 0 || m < 0) return false;
    curl_file.push_back(c);
    curl_sync.push_back(cs);
    curl_null.push_back(n);
    manager.push_back(m);
    manager_body.push_back(body_s);
    std::printf(
        "round %d: manager %.3f s, curl to a file %.3f s, curl + sync %.3f s, "
        "curl to /dev/null %.3f s\n",
        r + 1, m, c, cs, n);
  }
  // Best of the rounds for each: the least disturbed by the other work on the machine.
  auto best = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
  const double m = best(manager), written = best(manager_body), c = best(curl_file),
               cs = best(curl_sync), n = best(curl_null);
  const double mbs = static_cast<double>(size) / 1e6;
  std::printf("%zu MB: manager (stream, sha256, flush, rename): %.1f MB/s\n", mb, mbs / m);
  std::printf("%zu MB: curl -o file + sync:                     %.1f MB/s\n", mb, mbs / cs);
  std::printf("%zu MB: curl -o file:                            %.1f MB/s\n", mb, mbs / c);
  std::printf("%zu MB: curl -o /dev/null:                       %.1f MB/s\n", mb, mbs / n);
  std::printf("%zu MB: ratio manager / (curl + sync): %.2f (goal >= 0.95)\n", mb, cs / m);
  std::printf("%zu MB: ratio manager / curl to a file: %.2f\n", mb, c / m);
  std::printf("%zu MB: ratio manager up to the last byte written / curl to a file: %.2f\n", mb,
              c / written);
  const std::string rounds_note = "best of " + std::to_string(rounds);
  char label_text[32];
  if (mb >= 1000) {
    std::snprintf(label_text, sizeof label_text, "%.1f GB", static_cast<double>(mb) / 1000);
  } else {
    std::snprintf(label_text, sizeof label_text, "%zu MB", mb);
  }
  const std::string label = label_text;
  // Speeds as times: the ratio is the baseline's time over the manager's (above 1: faster).
  murmel::bench::Figure("download " + label + ", verified and installed", m, "s")
      .WithBaseline(cs, "curl -o file + sync")
      .WithRatio(cs / m)
      .WithGoal(murmel::bench::RatioAtLeast(0.95))
      .WithNote(rounds_note)
      .Report();
  murmel::bench::Figure("download " + label + ", body written (no flush)", written, "s")
      .WithBaseline(c, "curl -o file")
      .WithRatio(c / written)
      .WithNote(rounds_note)
      .Report();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> sizes = {200, 1500};
  int rounds = 3;
  if (murmel::bench::Quick()) {
    sizes = {200};
    rounds = 1;
  }
  if (argc > 1) sizes = {std::strtoul(argv[1], nullptr, 10)};
  if (argc > 2) rounds = std::atoi(argv[2]);
  if (sizes[0] == 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: download_bench [megabytes [rounds]]\n");
    return 2;
  }
  if (murmel::LookPath("curl").empty()) {
    std::fprintf(stderr, "download_bench: the curl program is not on PATH\n");
    return 2;
  }
  for (size_t mb : sizes) {
    // The large file in fewer rounds: each round writes it four times.
    if (!RunSize(mb, mb >= 1000 ? std::min(rounds, 2) : rounds)) return 1;
  }
  return 0;
}
