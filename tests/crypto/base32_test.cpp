#include "crypto/base32.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "crypto/random.hpp"
#include "crypto/test_bytes.hpp"

namespace qs {
namespace {

using test::text_bytes;
using test::to_vector;

TEST(Base32, KnownTexts) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* text;
  } cases[] = {
      // RFC 4648 section 10, without the pad characters.
      {{}, ""},
      {to_vector(text_bytes("f")), "MY"},
      {to_vector(text_bytes("fo")), "MZXQ"},
      {to_vector(text_bytes("foo")), "MZXW6"},
      {to_vector(text_bytes("foob")), "MZXW6YQ"},
      {to_vector(text_bytes("fooba")), "MZXW6YTB"},
      {to_vector(text_bytes("foobar")), "MZXW6YTBOI"},
      // The RFC 6238 secret, as authenticator apps are given it.
      {to_vector(text_bytes("12345678901234567890")), "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"},
      {{0xff, 0xff, 0xff, 0xff, 0xff}, "77777777"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base32_encode(c.bytes), c.text);
    auto back = base32_decode(c.text);
    ASSERT_TRUE(back.has_value()) << c.text;
    EXPECT_EQ(*back, c.bytes) << c.text;
  }
}

TEST(Base32, TwentyRandomBytesRoundTripInThirtyTwoCharacters) {
  for (int i = 0; i < 50; ++i) {
    std::vector<std::uint8_t> secret(20);
    os_random(secret);
    const std::string text = base32_encode(secret);
    EXPECT_EQ(text.size(), 32u);
    EXPECT_EQ(base32_decode(text), secret);
  }
}

TEST(Base32, DecodingRefusesEveryOtherText) {
  for (const char* text :
       {"mzxw6", "MZXW6===", "MZ XW", "MZXW1", "M", "MZX", "MZXW6YTBO",  // case, pads, alphabet, lengths
        "MZ", "MZXR"}) {  // stray low bits in the last character ("MY", "MZXQ" are the texts)
    EXPECT_FALSE(base32_decode(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace qs
