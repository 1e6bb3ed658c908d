#pragma once
// Randomness. Keys, nonces, salts, pads and secrets come from the operating
// system's source (os_random). Ids, offsets and random name parts come from
// random_u32/u64/below/in_range, over libsodium's generator (on Linux it
// reads the kernel's getrandom() source directly). Every function here is
// thread-safe.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <stdexcept>

#include "base/secret_bytes.hpp"

namespace qs {

// Fills the buffer from the OS source; never fails.
void os_random(std::span<std::uint8_t> out);
SecretBytes os_random_secret(std::size_t n);

std::uint32_t random_u32();
std::uint64_t random_u64();

// Uniform in [0, bound). Precondition: bound > 0; bound 0 throws
// std::invalid_argument.
std::uint64_t random_below(std::uint64_t bound);

// Uniform in [lo, hi], both included. Precondition: lo <= hi; otherwise
// std::invalid_argument.
std::uint64_t random_in_range(std::uint64_t lo, std::uint64_t hi);

// The draws above, over any source of uniform 64-bit values (`draw()`), so
// that tests can feed chosen values.
//
// Rejection sampling: of the 2^64 draw values, the lowest 2^64 mod bound are
// refused and drawn again, which leaves a multiple of bound values, each
// residue equally often. At most half the values are ever refused.
template <class Draw>
std::uint64_t uniform_below(std::uint64_t bound, Draw&& draw) {
  if (bound == 0) throw std::invalid_argument("random_below: bound must be positive");
  const std::uint64_t refused = (0 - bound) % bound;  // 2^64 mod bound
  for (;;) {
    const std::uint64_t x = draw();
    if (x >= refused) return x % bound;
  }
}

template <class Draw>
std::uint64_t uniform_in_range(std::uint64_t lo, std::uint64_t hi, Draw&& draw) {
  if (lo > hi) throw std::invalid_argument("random_in_range: lo must not exceed hi");
  const std::uint64_t width = hi - lo;
  if (width == std::numeric_limits<std::uint64_t>::max()) return draw();
  return lo + uniform_below(width + 1, draw);
}

}  // namespace qs
