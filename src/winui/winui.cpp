/*
 * Limits text scales to a usable range and turns arbitrary bytes into text that a C-string call
 * can take whole.
 */
#include "winui/winui.h"

#include <cmath>

#include "base/text.h"

namespace murmel::winui {

double ValidScale(double factor) {
  // NaN fails both comparisons, so it needs its own test.
  if (std::isnan(factor) || factor < 1 || factor > 4) return 1;
  return factor;
}

double ScaleFromPercent(int64_t percent) { return ValidScale(static_cast<double>(percent) / 100); }

std::string BoxText(std::string_view s) {
  if (s.find('\0') != std::string_view::npos) return {};
  if (ValidUTF8(s)) return std::string(s);
  std::string out;
  for (size_t i = 0; i < s.size();) {
    Decoded d = DecodeUTF8(s, i);
    AppendUTF8(out, d.cp);
    i += d.len;
  }
  return out;
}

}  // namespace murmel::winui
