#pragma once
// Constant-time comparison of MACs, tags and other secrets.

#include <cstdint>
#include <span>

namespace qs {

// True when both hold the same bytes. The time taken depends only on the
// lengths, which are compared openly: different lengths give false at once.
bool ct_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace qs
