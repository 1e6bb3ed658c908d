#pragma once
// The writing side of ByteCursor: stored records built field by field,
// little-endian integers, byte runs and u16-length-prefixed strings.

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>
#include <vector>

#include "base/le_bytes.hpp"
#include "base/text.hpp"

namespace qs {

class ByteWriter {
 public:
  explicit ByteWriter(std::size_t reserve = 0) { out_.reserve(reserve); }

  template <class T>
  void put(T v) {
    std::array<std::uint8_t, sizeof(T)> b{};
    put_le<T>(b, 0, v);
    out_.insert(out_.end(), b.begin(), b.end());
  }
  // A stored boolean: written 0 or 1.
  void flag(bool v) { put<std::uint8_t>(v ? 1 : 0); }
  void bytes(std::span<const std::uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
  // A u16 byte length and the UTF-8 bytes; a longer text keeps its longest
  // prefix of at most 65,535 bytes that ends on a character boundary.
  void string(std::string_view s) {
    const std::string_view kept = utf8_prefix(s, kMaxString);
    put(static_cast<std::uint16_t>(kept.size()));
    out_.insert(out_.end(), kept.begin(), kept.end());
  }
  std::vector<std::uint8_t> take() { return std::move(out_); }

  static constexpr std::size_t kMaxString = std::numeric_limits<std::uint16_t>::max();

 private:
  std::vector<std::uint8_t> out_;
};

}  // namespace qs
