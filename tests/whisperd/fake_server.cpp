// A stand-in for whisper-server that misbehaves on request, for the paths the real engine will
// not take on demand. Same command line as the real one:
//   whisper-server -m <model> --host <host> --port <port> -bs 5
// Controlled through the folder in FAKE_WHISPER_DIR:
//   starts        each start appends its arguments, one per line, then "--"
//   script        one line per /inference request, in order (the last one repeats):
//                   ok <text>       200 with " <text>\n"
//                   status <code>   that status, empty body
//                   slow <ms> <text>  200 after a pause
//                   hang            never answers
//                   crash           the process ends at once, mid-request
//                 no script: "ok fake transcript"
//   requests      each request appends: file part name, file name, content type, size,
//                 response_format, language (tab-separated)
//   last.wav      the last file part's bytes
// FAKE_WHISPER_START_DELAY_MS: pause before listening (a model that loads slowly).
// FAKE_WHISPER_EXIT_AFTER_MS: exit with status 3 this long after listening (a crash while idle).
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

namespace {

std::string dir;

std::vector<std::string> ScriptLines() {
  std::vector<std::string> lines;
  std::ifstream f(dir + "/script");
  for (std::string line; std::getline(f, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

void Append(const std::string& name, const std::string& text) {
  std::ofstream(dir + "/" + name, std::ios::app) << text;
}

int EnvInt(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::atoi(v) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* d = std::getenv("FAKE_WHISPER_DIR");
  dir = d ? d : ".";
  std::string host = "127.0.0.1";
  int port = 0;
  std::string starts;
  for (int i = 1; i < argc; ++i) {
    starts += std::string(argv[i]) + "\n";
    if (std::string(argv[i]) == "--host" && i + 1 < argc) host = argv[i + 1];
    if (std::string(argv[i]) == "--port" && i + 1 < argc) port = std::atoi(argv[i + 1]);
  }
  Append("starts", starts + "--\n");

  if (int ms = EnvInt("FAKE_WHISPER_START_DELAY_MS")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }

  std::atomic<size_t> served{0};
  httplib::Server srv;
  srv.Post("/inference", [&](const httplib::Request& req, httplib::Response& res) {
    const auto lines = ScriptLines();
    const size_t n = served++;
    std::string step = lines.empty() ? "ok fake transcript" : lines[std::min(n, lines.size() - 1)];

    std::ostringstream rec;
    if (req.has_file("file")) {
      const auto f = req.get_file_value("file");
      rec << f.name << '\t' << f.filename << '\t' << f.content_type << '\t' << f.content.size();
      std::ofstream(dir + "/last.wav", std::ios::binary) << f.content;
    } else {
      rec << "-\t-\t-\t0";
    }
    for (const char* field : {"response_format", "language"}) {
      rec << '\t' << (req.has_file(field) ? req.get_file_value(field).content : "-");
    }
    Append("requests", rec.str() + "\n");

    std::istringstream in(step);
    std::string verb;
    in >> verb;
    if (verb == "crash") _exit(1);
    if (verb == "hang") {
      std::this_thread::sleep_for(std::chrono::hours(1));
      return;
    }
    if (verb == "status") {
      int code = 500;
      in >> code;
      res.status = code;
      return;
    }
    if (verb == "slow") {
      int ms = 0;
      in >> ms;
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
    std::string text;
    std::getline(in, text);
    while (!text.empty() && text.front() == ' ') text.erase(text.begin());
    res.set_content(" " + text + "\n", "text/plain");
  });

  if (!srv.bind_to_port(host, port)) return 2;
  if (int ms = EnvInt("FAKE_WHISPER_EXIT_AFTER_MS")) {
    std::thread([ms] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      _exit(3);
    }).detach();
  }
  srv.listen_after_bind();
  return 0;
}
