#include "base/text.hpp"
#include "base/hex.hpp"

#include <gtest/gtest.h>

namespace qs {
namespace {

TEST(Text, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(trim_ws("  a b \t\n"), "a b");
  EXPECT_EQ(trim_ws("\u00a0\u3000x\u2009\u205f"), "x");
  EXPECT_EQ(trim_ws("\u200bx"), "\u200bx");  // zero-width space is not White_Space
  EXPECT_EQ(trim_ws("   "), "");
  EXPECT_EQ(trim_ws("é "), "é");
  EXPECT_TRUE(is_blank("\t \u00a0"));
  EXPECT_FALSE(is_blank(" a "));
  // Invalid bytes at the ends are not white space and stay.
  EXPECT_EQ(trim_ws(" \xff "), "\xff");
}

TEST(Text, LossyUtf8) {
  EXPECT_EQ(utf8_lossy("plain é ✓"), "plain é ✓");
  EXPECT_EQ(utf8_lossy("a\xffz"), "a\uFFFDz");
  EXPECT_EQ(utf8_lossy("\xe2\x9c"), "\uFFFD");                  // cut sequence: one replacement
  EXPECT_EQ(utf8_lossy("\xed\xa0\x80"), "\uFFFD\uFFFD\uFFFD");  // surrogate
  EXPECT_TRUE(is_valid_utf8("ok ✓"));
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));
}

// Long runs of ASCII are checked a word at a time: a bad byte anywhere in or
// after such a run, or a sequence cut at the very end, still fails.
TEST(Text, ValidUtf8AfterAndAmongAsciiRuns) {
  const std::string run(19, 'a');
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {run, true},
      {run + "\u00e9" + run + "\U0001F600" + run, true},
      {std::string(8, 'a') + "\xff", false},
      {std::string(7, 'a') + "\xff" + run, false},
      {run + "\xc0\xaf" + run, false},
      {run + "\xe2\x9c", false},
      {run + "\xed\xa0\x80", false},
      {std::string(16, 'b') + "\x80" + std::string(7, 'b'), false},
      {std::string("nul\0inside", 10) + run, true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << debug_quoted(c.text);
}

TEST(Text, PercentEncodesEveryByteButTheUnreserved) {
  EXPECT_EQ(percent_encode("My Vault"), "My%20Vault");
  EXPECT_EQ(percent_encode("\u00e4"), "%C3%A4");
  EXPECT_EQ(percent_encode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(percent_encode(":/?#[]@!$&'()*+,;=%"), "%3A%2F%3F%23%5B%5D%40%21%24%26%27%28%29%2A%2B%2C%3B%3D%25");
  EXPECT_EQ(percent_encode(std::string("a\0\xff", 3)), "a%00%FF");
}

TEST(Hex, EncodesAndDecodesStrictly) {
  const std::uint8_t two[] = {0x00, 0xAB};
  EXPECT_EQ(bytes_to_hex(two), "00ab");
  EXPECT_EQ(bytes_to_hex_upper(two), "00AB");
  EXPECT_EQ(bytes_to_hex({}), "");
  KeyUid uid{};
  uid[0] = 0x01;
  uid[15] = 0xfe;
  EXPECT_EQ(key_uid_to_hex(uid), "010000000000000000000000000000fe");
  EXPECT_EQ(key_uid_to_hex_upper(uid), "010000000000000000000000000000FE");
  EXPECT_EQ(hex_decode("00aB").value(), (std::vector<std::uint8_t>{0x00, 0xab}));
  EXPECT_FALSE(hex_decode("abc"));
  EXPECT_FALSE(hex_decode("0g"));
  EXPECT_FALSE(hex_decode(" 0"));
}

}  // namespace
}  // namespace qs
