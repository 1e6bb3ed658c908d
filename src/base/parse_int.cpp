/*
 * Parses unsigned numbers in a given radix up to a given maximum and supplies the text for each
 * way this can fail.
 */
#include "base/parse_int.hpp"

namespace qs {

std::string_view int_parse_text(IntParseError e) {
  switch (e) {
    case IntParseError::Empty:
      return "cannot parse integer from empty string";
    case IntParseError::InvalidDigit:
      return "invalid digit found in string";
    case IntParseError::PosOverflow:
      return "number too large to fit in target type";
  }
  return "invalid digit found in string";
}

namespace {
// Letters count up to 35 for "z" whatever the radix; the caller compares the result with the
// radix.
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::expected<std::uint64_t, IntParseError> parse_uint_max(std::string_view text, unsigned radix, std::uint64_t max) {
  if (text.empty()) return std::unexpected(IntParseError::Empty);
  if (text.front() == '+') {
    text.remove_prefix(1);
    // A lone "+" is an invalid digit, not an empty text.
    if (text.empty()) return std::unexpected(IntParseError::InvalidDigit);
  }
  std::uint64_t value = 0;
  // Digits are taken in order; the first digit that is invalid, or that
  // takes the value past max, decides the error.
  for (char c : text) {
    int d = digit_value(c);
    if (d < 0 || static_cast<unsigned>(d) >= radix) return std::unexpected(IntParseError::InvalidDigit);
    // Tested before multiplying, so value never wraps. With max 255 and radix 10, 25 followed by 5
    // passes, as (255 - 5) / 10 is 25, while 25 followed by 6 fails, as 249 / 10 is 24. max must
    // be at least radix - 1, or the subtraction itself would wrap.
    if (value > (max - static_cast<std::uint64_t>(d)) / radix) return std::unexpected(IntParseError::PosOverflow);
    value = value * radix + static_cast<std::uint64_t>(d);
  }
  return value;
}

}  // namespace qs
