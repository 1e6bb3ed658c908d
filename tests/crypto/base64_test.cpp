/*
 * Checks unpadded URL-safe base64 in both directions: fixed texts, random round trips, and texts
 * that decoding must refuse. The two decoders must accept and reject alike, while
 * base64url_decode_checked also says what was wrong.
 */
#include "crypto/base64.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "crypto/random.hpp"
#include "crypto/test_bytes.hpp"

namespace qs {
namespace {

using test::text_bytes;
using test::to_vector;

TEST(Base64Url, KnownTexts) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* text;
  } cases[] = {
      // RFC 4648 section 10, without the pad characters.
      {{}, ""},
      {to_vector(text_bytes("f")), "Zg"},
      {to_vector(text_bytes("fo")), "Zm8"},
      {to_vector(text_bytes("foo")), "Zm9v"},
      {to_vector(text_bytes("foob")), "Zm9vYg"},
      {to_vector(text_bytes("fooba")), "Zm9vYmE"},
      {to_vector(text_bytes("foobar")), "Zm9vYmFy"},
      // The two characters where the URL-safe alphabet differs.
      {{0xfb, 0xff}, "-_8"},
      {{0xff, 0xff, 0xff}, "____"},
      {{0xf8, 0x00, 0x00}, "-AAA"},
  };
  // For fb ff the 6-bit groups are 62, 63 and 60, the last filled up with two zero bits, which
  // gives "-_8".
  for (const auto& c : cases) {
    EXPECT_EQ(base64url_encode(c.bytes), c.text);
    auto back = base64url_decode(c.text);
    ASSERT_TRUE(back.has_value()) << c.text;
    EXPECT_EQ(*back, c.bytes) << c.text;
  }
}

TEST(Base64Url, RoundTripsEveryLength) {
  for (std::size_t n = 0; n <= 70; ++n) {
    std::vector<std::uint8_t> bytes(n);
    os_random(bytes);
    const std::string text = base64url_encode(bytes);
    // This is 4n/3 rounded up, as no padding is written: 1 byte gives 2 characters, 2 give 3, 3
    // give 4 and 70 give 94.
    EXPECT_EQ(text.size(), (n * 4 + 2) / 3) << n;
    auto back = base64url_decode_checked(text);
    ASSERT_TRUE(back.has_value()) << n;
    EXPECT_EQ(*back, bytes) << n;
  }
}

// Each byte string has one accepted spelling. "Zg" and "Zh" would both yield "f", so the unused
// low bits must be zero.
TEST(Base64Url, StrictDecodingRejects) {
  struct Case {
    const char* name;
    std::string text;
    const char* fault;
  } cases[] = {
      {"pad characters", "Zg==", "invalid base64 character '=' at offset 2"},
      {"pad after a full group", "Zm9v=", "invalid base64 character '=' at offset 4"},
      {"standard alphabet '+'", "Zm+v", "invalid base64 character '+' at offset 2"},
      {"standard alphabet '/'", "Zm/v", "invalid base64 character '/' at offset 2"},
      {"leading space", " Zm9v", "invalid base64 byte 0x20 at offset 0"},
      {"trailing newline", "Zm9v\n", "invalid base64 byte 0x0a at offset 4"},
      {"non-ASCII", "Zm9v\xc3\xa9", "invalid base64 byte 0xc3 at offset 4"},
      {"NUL inside", std::string("Zm\0v", 4), "invalid base64 byte 0x00 at offset 2"},
      {"length 1", "Z", "invalid base64 length 1"},
      {"length 4k+1", "Zm9vY", "invalid base64 length 5"},
      {"non-zero trailing bits after one byte", "Zh", "invalid base64 trailing bits"},
      {"non-zero trailing bits after two bytes", "Zm9", "invalid base64 trailing bits"},
  };
  // Characters are judged before the length: "Zm9v=" has 5 characters, yet the fault named is the
  // '=' at offset 4. "Zm9vY" has only valid ones and so reaches the length fault.
  for (const auto& c : cases) {
    EXPECT_FALSE(base64url_decode(c.text).has_value()) << c.name;
    auto r = base64url_decode_checked(c.text);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidData) << c.name;
    EXPECT_EQ(r.error().text, c.fault) << c.name;
  }
}

}  // namespace
}  // namespace qs
