// Text helpers for the formats murmel writes and reads: time stamps, quoting, durations, paths,
// Unicode white space and punctuation, and shortest float text.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace murmel {

using SysTime = std::chrono::system_clock::time_point;

// RFC 3339 in UTC with whole seconds: 2025-03-14T08:05:09Z.
std::string FormatRFC3339(SysTime t);
// RFC 3339 in UTC with the fraction (up to nanoseconds) and its trailing zeros removed; no point
// when the fraction is zero: 2025-03-01T10:20:30.12Z.
std::string FormatRFC3339Nano(SysTime t);

// Double-quoted text with backslash escapes for backslash, double quote and control characters
// (\a \b \f \n \r \t \v, else \xNN or \uNNNN); printable Unicode is kept; invalid UTF-8 bytes
// become \xNN.
std::string Quote(std::string_view s);

// Duration text: "0s", "1.5s", "2m0s", "2m30.5s", "1h0m0s", "250ms", "1.5µs", "3ns".
std::string FormatDuration(std::chrono::nanoseconds d);

// Lexical path cleaning with '/' separators: repeated separators collapse, "." elements go,
// ".." elements eat the element before them; the empty path becomes ".".
std::string CleanPath(std::string_view path);

// Shortest text that reads back as the same double, as JSON writes numbers: -50, 1, 0.6, 1e-07,
// 1e+21 (exponent form below 1e-6 and from 1e21).
std::string FormatFloatJSON(double v);
// Shortest text in the general form ("%v" of a float): exponent form when the decimal exponent
// is below -4 or at least 6: 1e+08, 1.234567e+06, 1e-05, 0.0001, 123456.
std::string FormatFloat(double v);
// Fixed-point text with the given number of decimals and always a '.' as the decimal point,
// whatever the process locale says: FormatFixed(1.5, 1) == "1.5", FormatFixed(0.6, 1) == "0.6".
std::string FormatFixed(double v, int decimals);

// UTF-8 decoding: the code point at s[i] and its length in bytes; invalid bytes decode as
// U+FFFD with length 1.
struct Decoded {
  char32_t cp;
  size_t len;
};
Decoded DecodeUTF8(std::string_view s, size_t i);
void AppendUTF8(std::string& out, char32_t cp);
bool ValidUTF8(std::string_view s);

bool IsUnicodeSpace(char32_t cp);
bool IsUnicodePunct(char32_t cp);
char32_t ToLowerRune(char32_t cp);

// Splits on runs of Unicode white space; no empty fields.
std::vector<std::string> SplitFields(std::string_view s);
// Trims Unicode white space / punctuation at both ends.
std::string_view TrimSpace(std::string_view s);
std::string_view TrimPunct(std::string_view s);
// Unicode lower case (simple one-to-one mapping).
std::string ToLower(std::string_view s);

}  // namespace murmel
