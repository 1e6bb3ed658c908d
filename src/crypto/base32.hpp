#pragma once
// Base32 of RFC 4648 section 6: the alphabet A-Z, 2-7, upper case, without
// pad characters (the form authenticator apps take TOTP secrets in).
//
// Decoding is strict, the mirror of encoding: only upper-case characters of
// the alphabet (no "=", no white space), no length of the form 8k+1, 8k+3 or
// 8k+6, and the unused low bits of the last character must be zero, so every
// byte string has exactly one text.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qs {

std::string base32_encode(std::span<const std::uint8_t> bytes);

std::optional<std::vector<std::uint8_t>> base32_decode(std::string_view text);

}  // namespace qs
