/*
 * Formats times, durations, floats, paths and quoted strings, and walks UTF-8 text for splitting,
 * trimming and lower-casing. The text walkers advance by the length DecodeUTF8 returns, which is
 * at least 1, so they make progress on malformed input too. They tell a bad byte from a genuine
 * U+FFFD by that length: 1 for the bad byte, 3 for the real character. The float formatters share
 * one digit extractor and differ in where exponent form starts. The functions keep no state
 * between calls.
 */
#include "base/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <iterator>

namespace murmel {

namespace {

// Inclusive range. IsUnicodePunct binary-searches the ranges, so the table must be sorted by first
// and must not overlap.
struct CodeRange {
  char32_t first, last;
};
// A run of code points that share one lower-case offset. Only every stride-th code point counted
// from first is mapped; with stride 2, those in between are left alone. Runs must be sorted by
// first, and stride must not be zero because ToLowerRune divides by it.
struct LowerRun {
  char32_t first, last;
  int delta, stride;
};
#include "base/unicode_tables.inc"

std::string FormatUTC(SysTime t, bool with_fraction) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  // Division truncates toward zero, so times before 1970 can leave a negative remainder. Borrowing
  // a second fixes it: -1 ns becomes secs -1 and frac 999999999, printed as 23:59:59.999999999 on
  // 1969-12-31.
  if (frac < 0) {
    frac += 1'000'000'000;
    secs -= 1;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, static_cast<size_t>(n));
  if (with_fraction && frac != 0) {
    char fb[16];
    // Padding to nine digits keeps the place value: 120000000 ns stays "120000000" and trims to
    // "12", while 5000 ns gives "000005".
    std::snprintf(fb, sizeof fb, "%09lld", static_cast<long long>(frac));
    std::string f(fb);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  out += 'Z';
  return out;
}

// ".5" for v=5 with prec=1, ".05" for v=5 with prec=2; nothing when v is zero. Trailing zeros go.
void AppendFrac(std::string& out, uint64_t v, int prec) {
  std::string digits(static_cast<size_t>(prec), '0');
  // Filled from the right, so unused leading places keep their '0'; v must be below 10^prec or its
  // high digits are lost.
  for (int i = prec - 1; i >= 0; i--) {
    digits[static_cast<size_t>(i)] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  if (!digits.empty()) {
    out += '.';
    out += digits;
  }
}

}  // namespace

std::string FormatRFC3339(SysTime t) { return FormatUTC(t, false); }
std::string FormatRFC3339Nano(SysTime t) { return FormatUTC(t, true); }

// The lead byte sets how many continuation bytes follow and the smallest code point that length
// may carry. The caller must pass i < s.size(), since the first byte is read unchecked.
Decoded DecodeUTF8(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return {c, 1};
  size_t need;
  char32_t cp;
  char32_t min;
  if ((c & 0xE0) == 0xC0) {
    need = 1, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    need = 2, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    need = 3, cp = c & 0x07, min = 0x10000;
  } else {
    return {0xFFFD, 1};
  }
  for (size_t k = 1; k <= need; k++) {
    // A truncated or broken sequence consumes only its lead byte, so decoding resumes at the very
    // next byte and a valid character there is not swallowed.
    if (i + k >= s.size() || (b(i + k) & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Rejects overlong forms, surrogates and values past the Unicode limit. For example, C0 80
  // decodes to 0, which is below the two-byte minimum 0x80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0xFFFD, 1};
  return {cp, need + 1};
}

// Performs no validity check: a surrogate or a value above 0x10FFFF would be encoded into bytes
// that DecodeUTF8 rejects.
void AppendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    Decoded d = DecodeUTF8(s, i);
    // The length test lets a correctly encoded U+FFFD, which is three bytes long, count as valid.
    if (d.cp == 0xFFFD && d.len == 1 && static_cast<unsigned char>(s[i]) >= 0x80) return false;
    i += d.len;
  }
  return true;
}

bool IsUnicodeSpace(char32_t cp) {
  switch (cp) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return cp >= 0x2000 && cp <= 0x200A;
  }
}

bool IsUnicodePunct(char32_t cp) {
  // upper_bound finds the first range starting after cp, so the one before it is the only range
  // that can contain cp.
  auto it = std::upper_bound(std::begin(kPunctRanges), std::end(kPunctRanges), cp,
                             [](char32_t c, const CodeRange& r) { return c < r.first; });
  if (it == std::begin(kPunctRanges)) return false;
  --it;
  return cp <= it->last;
}

char32_t ToLowerRune(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  auto it = std::upper_bound(std::begin(kLowerRuns), std::end(kLowerRuns), cp,
                             [](char32_t c, const LowerRun& r) { return c < r.first; });
  if (it == std::begin(kLowerRuns)) return cp;
  --it;
  // Past the end of the run or off its stride means there is no mapping, and cp comes back
  // unchanged.
  if (cp > it->last || (cp - it->first) % static_cast<char32_t>(it->stride) != 0) return cp;
  // The sum is done in signed 64-bit because delta may be negative while char32_t is unsigned.
  return static_cast<char32_t>(static_cast<int64_t>(cp) + it->delta);
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  char buf[16];
  for (size_t i = 0; i < s.size();) {
    Decoded d = DecodeUTF8(s, i);
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Must come before the switch: the raw byte is escaped as itself, whereas d.cp would only show
    // the replacement character.
    if (d.cp == 0xFFFD && d.len == 1 && c >= 0x80) {
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
      i += 1;
      continue;
    }
    char32_t cp = d.cp;
    switch (cp) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (cp < 0x20 || cp == 0x7F) {
          std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
          // These characters are invisible, reorder text or are non-characters, so they are
          // escaped to stay noticeable in the output. The plain space is the one white-space
          // character kept as it is.
          out += buf;
        } else if ((cp >= 0x80 && cp < 0xA0) || cp == 0xAD || cp == 0x2028 || cp == 0x2029 ||
                   cp == 0xFEFF || (cp >= 0x200B && cp <= 0x200F) ||
                   (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2064) ||
                   (cp >= 0xFFF9 && cp <= 0xFFFB) || cp == 0xFFFE || cp == 0xFFFF ||
                   (IsUnicodeSpace(cp) && cp != ' ')) {
          if (cp > 0xFFFF) {
            std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp));
          } else {
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
          }
          out += buf;
        } else {
          out.append(s.substr(i, d.len));
        }
    }
    i += d.len;
  }
  out += '"';
  return out;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  bool neg = n < 0;
  // Negating the smallest int64 would overflow, so one is added before negating and restored in
  // unsigned arithmetic.
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1'000'000'000ULL) {
    // Less than a second: the smallest unit that keeps a whole part.
    if (u == 0) return "0s";
    int prec;
    const char* unit;
    if (u < 1000) {
      prec = 0, unit = "ns";
    } else if (u < 1'000'000) {
      prec = 3, unit = "µs";
    } else {
      prec = 6, unit = "ms";
    }
    uint64_t whole = u;
    uint64_t frac = 0;
    // Splits u at the unit's decimal point. For 1500 ns, prec is 3, whole is 1 and frac is 500,
    // which gives "1.5µs".
    for (int i = 0; i < prec; i++) whole /= 10;
    uint64_t p = 1;
    for (int i = 0; i < prec; i++) p *= 10;
    frac = u % p;
    out = std::to_string(whole);
    std::string f;
    AppendFrac(f, frac, prec);
    out += f;
    out += unit;
  } else {
    uint64_t secs = u / 1'000'000'000ULL;
    uint64_t frac = u % 1'000'000'000ULL;
    std::string f;
    AppendFrac(f, frac, 9);
    // Built from the right, with larger units put in front only when reached. 3600 s gives "0s",
    // then "0m0s", then "1h0m0s"; hours are not folded into days.
    out = std::to_string(secs % 60) + f + "s";
    uint64_t mins = secs / 60;
    if (mins > 0) {
      out = std::to_string(mins % 60) + "m" + out;
      uint64_t hours = mins / 60;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  if (neg) out.insert(out.begin(), '-');
  return out;
}

// Keeps a stack of path elements and never touches the file system, so symbolic links are not
// considered. The parts are views into path and are copied only when joined.
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view el = path.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // A ".." cancels a real element but not an earlier kept "..". With nothing to cancel, it is
      // dropped under the root and kept in a relative path: "/../a" becomes "/a", and "a/../../b"
      // becomes "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k) out += '/';
    out.append(parts[k]);
  }
  // Only a relative path can end up empty here, as "a/.." does; a rooted one still has its "/".
  if (out.empty()) return ".";
  return out;
}

