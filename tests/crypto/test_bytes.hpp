#pragma once
// Byte helpers for the crypto tests.

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/hex.hpp"

namespace qs::test {

// Hex digits, spaces allowed between groups for readability.
inline std::vector<std::uint8_t> unhex(std::string_view text) {
  std::string digits;
  for (char c : text)
    if (c != ' ') digits.push_back(c);
  auto bytes = hex_decode(digits);
  if (!bytes) throw std::invalid_argument("bad hex in a test vector");
  return *bytes;
}

inline std::span<const std::uint8_t> text_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

inline std::vector<std::uint8_t> to_vector(std::span<const std::uint8_t> s) { return {s.begin(), s.end()}; }

}  // namespace qs::test
