#include "support/locale.h"

#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace murmel::testing {

namespace {

constexpr const char* kName = "de_DE.UTF-8";

bool Activate() {
  if (std::setlocale(LC_ALL, kName) == nullptr) return false;
  const std::lconv* lc = std::localeconv();
  return lc != nullptr && std::string(lc->decimal_point) == ",";
}

// Compiles the locale into a folder of this process and points LOCPATH at it. Done once.
std::string Generate() {
  static std::once_flag once;
  static std::string failure;
  std::call_once(once, [] {
    const char* tmp = std::getenv("TMPDIR");
    const std::string dir =
        std::string(tmp && *tmp ? tmp : "/tmp") + "/murmel-locale-" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    // Tests may point PATH at a folder of their own: look for the tool where it is installed.
    std::string tool = "localedef";
    for (const char* p : {"/usr/bin/localedef", "/usr/sbin/localedef", "/bin/localedef"}) {
      if (::access(p, X_OK) == 0) {
        tool = p;
        break;
      }
    }
    // It unpacks the compressed character maps with gzip, found through PATH.
    const std::string cmd = "PATH=/usr/bin:/bin:\"$PATH\" " + tool + " -c -i de_DE -f UTF-8 '" +
                            dir + "/" + kName + "' >/dev/null 2>&1";
    const int rc = std::system(cmd.c_str());
    if (!std::filesystem::exists(dir + "/" + kName + "/LC_NUMERIC")) {
      failure = "localedef could not build " + std::string(kName) + " (status " +
                std::to_string(rc) + "); install the Debian package \"locales\"";
      return;
    }
    ::setenv("LOCPATH", dir.c_str(), 1);
    // The folder is removed when the process ends; the locale is mapped by then.
    std::atexit([] {
      const char* p = std::getenv("LOCPATH");
      if (p != nullptr) {
        std::error_code ec;
        std::filesystem::remove_all(p, ec);
      }
    });
  });
  return failure;
}

}  // namespace

DecimalCommaLocale::DecimalCommaLocale() {
  if (Activate()) return;
  failure_ = Generate();
  if (!failure_.empty()) return;
  if (!Activate()) failure_ = std::string("setlocale(") + kName + ") failed after localedef";
}

DecimalCommaLocale::~DecimalCommaLocale() { std::setlocale(LC_ALL, "C"); }

}  // namespace murmel::testing