namespace {

// Shortest round-trip digits and decimal exponent of |v| (v finite, non-zero): v = 0.d1d2... x
// 10^exp10.
void ShortestDigits(double v, std::string& digits, int& point) {
  char buf[64];
  // Without a precision argument, to_chars writes the fewest digits that read back as the same
  // double, and it ignores the locale. 1500 gives "1.5e+03", hence digits "15" and point 4.
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string s(buf, r.ptr);
  size_t e = s.find('e');
  std::string mant = s.substr(0, e);
  int exp = std::stoi(s.substr(e + 1));
  digits.clear();
  for (char c : mant)
    if (c != '.') digits += c;
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  point = exp + 1;  // digits before the decimal point
}

// Uses plain notation for decimal exponents from lowExp up to but not including highExp, and
// exponent form elsewhere. NaN, infinities and zero must leave first, because ShortestDigits needs
// a finite, non-zero value.
std::string FormatFloatWith(double v, int lowExp, int highExp) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  std::string digits;
  int point;
  ShortestDigits(v, digits, point);
  int exp = point - 1;
  std::string out = std::signbit(v) ? "-" : "";
  if (exp < lowExp || exp >= highExp) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    char eb[16];
    std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    out += eb;
    return out;
  }
  // The three layouts by point: 0.05 has digits "5" and point -1, so one zero is inserted; 1500
  // has "15" and point 4, so two zeros are appended; 12.5 has "125" and point 2, so the digits are
  // split.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(point));
    out += '.';
    out += digits.substr(static_cast<size_t>(point));
  }
  return out;
}

}  // namespace

