#pragma once
// Time-based one-time codes (RFC 6238 over HOTP of RFC 4226): HMAC-SHA1,
// six digits, 30-second steps counted from the Unix epoch, the counter as 8
// big-endian bytes. Secrets are raw bytes, at least 16 of them.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace qs {

inline constexpr std::size_t kTotpDigits = 6;
inline constexpr std::uint64_t kTotpStepSeconds = 30;
inline constexpr std::size_t kTotpMinSecretLen = 16;

// Unix seconds, negative before 1970. Second-factor code takes its clock as
// one of these, so tests can fix the time.
using UnixClock = std::function<std::int64_t()>;
std::int64_t system_unix_seconds();

// The six-digit value (leading zeros kept) of the counter.
std::string hotp_code(std::span<const std::uint8_t> secret, std::uint64_t counter);
// The value of the 30-second step that holds the Unix time t.
std::string totp_code_at(std::span<const std::uint8_t> secret, std::uint64_t t);

// Exactly six bytes, each an ASCII digit 0-9.
bool is_totp_code_format(std::string_view code);

// True when the code is the value of the step at `now` or of one of the
// `skew` steps on either side of it. False at once, without computing any
// value, for a code of the wrong format, a secret under 16 bytes or a time
// before 1970. Steps before the epoch are skipped.
bool verify_totp_code(std::span<const std::uint8_t> secret, std::string_view code, std::uint8_t skew, std::int64_t now);

// "otpauth://totp/{issuer}:{label}?secret={secret}&issuer={issuer}&algorithm=SHA1&digits=6&period=30",
// issuer and label percent-encoded, the base32 secret as given.
std::string totp_uri(std::string_view issuer, std::string_view label, std::string_view secret_base32);

}  // namespace qs
