#pragma once
// Small helpers of the import and decryption tests.

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "crypto/random.hpp"

namespace qs::test {

// An object id as replies and error texts write it.
inline std::string hex_id(std::uint64_t id) { return fmt::format("{:016x}", id); }

// n bytes from the random source: file contents that no test could guess.
inline std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::vector<std::uint8_t> b(n);
  os_random(b);
  return b;
}

}  // namespace qs::test
