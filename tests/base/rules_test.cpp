// Portable rules of the platform clients, checked on every platform: URL display and redirect
// resolution (the WinHTTP client's), and the Windows command-line quoting.
#include <gtest/gtest.h>

#include "base/process.h"
#include "base/url.h"

namespace murmel {
namespace {

using http::DisplayURL;
using http::ParseURL;
using http::ResolveReference;

TEST(URL, DisplayAndResolve) {
  EXPECT_EQ(DisplayURL("https://user:pw@host.example:8443/a/b?sig=secret#frag"),
            "https://host.example:8443/a/b");
  EXPECT_EQ(DisplayURL("http://host/"), "http://host/");
  struct Case {
    const char* base;
    const char* ref;
    const char* want;
  } cases[] = {
      {"http://a/b/c/d?q", "g", "http://a/b/c/g"},
      {"http://a/b/c/d?q", "../g?x=1", "http://a/b/g?x=1"},
      {"http://a/b/c/d?q", "/g", "http://a/g"},
      {"http://a/b/c/d?q", "?y", "http://a/b/c/d?y"},
      {"http://a/b/c/d?q", "//other:81/x", "http://other:81/x"},
      {"http://a/b/c/d?q", "https://cdn.example/m.bin?t=1#f", "https://cdn.example/m.bin?t=1"},
      {"http://a:80/b/", "../../../g", "http://a/g"},
      {"https://[::1]:8443/x/y", "z", "https://[::1]:8443/x/z"},
  };
  for (const auto& c : cases) {
    auto r = ResolveReference(c.base, c.ref);
    ASSERT_TRUE(r.has_value()) << c.ref;
    EXPECT_EQ(*r, c.want) << c.base << " + " << c.ref;
  }
  EXPECT_FALSE(ResolveReference("http://a/", "ftp://x/y").has_value());
  EXPECT_FALSE(ParseURL("http://host:99999/").has_value());
}

TEST(WindowsCommandLine, QuotingTable) {
  struct Case {
    std::vector<std::string> argv;
    std::string line;
  } cases[] = {
      {{"prog", "plain"}, "prog plain"},
      {{"prog", ""}, "prog \"\""},
      {{"prog", "two words"}, "prog \"two words\""},
      {{"prog", "tab\there"}, "prog \"tab\there\""},
      {{"prog", "say \"hi\""}, "prog \"say \\\"hi\\\"\""},
      {{"prog", "C:\\path\\to\\dir\\"}, "prog C:\\path\\to\\dir\\"},
      {{"prog", "C:\\with space\\"}, "prog \"C:\\with space\\\\\""},
      {{"prog", "back\\\\\"quote"}, "prog \"back\\\\\\\\\\\"quote\""},
      {{"prog", "a\\b c"}, "prog \"a\\b c\""},
      {{"C:\\Program Files\\ffmpeg\\ffmpeg.exe", "-i", "audio=Mikrofon (USB)"},
       "\"C:\\Program Files\\ffmpeg\\ffmpeg.exe\" -i \"audio=Mikrofon (USB)\""},
  };
  for (const auto& c : cases) EXPECT_EQ(WindowsCommandLine(c.argv), c.line);
}

}  // namespace
}  // namespace murmel
