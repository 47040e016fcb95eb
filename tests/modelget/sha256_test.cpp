// The streaming SHA-256 (OpenSSL on Linux, BCrypt on Windows) against published vectors, a
// streamed file in uneven chunks, and its single use.
#include <string>

#include <gtest/gtest.h>

#include "modelget/sha256.h"

namespace murmel::modelget {
namespace {

std::string Digest(const std::string& data, size_t chunk) {
  Sha256 h;
  for (size_t i = 0; i < data.size(); i += chunk)
    EXPECT_FALSE(h.Update(std::string_view(data).substr(i, chunk)));
  auto d = h.HexDigest();
  EXPECT_TRUE(d.ok()) << d.error().message();
  return d.ok() ? *d : "";
}

TEST(Sha256, KnownVectors) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Digest(c.in, c.in.size() + 1), c.want) << c.in.size() << " bytes at once";
    EXPECT_EQ(Digest(c.in, 4093), c.want) << c.in.size() << " bytes in uneven chunks";
  }
}

TEST(Sha256, DigestIsTakenOnce) {
  Sha256 h;
  ASSERT_FALSE(h.Update("abc"));
  ASSERT_TRUE(h.HexDigest().ok());
  EXPECT_FALSE(h.HexDigest().ok());
  EXPECT_TRUE(h.Update("more"));
}

}  // namespace
}  // namespace murmel::modelget
