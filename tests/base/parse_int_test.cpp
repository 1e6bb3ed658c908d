/*
 * Checks parse_uint at the edges of its target types: the largest value and the one after it,
 * signs, blanks, a radix prefix, and which error is reported when a text has two faults. The
 * 64-bit cases run from a table that also fixes the error wording through int_parse_text.
 */
#include "base/parse_int.hpp"

#include <gtest/gtest.h>

namespace qs {
namespace {

struct Case {
  const char* text;
  unsigned radix;
  // Empty when the parse must fail. Then error holds the expected wording; otherwise error is null
  // and is not looked at.
  std::optional<std::uint64_t> value;
  const char* error;
};

TEST(ParseUint, U64Table) {
  const Case cases[] = {
      {"0", 10, 0, nullptr},
      {"+42", 10, 42, nullptr},
      {"18446744073709551615", 10, UINT64_MAX, nullptr},
      {"18446744073709551616", 10, {}, "number too large to fit in target type"},
      {"", 10, {}, "cannot parse integer from empty string"},
      {"+", 10, {}, "invalid digit found in string"},
      {"-1", 10, {}, "invalid digit found in string"},
      {" 1", 10, {}, "invalid digit found in string"},
      {"1.0", 10, {}, "invalid digit found in string"},
      {"ffFF", 16, 0xffff, nullptr},
      {"ffffffffffffffff", 16, UINT64_MAX, nullptr},
      {"10000000000000000", 16, {}, "number too large to fit in target type"},
      {"0x10", 16, {}, "invalid digit found in string"},
      {"g", 16, {}, "invalid digit found in string"},
  };
  for (const auto& c : cases) {
    auto r = parse_uint<std::uint64_t>(c.text, c.radix);
    if (c.value) {
      ASSERT_TRUE(r.has_value()) << c.text;
      EXPECT_EQ(*r, *c.value) << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(int_parse_text(r.error()), c.error) << c.text;
    }
  }
}

TEST(ParseUint, NarrowTypesAndFirstErrorWins) {
  EXPECT_EQ(parse_uint<std::uint16_t>("65535").value(), 65535);
  EXPECT_EQ(parse_uint<std::uint16_t>("65536").error(), IntParseError::PosOverflow);
  EXPECT_EQ(parse_uint<std::uint8_t>("ff", 16).value(), 255);
  // The overflow happens at the third digit, before the bad character.
  EXPECT_EQ(parse_uint<std::uint8_t>("999x").error(), IntParseError::PosOverflow);
  // Here the bad character comes second, while the value is still 9, so it is reported although
  // 999 would not fit either.
  EXPECT_EQ(parse_uint<std::uint8_t>("9x99").error(), IntParseError::InvalidDigit);
}

}  // namespace
}  // namespace qs
