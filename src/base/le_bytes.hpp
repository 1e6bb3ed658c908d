/*
 * Stores unsigned integers in byte spans and reads them back, lowest byte first, by shifting one
 * byte at a time, so neither the machine's byte order nor alignment matters. The fixed-width
 * functions only choose T for put_le and get_le. The caller keeps at + sizeof(T) within the span.
 */
#pragma once
// Little-endian integers, written and read field by field.

#include <cstddef>
#include <cstdint>
#include <span>

namespace qs {

template <class T>
inline void put_le(std::span<std::uint8_t> out, std::size_t at, T v) {
  static_assert(std::is_unsigned_v<T>);
  // The 16-bit value 0x1234 puts 0x34 at at and 0x12 at at + 1.
  for (std::size_t i = 0; i < sizeof(T); ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

template <class T>
inline T get_le(std::span<const std::uint8_t> in, std::size_t at) {
  static_assert(std::is_unsigned_v<T>);
  T v = 0;
  // The byte is widened to T before the shift; left as an int, it could not be shifted by the 32
  // or more bits that a 64-bit value needs.
  for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(in[at + i]) << (8 * i));
  return v;
}

inline void put_u16le(std::span<std::uint8_t> out, std::size_t at, std::uint16_t v) { put_le(out, at, v); }
inline void put_u32le(std::span<std::uint8_t> out, std::size_t at, std::uint32_t v) { put_le(out, at, v); }
inline void put_u64le(std::span<std::uint8_t> out, std::size_t at, std::uint64_t v) { put_le(out, at, v); }
inline std::uint16_t get_u16le(std::span<const std::uint8_t> in, std::size_t at) {
  return get_le<std::uint16_t>(in, at);
}
inline std::uint32_t get_u32le(std::span<const std::uint8_t> in, std::size_t at) {
  return get_le<std::uint32_t>(in, at);
}
inline std::uint64_t get_u64le(std::span<const std::uint8_t> in, std::size_t at) {
  return get_le<std::uint64_t>(in, at);
}

}  // namespace qs
