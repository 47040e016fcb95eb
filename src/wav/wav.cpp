/*
 * Builds a complete WAV clip in memory by appending each header field in file order, integers byte
 * by byte so that the host's byte order does not matter, and converts PCM byte counts to audio
 * time.
 */
#include "wav/wav.h"

namespace murmel::wav {
namespace {

void PutU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void PutU16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}

}  // namespace

std::string Encode(std::string_view pcm) {
  const auto n = static_cast<uint32_t>(pcm.size());
  std::string out;
  out.reserve(kHeaderSize + pcm.size());
  out += "RIFF";
  // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36, plus the PCM.
  PutU32(out, n + 36);
  out += "WAVE";
  out += "fmt ";
  PutU32(out, 16);
  PutU16(out, 1);  // PCM
  PutU16(out, kChannels);
  PutU32(out, kSampleRate);
  PutU32(out, kBytesPerSecond);
  PutU16(out, kChannels * kBitsPerSample / 8);  // block align
  PutU16(out, kBitsPerSample);
  out += "data";
  PutU32(out, n);
  out.append(pcm);
  return out;
}

std::chrono::nanoseconds DurationOf(int64_t bytes) {
  return std::chrono::nanoseconds(bytes * 1000000000LL / kBytesPerSecond);
}

}  // namespace murmel::wav
