// Arbitrary bytes as config.json: Load never crashes or hangs, leaves a file it rejects
// untouched, and writes back nothing but a valid settings file that loads to the same record.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "config/config.h"

namespace {

// Reads the raw bytes without newline translation, so comparisons with the input are exact.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Works in release builds too, unlike assert; the abort is what makes the fuzzer record the input
// as failing.
void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "config_fuzz: %s\n", what);
    abort();
  }
}

// Has to finish before the first Load, since it sets the environment. The static in the entry
// point runs it once per process, so inputs share one directory and one file.
std::string Setup() {
  // mkdtemp fills in the X's in place, so this must be a writable array; base copies the name
  // before the array goes away.
  char tmpl[] = "/tmp/murmel-config-fuzz-XXXXXX";
  char* dir = mkdtemp(tmpl);
  Check(dir != nullptr, "mkdtemp");
  std::string base = dir;
  setenv("XDG_DATA_HOME", base.c_str(), 1);
  std::filesystem::create_directories(base + "/bin");
  setenv("PATH", (base + "/bin").c_str(), 1);  // no whisper-cli: defaults stay fixed
  std::filesystem::create_directories(base + "/murmel");
  murmel::config::SetWarningHandler([](const murmel::config::Warning&) {});
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(std::getenv("XDG_DATA_HOME"), ec);
  });
  return base + "/murmel/config.json";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = Setup();
  const std::string input(reinterpret_cast<const char*>(data), size);
  {
    // The inner block closes the stream, which flushes the bytes before Load opens the file.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(input.data(), static_cast<std::streamsize>(input.size()));
  }
  auto loaded = murmel::config::Load();
  const std::string after = Slurp(path);
  if (!loaded.ok()) {
    Check(after == input, "a rejected file was changed");
    return 0;
  }
  // Equal bytes leave no rewrite to check; the checks below concern a changed file.
  if (after == input) return 0;
  auto encoded = murmel::config::Encode(*loaded);
  Check(encoded.ok(), "a loaded record cannot be encoded");
  Check(after == *encoded, "the written file is not the loaded record");
  auto again = murmel::config::Load();
  Check(again.ok(), "the written file does not load");
  Check(*again == *loaded, "the written file loads to another record");
  Check(Slurp(path) == after, "a written file was rewritten again");
  return 0;
}
