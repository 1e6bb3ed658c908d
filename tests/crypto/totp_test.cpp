/*
 * Checks one-time codes, their verifier and the otpauth URI against published values and edge
 * cases. Several tests make a code with totp_code_at for a chosen time and hand it to
 * verify_totp_code with a clock value and skew of their own, so no result depends on the real
 * time. The code tests share one secret, used whole or cut short.
 */
#include "crypto/totp.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/test_bytes.hpp"

namespace qs {
namespace {

using test::text_bytes;

// The SHA-1 secret of RFC 6238's test vectors.
std::span<const std::uint8_t> rfc_secret() { return text_bytes("12345678901234567890"); }

TEST(Totp, Rfc6238Sha1Vectors) {
  // The RFC's eight-digit values, of which the last six are the code.
  struct Case {
    // Time counts in 30-second steps: 59 lies in step 1, while 1111111109 and 1111111111 lie on
    // either side of a boundary, in steps 37037036 and 37037037.
    std::uint64_t t;
    // Text and not a number, since the leading zeros of "081804" and "005924" belong to the code.
    const char* code;
  } cases[] = {
      {59, "287082"},         {1111111109, "081804"}, {1111111111, "050471"},
      {1234567890, "005924"}, {2000000000, "279037"}, {20000000000, "353130"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(totp_code_at(rfc_secret(), c.t), c.code) << c.t;
    EXPECT_TRUE(verify_totp_code(rfc_secret(), c.code, 0, static_cast<std::int64_t>(c.t))) << c.t;
  }
  // RFC 4226's HOTP values of the same secret, counters 0 and 9.
  EXPECT_EQ(hotp_code(rfc_secret(), 0), "755224");
  EXPECT_EQ(hotp_code(rfc_secret(), 9), "520489");
}

TEST(Totp, OnlySixAsciiDigitsAreACode) {
  const std::int64_t now = 59;
  struct Case {
    std::string code;
    bool ok;
  } cases[] = {
      {"287082", true},
      {"12345", false},
      {"1234567", false},
      {"12345a", false},
      {" 287082", false},  // the verifier itself trims nothing
      {"287082 ", false},
      {"\xef\xbc\x92\xef\xbc\x98\xef\xbc\x97\xef\xbc\x90\xef\xbc\x98\xef\xbc\x92", false},  // full-width 287082
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_totp_code_format(c.code), c.ok) << c.code;
    // At time 59 the code 287082 is right, so its padded and full-width forms fail for their
    // format alone.
    EXPECT_EQ(verify_totp_code(rfc_secret(), c.code, 1, now), c.ok) << c.code;
  }
}

TEST(Totp, SkewAcceptsThatManyStepsOnEitherSide) {
  const std::uint64_t now = 1111111109;  // well inside its step: 1111111080 .. 1111111109
  const std::string previous = totp_code_at(rfc_secret(), now - 30);
  const std::string current = totp_code_at(rfc_secret(), now);
  const std::string next = totp_code_at(rfc_secret(), now + 30);
  const std::string two_back = totp_code_at(rfc_secret(), now - 60);
  const std::string two_ahead = totp_code_at(rfc_secret(), now + 60);
  const auto n = static_cast<std::int64_t>(now);

  EXPECT_TRUE(verify_totp_code(rfc_secret(), current, 0, n));
  for (const auto& c : {previous, next, two_back, two_ahead}) EXPECT_FALSE(verify_totp_code(rfc_secret(), c, 0, n));
  for (const auto& c : {previous, current, next}) EXPECT_TRUE(verify_totp_code(rfc_secret(), c, 1, n));
  for (const auto& c : {two_back, two_ahead}) EXPECT_FALSE(verify_totp_code(rfc_secret(), c, 1, n));
  EXPECT_TRUE(verify_totp_code(rfc_secret(), two_back, 2, n));
}

TEST(Totp, ShortSecretsAndTimesBefore1970NeverVerify) {
  // Sixteen bytes is the shortest secret accepted. A code can still be computed from fifteen, so
  // the refusal is the verifier's.
  const std::vector<std::uint8_t> fifteen(rfc_secret().begin(), rfc_secret().begin() + 15);
  const std::span<const std::uint8_t> sixteen = rfc_secret().first(16);
  for (std::uint64_t t : {0ull, 59ull, 1111111109ull}) {
    EXPECT_FALSE(verify_totp_code(fifteen, totp_code_at(fifteen, t), 1, static_cast<std::int64_t>(t))) << t;
    EXPECT_TRUE(verify_totp_code(sixteen, totp_code_at(sixteen, t), 1, static_cast<std::int64_t>(t))) << t;
  }
  // One step of skew from -1 would reach step 0, but a negative time is refused outright.
  EXPECT_FALSE(verify_totp_code(rfc_secret(), totp_code_at(rfc_secret(), 0), 1, -1));
  // Near the epoch the steps before it are skipped, not wrapped around.
  EXPECT_TRUE(verify_totp_code(rfc_secret(), totp_code_at(rfc_secret(), 0), 1, 10));
  // In unsigned arithmetic 10 - 30 is 2^64 - 20, which shares a 30-second step with this 2^64 -
  // 21, so wrapping around would accept the code.
  EXPECT_FALSE(verify_totp_code(rfc_secret(), totp_code_at(rfc_secret(), ~0ull - 20), 1, 10));
}

TEST(Totp, UriEscapesIssuerAndLabelButNotTheSecret) {
  EXPECT_EQ(totp_uri("Orvune Vault", "vault-0000000000000007", "GEZDGNBV"),
            "otpauth://totp/Orvune%20Vault:vault-0000000000000007?secret=GEZDGNBV&issuer=Orvune%20Vault"
            "&algorithm=SHA1&digits=6&period=30");
  // Each UTF-8 byte is escaped by itself, so c3 a4 becomes %C3%A4, while the colon between issuer
  // and label stays literal.
  EXPECT_EQ(totp_uri("A&B", "Ferien \xc3\xa4/2024", "X"),
            "otpauth://totp/A%26B:Ferien%20%C3%A4%2F2024?secret=X&issuer=A%26B&algorithm=SHA1&digits=6&period=30");
}

}  // namespace
}  // namespace qs
