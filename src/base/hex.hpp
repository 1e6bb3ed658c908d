#pragma once
// Hexadecimal text of bytes.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qs {

using KeyUid = std::array<std::uint8_t, 16>;
// The 8-byte key and drive names of the key-file and log headers.
using Name8 = std::array<std::uint8_t, 8>;

// Two lower-case digits a byte, in order; no bytes give the empty text.
std::string bytes_to_hex(std::span<const std::uint8_t> bytes);
std::string bytes_to_hex_upper(std::span<const std::uint8_t> bytes);
inline std::string hex_lower(std::span<const std::uint8_t> bytes) { return bytes_to_hex(bytes); }
// The 32 lower-case digits of a 16-byte value (key uids).
inline std::string hex16(const KeyUid& b) { return bytes_to_hex(b); }
inline std::string key_uid_to_hex(const KeyUid& uid) { return bytes_to_hex(uid); }
inline std::string key_uid_to_hex_upper(const KeyUid& uid) { return bytes_to_hex_upper(uid); }

// Strict decoding: an even number of hex digits of either case, nothing else.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);

}  // namespace qs
