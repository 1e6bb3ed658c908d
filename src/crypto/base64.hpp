#pragma once
// URL-safe base64 without pad characters (RFC 4648 section 5: A-Z, a-z, 0-9,
// "-", "_").
//
// Decoding is strict: only characters of that alphabet (no "=", no white
// space), no length of the form 4k+1, and the unused low bits of the last
// character must be zero, so every byte string has exactly one text.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.hpp"

namespace qs {

std::string base64url_encode(std::span<const std::uint8_t> bytes);

std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text);

// The same decoding with an InvalidData error that describes the fault,
// e.g. "invalid base64 character '=' at offset 4", for callers that report it.
IoResult<std::vector<std::uint8_t>> base64url_decode_checked(std::string_view text);

}  // namespace qs
