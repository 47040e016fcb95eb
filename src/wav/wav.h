// The WAV container for murmel's one audio format: 16 kHz, mono, signed 16-bit little-endian PCM.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace murmel::wav {

inline constexpr int kSampleRate = 16000;
inline constexpr int kChannels = 1;
inline constexpr int kBitsPerSample = 16;
inline constexpr int kBytesPerSecond = kSampleRate * kChannels * kBitsPerSample / 8;  // 32,000
inline constexpr size_t kHeaderSize = 44;

// The 44-byte header followed by a copy of the PCM. The header is fixed: it does not look at the
// PCM beyond its length.
std::string Encode(std::string_view pcm);

// Audio time of a PCM byte count: bytes × 1e9 / 32,000 nanoseconds (integer division).
std::chrono::nanoseconds DurationOf(int64_t bytes);

}  // namespace murmel::wav
