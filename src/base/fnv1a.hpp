#pragma once
// FNV-1a, 32 bits: the checksum that closes the key-file, log and pad-stream headers.

#include <cstdint>
#include <span>

namespace qs {

inline constexpr std::uint32_t kFnv1aOffsetBasis = 2166136261u;
inline constexpr std::uint32_t kFnv1aPrime = 16777619u;

constexpr std::uint32_t fnv1a32(std::span<const std::uint8_t> bytes) {
  std::uint32_t h = kFnv1aOffsetBasis;
  for (std::uint8_t b : bytes) h = (h ^ b) * kFnv1aPrime;
  return h;
}

}  // namespace qs
