#pragma once
// Fixed-width byte fields of the on-disk layouts, beside the integers of
// base/le_bytes.hpp.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

namespace qs::formats {

template <class Bytes>
void put_bytes(std::span<std::uint8_t> out, std::size_t offset, const Bytes& bytes) {
  std::copy(bytes.begin(), bytes.end(), out.begin() + static_cast<std::ptrdiff_t>(offset));
}

template <class Bytes>
void get_bytes(std::span<const std::uint8_t> in, std::size_t offset, Bytes& bytes) {
  std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(offset), bytes.size(), bytes.begin());
}

}  // namespace qs::formats
