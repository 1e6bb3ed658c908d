#pragma once
// Fixed-width fields of the on-disk layouts: unsigned integers little-endian,
// byte arrays as they are. A layout lists its fields once, as a function
// that calls f(offset, field) for each; the same list then writes and reads
// the record, so writer and reader cannot drift apart.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

#include "base/le_bytes.hpp"

namespace qs {

template <class T>
void put_field(std::span<std::uint8_t> out, std::size_t offset, const T& value) {
  if constexpr (std::is_unsigned_v<T>)
    put_le(out, offset, value);
  else
    std::copy(value.begin(), value.end(), out.begin() + static_cast<std::ptrdiff_t>(offset));
}

template <class T>
void get_field(std::span<const std::uint8_t> in, std::size_t offset, T& value) {
  if constexpr (std::is_unsigned_v<T>)
    value = get_le<T>(in, offset);
  else
    std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(offset), value.size(), value.begin());
}

// The record's N bytes, every listed field at its offset, zeros elsewhere.
template <std::size_t N, class Record, class Fields>
std::array<std::uint8_t, N> write_fields(const Record& record, Fields&& fields) {
  std::array<std::uint8_t, N> out{};
  fields(record, [&](std::size_t offset, const auto& value) { put_field(out, offset, value); });
  return out;
}

template <class Record, std::size_t N, class Fields>
Record read_fields(std::span<const std::uint8_t, N> in, Fields&& fields) {
  Record record;
  fields(record, [&](std::size_t offset, auto& value) { get_field(in, offset, value); });
  return record;
}

}  // namespace qs
