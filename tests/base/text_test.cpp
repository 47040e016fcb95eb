/*
 * Pins the exact text that the formatting, quoting, path and UTF-8 helpers return. Five of the
 * tests are tables: a loop passes each row's input to the helper and compares the result with the
 * wanted text. The checks are EXPECT ones, so a failing row does not hide the rows after it, and
 * the value streamed behind the check names the row. The tests keep no state between them.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "base/text.h"

namespace murmel {
namespace {

using namespace std::chrono;

// Builds a time from seconds since the Unix epoch plus nanoseconds. The cast is needed because a
// clock with a coarser tick does not accept nanoseconds implicitly; it would also drop what the
// tick cannot hold.
SysTime At(int64_t secs, int64_t nanos = 0) {
  return SysTime(duration_cast<SysTime::duration>(seconds(secs) + nanoseconds(nanos)));
}

TEST(Text, RFC3339) {
  // 2025-03-14T08:05:09Z
  EXPECT_EQ(FormatRFC3339(At(1741939509, 987654321)), "2025-03-14T08:05:09Z");
  // Trailing zeros of the fraction go, and a zero fraction takes its dot with it: 120000000 ns
  // gives ".12", while 1 ns needs all nine digits.
  struct {
    int64_t nanos;
    const char* want;
  } cases[] = {
      {0, "2025-03-01T10:20:30Z"},
      {120000000, "2025-03-01T10:20:30.12Z"},
      {1, "2025-03-01T10:20:30.000000001Z"},
      {500000000, "2025-03-01T10:20:30.5Z"},
  };
  for (auto& c : cases) EXPECT_EQ(FormatRFC3339Nano(At(1740824430, c.nanos)), c.want) << c.nanos;
}

TEST(Text, Quote) {
  struct {
    std::string in, want;
  } cases[] = {
      {"Ctrl+Alt+Space", R"("Ctrl+Alt+Space")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nnext\ttab\r\x01\x7f", R"("line\nnext\ttab\r\x01\x7f")"},
      {"Grüße 👋", "\"Grüße 👋\""},
      {"\xff", R"("\xff")"},
      {"a\u2028b", R"("a\u2028b")"},
      {"", R"("")"},
  };
  for (auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

// From one second up, the smaller units stay even when zero, as in "1h0m0s". Below a second one
// unit carries the fraction: 1500 µs is "1.5ms".
TEST(Text, Duration) {
  struct {
    nanoseconds d;
    const char* want;
  } cases[] = {
      {minutes(2), "2m0s"},         {minutes(2) + milliseconds(30500), "2m30.5s"},
      {seconds(0), "0s"},           {milliseconds(1500), "1.5s"},
      {milliseconds(250), "250ms"}, {microseconds(1500), "1.5ms"},
      {nanoseconds(1500), "1.5µs"}, {nanoseconds(3), "3ns"},
      {hours(1), "1h0m0s"},         {hours(2) + minutes(3) + seconds(4), "2h3m4s"},
      {-seconds(5), "-5s"},
  };
  for (auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.want;
}

// A ".." removes the element before it, is dropped at the root, and stays at the start of a
// relative path. In "./a/../../b" the first ".." cancels "a" and the second remains, giving
// "../b".
TEST(Text, CleanPath) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"a//b/./c/", "a/b/c"},
      {"/a/b/../c", "/a/c"},
      {"../../x", "../../x"},
      {"/../x", "/x"},
      {"a/..", "."},
      {"./a/../../b", "../b"},
  };
  for (auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

// The two forms differ in when they switch to an exponent: 1234567 stays plain in JSON but is
// "1.234567e+06" in the other. Their exponents differ too, "1e-7" against "1e-07".
TEST(Text, FloatForms) {
  struct {
    double v;
    const char* json;
    const char* g;
  } cases[] = {
      {-50, "-50", "-50"},
      {1, "1", "1"},
      {0.6, "0.6", "0.6"},
      {0, "0", "0"},
      {1.25, "1.25", "1.25"},
      {100000000, "100000000", "1e+08"},
      {0.0001, "0.0001", "0.0001"},
      {123456, "123456", "123456"},
      {1234567, "1234567", "1.234567e+06"},
      {0.00001, "0.00001", "1e-05"},
      {1e-7, "1e-7", "1e-07"},
      {1e21, "1e+21", "1e+21"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(FormatFloatJSON(c.v), c.json) << c.v;
    EXPECT_EQ(FormatFloat(c.v), c.g) << c.v;
  }
  // Shortest text reads back as the same double.
  for (double v : {0.1, 2.0 / 3, 123456.789, -1e-300, std::numeric_limits<double>::max()})
    EXPECT_EQ(std::stod(FormatFloatJSON(v)), v);
}

TEST(Text, FieldsAndTrimming) {
  using V = std::vector<std::string>;
  EXPECT_EQ(SplitFields("  hello\t\nworld  "), (V{"hello", "world"}));
  // The no-break, ideographic and em spaces separate fields just as ASCII blanks do.
  EXPECT_EQ(SplitFields("a\u00a0b\u3000c\u2003d"), (V{"a", "b", "c", "d"}));
  EXPECT_EQ(SplitFields(" \u2028 "), V{});
  EXPECT_EQ(TrimSpace("\u3000 text \n"), "text");
  // Trimming works on whole characters from both ends, so the underscore inside the word survives.
  EXPECT_EQ(TrimPunct("¿«[blank_audio]»!"), "blank_audio");
  EXPECT_EQ(TrimPunct("…"), "");
  EXPECT_EQ(TrimPunct("(ok)"), "ok");
  // '+' and '$' are symbols, not punctuation.
  EXPECT_EQ(TrimPunct("+$5."), "+$5");
  EXPECT_EQ(ToLower("ÄÖÜ BLANK ΣΑ Ωx"), "äöü blank σα ωx");
  EXPECT_TRUE(ValidUTF8("Grüße"));
  // 0xC3 announces a second byte that never comes.
  EXPECT_FALSE(ValidUTF8("\xc3"));
  EXPECT_FALSE(ValidUTF8("\xed\xa0\x80"));  // a surrogate
}

}  // namespace
}  // namespace murmel
