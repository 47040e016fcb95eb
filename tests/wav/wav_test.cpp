/*
 * Checks the WAV encoder byte by byte, reading header fields back with two small little-endian
 * readers, and checks the conversion from PCM byte counts to durations.
 */
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "wav/wav.h"

namespace murmel::wav {
namespace {

// Goes from the highest byte down, so the bytes 24 00 00 00 in hex give 36. The unsigned cast
// stops a byte above 127 from spreading its sign.
uint32_t U32(const std::string& b, size_t off) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[off + i]);
  return v;
}
uint16_t U16(const std::string& b, size_t off) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[off]) |
                               (static_cast<unsigned char>(b[off + 1]) << 8));
}

TEST(Wav, HeaderFieldsAndPayload) {
  std::string pcm(32000, '\0');
  // Steps of 7 run through all 256 byte values, so a shifted or altered payload shows up.
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<char>(i * 7);
  const std::string w = Encode(pcm);
  ASSERT_EQ(w.size(), 44u + 32000u);
  EXPECT_EQ(w.substr(0, 4), "RIFF");
  EXPECT_EQ(U32(w, 4), 32000u + 36u);
  EXPECT_EQ(w.substr(8, 4), "WAVE");
  EXPECT_EQ(w.substr(12, 4), "fmt ");
  EXPECT_EQ(U32(w, 16), 16u);
  EXPECT_EQ(U16(w, 20), 1u);
  EXPECT_EQ(U16(w, 22), 1u);
  EXPECT_EQ(U32(w, 24), 16000u);
  EXPECT_EQ(U32(w, 28), 32000u);
  EXPECT_EQ(U16(w, 32), 2u);
  EXPECT_EQ(U16(w, 34), 16u);
  EXPECT_EQ(w.substr(36, 4), "data");
  EXPECT_EQ(U32(w, 40), 32000u);
  EXPECT_EQ(w.substr(44), pcm);
}

TEST(Wav, EmptyPcmIsHeaderAlone) {
  const std::string w = Encode("");
  ASSERT_EQ(w.size(), 44u);
  // The RIFF size leaves out its own first 8 bytes: 44 - 8 is 36.
  EXPECT_EQ(U32(w, 4), 36u);
  EXPECT_EQ(U32(w, 40), 0u);
}

TEST(Wav, DurationOfUsesIntegerDivision) {
  EXPECT_EQ(DurationOf(32000), std::chrono::seconds(1));
  EXPECT_EQ(DurationOf(0).count(), 0);
  EXPECT_EQ(DurationOf(1).count(), 31250);  // 1e9 / 32000
  EXPECT_EQ(DurationOf(3).count(), 93750);
  EXPECT_EQ(DurationOf(1920000), std::chrono::seconds(60));
  EXPECT_EQ(DurationOf(9600), std::chrono::milliseconds(300));
}

}  // namespace
}  // namespace murmel::wav
