#pragma once
// Hexadecimal text of bytes.

#include <array>
#include <cstdint>
#include <expected>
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

// 0-9, a-f, A-F.
constexpr bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A key uid from exactly 32 hex digits, one pair a byte, first pair first.
// Fails with the index of the first byte whose pair is not two hex digits
// (the caller checks the length first).
std::expected<KeyUid, std::size_t> decode_key_uid_pairs(std::string_view hex32);

}  // namespace qs
