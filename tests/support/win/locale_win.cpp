// Windows side of support/locale.h: the C runtime's German locale, whose decimal point is ','.
#include <clocale>
#include <cstring>

#include "support/locale.h"

namespace murmel::testing {

DecimalCommaLocale::DecimalCommaLocale() {
  // The runtime's names for it, newest form first.
  for (const char* name : {"de-DE", "German_Germany.1252", "deu"}) {
    if (std::setlocale(LC_ALL, name) == nullptr) continue;
    const std::lconv* lc = std::localeconv();
    if (lc && std::strcmp(lc->decimal_point, ",") == 0) return;
    std::setlocale(LC_ALL, "C");
  }
  failure_ = "the C runtime has no German locale with a decimal comma";
}

DecimalCommaLocale::~DecimalCommaLocale() { std::setlocale(LC_ALL, "C"); }

}  // namespace murmel::testing
