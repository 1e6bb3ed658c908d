#pragma once
// A bounded reader over stored bytes: little-endian integers, byte runs and
// length-prefixed strings, each failing with "buffer underflow" (invalid
// data) when the bytes run out, and never reading past the end.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/io_error.hpp"
#include "base/le_bytes.hpp"

namespace qs {

inline constexpr std::string_view kBufferUnderflow = "buffer underflow";

class ByteCursor {
 public:
  explicit ByteCursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::size_t remaining() const { return bytes_.size() - at_; }

  IoResult<std::span<const std::uint8_t>> take(std::size_t n) {
    if (remaining() < n) return io_fail(IoError::invalid_data(std::string(kBufferUnderflow)));
    auto out = bytes_.subspan(at_, n);
    at_ += n;
    return out;
  }

  template <class T>
  IoResult<T> read() {
    auto b = take(sizeof(T));
    if (!b) return io_fail(b.error());
    return get_le<T>(*b, 0);
  }
  IoResult<std::uint8_t> u8() { return read<std::uint8_t>(); }
  IoResult<std::uint16_t> u16() { return read<std::uint16_t>(); }
  IoResult<std::uint32_t> u32() { return read<std::uint32_t>(); }
  IoResult<std::uint64_t> u64() { return read<std::uint64_t>(); }
  // A stored boolean: any non-zero byte is true.
  IoResult<bool> flag() {
    auto b = u8();
    if (!b) return io_fail(b.error());
    return *b != 0;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

}  // namespace qs
