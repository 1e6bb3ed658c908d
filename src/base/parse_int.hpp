#pragma once
// Unsigned integer parsing with the system's fixed error texts.

#include <cstdint>
#include <expected>
#include <limits>
#include <string_view>

namespace qs {

enum class IntParseError : std::uint8_t { Empty, InvalidDigit, PosOverflow };

// "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type".
std::string_view int_parse_text(IntParseError e);

// Digits of the radix (either case for letters), with one optional leading "+".
// No white space, no sign other than "+".
std::expected<std::uint64_t, IntParseError> parse_uint_max(std::string_view text, unsigned radix, std::uint64_t max);

template <class T>
std::expected<T, IntParseError> parse_uint(std::string_view text, unsigned radix = 10) {
  static_assert(std::is_unsigned_v<T>);
  auto v = parse_uint_max(text, radix, std::numeric_limits<T>::max());
  if (!v) return std::unexpected(v.error());
  return static_cast<T>(*v);
}

}  // namespace qs
