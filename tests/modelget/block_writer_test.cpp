// The block writer between the connection and the file: what reaches the file and the digest,
// whatever the chunking of the body, with the write-out to storage running in windows that do
// not line up with the blocks.
#include <openssl/evp.h>

#include <string>

#include <gtest/gtest.h>

#include "modelget/block_writer.h"
#include "modelget/file.h"
#include "support/child.h"
#include "support/sha256.h"

namespace murmel::modelget {
namespace {

using testing::Sha256Hex;

TEST(BlockWriterTest, FileAndDigestMatchTheBodyAcrossFlushWindows) {
  std::string body(300000 + 7, '\0');
  for (size_t i = 0; i < body.size(); i++) body[i] = static_cast<char>((i * 131) ^ (i >> 9));
  struct Case {
    size_t block;
    int64_t window;
    size_t chunk;
  };
  for (const Case& c : {Case{4096, 10000, 1000}, Case{4096, 4096, 4096}, Case{65536, 1 << 20, 777},
                        Case{1000, 3, 1}}) {
    SCOPED_TRACE("block " + std::to_string(c.block) + " window " + std::to_string(c.window) +
                 " chunk " + std::to_string(c.chunk));
    testing::TempDir dir;
    const std::string path = dir / "model.bin.part";
    auto created = file::Writer::Create(path);
    ASSERT_TRUE(created.ok()) << created.error().message();
    file::Writer w = std::move(created).value();
    {
      BlockWriter blocks(w, c.block, c.window);
      for (size_t at = 0; at < body.size(); at += c.chunk) {
        ASSERT_FALSE(blocks.Append(std::string_view(body).substr(at, c.chunk)));
      }
      ASSERT_FALSE(blocks.Finish());
      EXPECT_EQ(blocks.Written(), static_cast<int64_t>(body.size()));
      auto sum = blocks.HexDigest();
      ASSERT_TRUE(sum.ok()) << sum.error().message();
      EXPECT_EQ(*sum, Sha256Hex(body));
    }
    ASSERT_FALSE(w.Sync());
    ASSERT_FALSE(w.Close());
    EXPECT_TRUE(testing::ReadFile(path) == body);
  }
}

}  // namespace
}  // namespace murmel::modelget
