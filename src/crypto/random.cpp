/*
 * Draws bytes and integers from libsodium, calling ensure_sodium_ready before each use of the
 * generator.
 */
#include "crypto/random.hpp"

#include <sodium.h>

#include "crypto/sodium_ready.hpp"

namespace qs {

void os_random(std::span<std::uint8_t> out) {
  ensure_sodium_ready();
  if (!out.empty()) randombytes_buf(out.data(), out.size());
}

SecretBytes os_random_secret(std::size_t n) {
  SecretBytes s(n);
  os_random(s.span());
  return s;
}

std::uint32_t random_u32() {
  ensure_sodium_ready();
  return randombytes_random();
}

std::uint64_t random_u64() {
  ensure_sodium_ready();
  std::uint64_t v = 0;
  randombytes_buf(&v, sizeof v);
  return v;
}

// For bound 10, 2^64 mod 10 is 6, so draws 0 to 5 are repeated and the rest are reduced mod 10.
std::uint64_t random_below(std::uint64_t bound) { return uniform_below(bound, random_u64); }

std::uint64_t random_in_range(std::uint64_t lo, std::uint64_t hi) { return uniform_in_range(lo, hi, random_u64); }

}  // namespace qs