std::string FormatFloatJSON(double v) {
  std::string s = FormatFloatWith(v, -6, 21);
  // JSON writers print exponents without a leading zero: 1e-07 becomes 1e-7.
  size_t e = s.find('e');
  // Only a two-digit exponent can have the padding zero, so "e+21" and "e-10" pass untouched.
  if (e != std::string::npos && e + 3 < s.size() + 1 && s[e + 2] == '0' && s.size() - e == 4)
    s.erase(e + 2, 1);
  return s;
}

std::string FormatFloat(double v) { return FormatFloatWith(v, -4, 6); }

std::string FormatFixed(double v, int decimals) {
  char buf[400];  // the longest finite double in fixed form, with room for decimals
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed,
                         std::clamp(decimals, 0, 17));
  // If the text does not fit the buffer, falls back to the shortest form.
  if (r.ec != std::errc()) return FormatFloat(v);
  return std::string(buf, r.ptr);
}

std::vector<std::string> SplitFields(std::string_view s) {
  std::vector<std::string> out;
  // npos in start means no field is open; otherwise it holds the byte offset where the current
  // field began.
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    Decoded d = DecodeUTF8(s, i);
    if (IsUnicodeSpace(d.cp)) {
      if (start != std::string_view::npos) {
        out.emplace_back(s.substr(start, i - start));
        start = std::string_view::npos;
      }
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += d.len;
  }
  // Closes a field that runs to the end of the text with no white space after it.
  if (start != std::string_view::npos) out.emplace_back(s.substr(start));
  return out;
}

namespace {
// Trims whole code points from both ends and returns a view into s, so the result lives only as
// long as the caller's text.
template <typename Pred>
std::string_view TrimWith(std::string_view s, Pred pred) {
  size_t b = 0;
  while (b < s.size()) {
    Decoded d = DecodeUTF8(s, b);
    if (!pred(d.cp)) break;
    b += d.len;
  }
  size_t e = s.size();
  while (e > b) {
    // Step back to the start of the last code point.
    size_t k = e - 1;
    while (k > b && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && e - k < 4) k--;
    Decoded d = DecodeUTF8(s, k);
    // The decoded character must end exactly at e. If not, the last byte is a stray, so it is
    // judged alone as U+FFFD.
    if (k + d.len != e) {
      d = {0xFFFD, 1};
      k = e - 1;
    }
    if (!pred(d.cp)) break;
    e = k;
  }
  return s.substr(b, e - b);
}
}  // namespace

std::string_view TrimSpace(std::string_view s) { return TrimWith(s, IsUnicodeSpace); }
std::string_view TrimPunct(std::string_view s) { return TrimWith(s, IsUnicodePunct); }

// The result can differ in byte length from the input, since a lower-case form may need more or
// fewer bytes; reserve is only a starting guess.
std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    Decoded d = DecodeUTF8(s, i);
    // Malformed bytes are copied through unchanged, so they are not turned into U+FFFD.
    if (d.cp == 0xFFFD && d.len == 1) {
      out += s[i];
    } else {
      AppendUTF8(out, ToLowerRune(d.cp));
    }
    i += d.len;
  }
  return out;
}

}  // namespace murmel
