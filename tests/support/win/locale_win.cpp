// Windows side of support/locale.h: the suites that need a decimal-comma C locale skip here.
#include "support/locale.h"

namespace murmel::testing {

DecimalCommaLocale::DecimalCommaLocale()
    : failure_("no decimal-comma C locale in the Windows test build") {}
DecimalCommaLocale::~DecimalCommaLocale() = default;

}  // namespace murmel::testing
