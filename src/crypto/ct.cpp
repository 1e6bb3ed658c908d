/*
 * Settles unequal lengths and empty inputs itself, then leaves the bytes to sodium_memcmp.
 */
#include "crypto/ct.hpp"

#include <sodium.h>

namespace qs {

bool ct_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace qs
