/*
 * Checks the two parsers that turn user text into a fixed eight-character key name and a 16-byte
 * key uid. Both trim white space first and report failure as an exact text, which the tests
 * compare in full.
 */
#include "demo_mode/demo_names.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qs {
namespace {

// Built from the iterators because a Name8 is a plain run of characters without a terminating
// zero.
std::string name_text(const Name8& n) { return std::string(n.begin(), n.end()); }

TEST(ParseKeyName8, AcceptsTrimmedAndUpperCased) {
  struct Case {
    std::string_view in;
    std::string_view name;
  };
  const Case cases[] = {{"DEMO0001", "DEMO0001"},
                        {"  demo0001\t", "DEMO0001"},
                        {"\xC2\xA0"
                         "Demo0001\n",
                         "DEMO0001"},  // U+00A0 is white space too
                        {"abcdefgh", "ABCDEFGH"},
                        {"12345678", "12345678"}};
  for (const auto& c : cases) {
    auto r = parse_key_name8(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error();
    EXPECT_EQ(name_text(*r), c.name);
  }
}

TEST(ParseKeyName8, RefusesQuotingTheUntrimmedInput) {
  // " DEMO001 " has nine characters but only seven after trimming. The name with \xC3\x89 is
  // exactly eight bytes long, so it fails on its characters and not on its length.
  for (std::string_view in : {"DEMO-001", " DEMO001 ", "DEMO00011", "", "DEMO 001", "D\xC3\x89MO001", "demo_001"}) {
    auto r = parse_key_name8(in);
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error(), "expected 8 chars [A-Z0-9], got '" + std::string(in) + "'");
  }
}

// Up to two prefixes are accepted, "0x" before "0X". The reverse order is refused in the next
// test, where "0X" is removed and the "0x" behind it stays.
TEST(ParseKeyUidHex, AcceptsPrefixesAndEitherCase) {
  const KeyUid want = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  for (std::string_view in :
       {"00112233445566778899aabbccddeeff", "00112233445566778899AABBCCDDEEFF", "0x00112233445566778899aabbccddeeff",
        "0X00112233445566778899AaBbCcDdEeFf", "  0x0X00112233445566778899aabbccddeeff \n"}) {
    auto r = parse_key_uid_hex(in);
    ASSERT_TRUE(r) << in << ": " << r.error();
    EXPECT_EQ(*r, want) << in;
  }
}

TEST(ParseKeyUidHex, ErrorTexts) {
  struct Case {
    std::string_view in;
    std::string_view error;
  };
  // Length errors quote the text after trimming and prefix removal, byte errors the offending
  // pair. Length is counted in bytes, so the inputs with \xC3\xA9 still make 32. Where that
  // character straddles two pairs, the message quotes it whole, giving three bytes instead of half
  // a character.
  const Case cases[] = {
      {"0x0011223344556677889aabbccddeeff",
       "invalid key_uid_hex length (expected 32 hex chars): '0011223344556677889aabbccddeeff'"},
      {"", "invalid key_uid_hex length (expected 32 hex chars): ''"},
      {"0X0x00112233445566778899aabbccddeeff",
       "invalid key_uid_hex length (expected 32 hex chars): '0x00112233445566778899aabbccddeeff'"},
      {"001122334455667788zzaabbccddeeff", "invalid key_uid_hex byte 'zz': invalid digit found in string"},
      {"00112233445566778899aabbccddeeg0", "invalid key_uid_hex byte 'g0': invalid digit found in string"},
      // The integer parser's leading "+" is no hex digit.
      {"+f112233445566778899aabbccddeeff", "invalid key_uid_hex byte '+f': invalid digit found in string"},
      // A two-byte character that fills one pair, and one that straddles two.
      {"0011\xC3\xA9"
       "33445566778899aabbccddeeff",
       "invalid key_uid_hex byte '\xC3\xA9': invalid digit found in string"},
      {"001\xC3\xA9"
       "233445566778899aabbccddeeff",
       "invalid key_uid_hex byte '1\xC3\xA9': invalid digit found in string"},
  };
  for (const auto& c : cases) {
    auto r = parse_key_uid_hex(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error(), c.error);
  }
}

}  // namespace
}  // namespace qs
