/*
 * Turns a shared secret and a time into six-digit one-time codes, and checks submitted codes
 * against them. A Unix time is divided down to a step counter, the counter is hashed with
 * HMAC-SHA1, and the tag is cut to decimal digits. Verification runs the same path for the steps
 * in its window, so generating and checking cannot disagree.
 */
#include "crypto/totp.hpp"

#include <array>
#include <chrono>

#include <fmt/format.h>

#include "base/text.hpp"
#include "crypto/ct.hpp"
#include "crypto/hmac.hpp"

namespace qs {

namespace {

constexpr std::uint32_t kCodeModulus = 1'000'000;
// The modulus above and the {:06} width in hotp_code are both written for six digits, so a changed
// kTotpDigits stops the build until they follow.
static_assert(kTotpDigits == 6);

}  // namespace

std::int64_t system_unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string hotp_code(std::span<const std::uint8_t> secret, std::uint64_t counter) {
  std::array<std::uint8_t, 8> message{};
  for (std::size_t i = 0; i < message.size(); ++i)
    message[i] = static_cast<std::uint8_t>(counter >> (8 * (message.size() - 1 - i)));
  // A SHA-1 tag has 20 bytes and the offset is at most 15, so the read of mac[at + 3] reaches
  // index 18 at the furthest.
  const HmacSha1Tag mac = hmac_sha1(secret, message);
  // Dynamic truncation: 31 bits from the offset that the last nibble names.
  const std::size_t at = mac[mac.size() - 1] & 0x0F;
  const std::uint32_t bin = (static_cast<std::uint32_t>(mac[at] & 0x7F) << 24) |
                            (static_cast<std::uint32_t>(mac[at + 1]) << 16) |
                            (static_cast<std::uint32_t>(mac[at + 2]) << 8) | static_cast<std::uint32_t>(mac[at + 3]);
  return fmt::format("{:06}", bin % kCodeModulus);
}

std::string totp_code_at(std::span<const std::uint8_t> secret, std::uint64_t t) {
  return hotp_code(secret, t / kTotpStepSeconds);
}

bool is_totp_code_format(std::string_view code) {
  if (code.size() != kTotpDigits) return false;
  for (char c : code)
    if (c < '0' || c > '9') return false;
  return true;
}

bool verify_totp_code(std::span<const std::uint8_t> secret, std::string_view code, std::uint8_t skew,
                      std::int64_t now) {
  if (!is_totp_code_format(code)) return false;
  if (secret.size() < kTotpMinSecretLen) return false;
  if (now < 0) return false;
  const auto base = static_cast<std::uint64_t>(now);
  bool matched = false;
  // With now = 10 and skew = 1, the earlier step is skipped because 10 < 30, and times 10 and 40
  // give counters 0 and 1.
  for (int i = -static_cast<int>(skew); i <= static_cast<int>(skew); ++i) {
    const std::uint64_t shift = kTotpStepSeconds * static_cast<std::uint64_t>(i < 0 ? -i : i);
    if (i < 0 && base < shift) continue;
    // base is below 2^63, so the sum cannot wrap.
    const std::uint64_t t = i < 0 ? base - shift : base + shift;
    // Every step is computed and compared, so the time taken does not tell
    // which one matched.
    matched |= ct_equal(text_bytes(totp_code_at(secret, t)), text_bytes(code));
  }
  return matched;
}

std::string totp_uri(std::string_view issuer, std::string_view label, std::string_view secret_base32) {
  const std::string issuer_enc = percent_encode(issuer);
  return fmt::format("otpauth://totp/{}:{}?secret={}&issuer={}&algorithm=SHA1&digits={}&period={}", issuer_enc,
                     percent_encode(label), secret_base32, issuer_enc, kTotpDigits, kTotpStepSeconds);
}

}  // namespace qs
