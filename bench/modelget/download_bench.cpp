// Download throughput of the model Manager (HTTPS stream to a file, flush to disk, SHA-256,
// rename) against the curl program fetching the same 200 MB file from the same loopback HTTPS
// server in the same run. Prints MB/s of both and their ratio (goal: at least 0.9).
//
//   download_bench [megabytes] [rounds]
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
#include "support/https_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using murmel::modelget::Done;

std::string Sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; i++) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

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
double RunCurl(const std::string& url, const std::string& ca, const std::string& out) {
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
  return Seconds(Clock::now() - t0);
}

}  // namespace

int main(int argc, char** argv) {
  size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  if (mb == 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: download_bench [megabytes] [rounds]\n");
    return 2;
  }
  const size_t size = mb * 1000 * 1000;
  if (murmel::LookPath("curl").empty()) {
    std::fprintf(stderr, "download_bench: the curl program is not on PATH\n");
    return 2;
  }

  std::printf("generating %zu MB and its SHA-256...\n", mb);
  const std::string body = Payload(size);
  std::string etag = Sha256Hex(body);
  etag.insert(etag.begin(), '"');
  etag.push_back('"');

  murmel::testing::HttpsServer server;
  server.Handlers().Get("/m/ggml-tiny.en.bin", [&](const httplib::Request&, httplib::Response& res) {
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

  murmel::testing::TempDir scratch;
  std::vector<double> manager, manager_body, curl_file, curl_null;
  for (int r = 0; r < rounds; r++) {
    double c = RunCurl(base + "ggml-tiny.en.bin", ca, scratch / "curl.bin");
    unlink((scratch / "curl.bin").c_str());
    double n = RunCurl(base + "ggml-tiny.en.bin", ca, "/dev/null");
    double body_s = 0;
    double m = RunManager(base, ca, size, &body_s);
    double k = RunClient(base + "ggml-tiny.en.bin", ca);
    std::printf("  http client alone: %.3f s\n", k);
    if (c < 0 || n < 0 || m < 0) return 1;
    curl_file.push_back(c);
    curl_null.push_back(n);
    manager.push_back(m);
    manager_body.push_back(body_s);
    std::printf("round %d: manager %.3f s, curl to a file %.3f s, curl to /dev/null %.3f s\n",
                r + 1, m, c, n);
  }
  // Best of the rounds for each: the least disturbed by the other work on the machine.
  double m = *std::min_element(manager.begin(), manager.end());
  double written = *std::min_element(manager_body.begin(), manager_body.end());
  double c = *std::min_element(curl_file.begin(), curl_file.end());
  double n = *std::min_element(curl_null.begin(), curl_null.end());
  double mbs = static_cast<double>(size) / 1e6;
  std::printf("manager (stream, fsync, sha256, rename): %.1f MB/s\n", mbs / m);
  std::printf("curl -o file:                            %.1f MB/s\n", mbs / c);
  std::printf("curl -o /dev/null:                       %.1f MB/s\n", mbs / n);
  std::printf("ratio manager / curl to a file:    %.2f (goal >= 0.9)\n", c / m);
  std::printf("ratio manager / curl to /dev/null: %.2f\n", n / m);
  // curl does not flush to disk; the manager must before it verifies and installs.
  std::printf("ratio manager up to the last byte written / curl to a file: %.2f\n", c / written);
  return 0;
}
