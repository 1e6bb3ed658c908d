#pragma once
// The texts of the local pad's configuration that name bytes of its headers:
// the 8-character key and drive names, and the key uid in hex.

#include <expected>
#include <string>
#include <string_view>

#include "base/hex.hpp"
#include "key_pad/key_header.hpp"

namespace qs {

// The name the local pad's files and headers carry unless configured otherwise.
inline constexpr std::string_view kDemoName = "DEMO0001";

// White space trimmed, ASCII letters upper-cased, then exactly 8 of [A-Z0-9].
// Else "expected 8 chars [A-Z0-9], got '<text as given>'".
std::expected<Name8, std::string> parse_key_name8(std::string_view text);

// White space trimmed, a leading "0x" then a leading "0X" removed, then 32 hex
// digits of either case. Else "invalid key_uid_hex length (expected 32 hex
// chars): '<rest>'" or "invalid key_uid_hex byte '<pair>': invalid digit found
// in string" for the first pair that is not two hex digits.
std::expected<KeyUid, std::string> parse_key_uid_hex(std::string_view text);

}  // namespace qs
