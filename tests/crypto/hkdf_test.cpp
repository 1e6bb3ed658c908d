/*
 * Checks HKDF-SHA256 as separate extract and expand steps and as the one-shot hkdf_sha256, which
 * must agree. Extract turns salt and input key into a 32-byte key, and expand stretches that to
 * the requested length.
 */
#include "crypto/hkdf.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "base/hex.hpp"
#include "crypto/test_bytes.hpp"

namespace qs {
namespace {

using test::unhex;

TEST(Hkdf, Rfc5869Cases) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> ikm, salt, info;
    const char* prk_hex;
    const char* okm_hex;
  } cases[] = {
      {"case 1", std::vector<std::uint8_t>(22, 0x0b), unhex("000102030405060708090a0b0c"),
       unhex("f0f1f2f3f4f5f6f7f8f9"), "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      // No salt and no info: the salt stands for 32 zero bytes.
      {"case 3",
       std::vector<std::uint8_t>(22, 0x0b),
       {},
       {},
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    // hkdf_extract takes the salt first, hkdf_sha256 the input key first. Both arguments are byte
    // sequences, so a swap would compile and only the expected values would catch it.
    const SecretBytes prk = hkdf_extract(c.salt, c.ikm);
    EXPECT_EQ(bytes_to_hex(prk.span()), c.prk_hex) << c.name;
    // 42 bytes take one whole 32-byte block and 10 bytes of a second, so chaining and truncation
    // are both exercised.
    auto okm = hkdf_expand(prk.span(), c.info, 42);
    ASSERT_TRUE(okm.has_value()) << c.name;
    EXPECT_EQ(bytes_to_hex(okm->span()), c.okm_hex) << c.name;
    auto one_shot = hkdf_sha256(c.ikm, c.salt, c.info, 42);
    ASSERT_TRUE(one_shot.has_value()) << c.name;
    EXPECT_EQ(bytes_to_hex(one_shot->span()), c.okm_hex) << c.name;
  }
}

TEST(Hkdf, OutputLengthBounds) {
  // Same inputs as case 3 above, so its 42 output bytes must reappear as the prefix.
  const SecretBytes prk = hkdf_extract({}, std::vector<std::uint8_t>(22, 0x0b));
  auto longest = hkdf_expand(prk.span(), {}, kHkdfMaxOutputBytes);
  ASSERT_TRUE(longest.has_value());
  ASSERT_EQ(longest->size(), 8160u);
  // HKDF output is a stream: a shorter request is a prefix of a longer one.
  EXPECT_EQ(bytes_to_hex(longest->span().first(42)),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");

  // The block counter is a single byte starting at 1, so 255 * 32 = 8160 bytes is the most it can
  // number.
  auto too_long = hkdf_expand(prk.span(), {}, kHkdfMaxOutputBytes + 1);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().kind, ErrorKind::InvalidInput);
  EXPECT_EQ(too_long.error().text, "hkdf output longer than 8160 bytes");
  EXPECT_FALSE(hkdf_sha256({}, {}, {}, kHkdfMaxOutputBytes + 1).has_value());

  // Zero length is a valid request that succeeds with an empty result.
  auto nothing = hkdf_expand(prk.span(), {}, 0);
  ASSERT_TRUE(nothing.has_value());
  EXPECT_TRUE(nothing->empty());
}

}  // namespace
}  // namespace qs
