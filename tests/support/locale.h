// Test helper: runs a scope under a locale that writes numbers with a decimal comma
// (de_DE.UTF-8), as the desktop toolkit sets it from the environment at start-up. When the
// system has no such locale, it is compiled once per test process into a private folder from
// the system's locale sources (package "locales") and found through LOCPATH.
#pragma once

#include <string>

namespace murmel::testing {

class DecimalCommaLocale {
 public:
  DecimalCommaLocale();
  // Puts the "C" locale back.
  ~DecimalCommaLocale();
  DecimalCommaLocale(const DecimalCommaLocale&) = delete;
  DecimalCommaLocale& operator=(const DecimalCommaLocale&) = delete;

  // Empty when the locale is active (and its decimal point is ','); else why not.
  const std::string& failure() const { return failure_; }

 private:
  std::string failure_;
};

}  // namespace murmel::testing
