#pragma once
// File-name tokens: a file name sealed under the name key, written as
// URL-safe base64 without padding into the encrypted file's name.
//
// Full form: the AES-SIV seal of the name's UTF-8 bytes under the name key
// and the name associated data (name length + 16 bytes). When its text would
// be longer than 240 characters (a name above 164 bytes), the compact form
// stands instead: 0x01, then HMAC-SHA256 under the file MAC key of the
// compact-token label followed by the full form (33 bytes, 44 characters).
// A compact token cannot be opened; only its digest can be compared.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/hex.hpp"
#include "crypto/sha256.hpp"
#include "key_pad/integrity_keys.hpp"

namespace qs {

inline constexpr std::size_t kMaxFullTokenText = 240;
inline constexpr std::size_t kCompactTokenLen = 33;
inline constexpr std::uint8_t kCompactTokenMarker = 0x01;

struct NameToken {
  std::vector<std::uint8_t> bytes;
  std::string text;
};

// Seals the name unchanged; "SIV name encrypt: <cause>" on a cipher failure.
std::expected<NameToken, std::string> make_name_token(const IntegrityKeys& keys, const KeyUid& key_uid,
                                                      std::uint64_t prefix_reserved, std::string_view file_name);

struct TokenNameError {
  enum class Kind : std::uint8_t { NotUtf8, Decode };
  Kind kind;
  // "encrypted file name not utf8", or the base64 decoder's description,
  // which callers put behind their own prefix.
  std::string text;
};

// The token bytes that an encrypted file's name carries: the file stem (the
// last component without its last extension), cut at its first "=", decoded.
std::expected<std::vector<std::uint8_t>, TokenNameError> token_from_file_name(const std::filesystem::path& path);

// The token bytes a reader binds against: the caller's when given, else those
// of the file's name; a decode failure reads "<decode_prefix>: <cause>".
std::expected<std::vector<std::uint8_t>, std::string> binding_token(
    const std::optional<std::vector<std::uint8_t>>& given, const std::filesystem::path& path,
    std::string_view decode_prefix);

// Opens a full-form token: "SIV name decrypt: <cause>" (wrong key or
// associated data, a compact or damaged token), "name utf8: <cause>".
std::expected<std::string, std::string> decrypt_name_token(std::span<const std::uint8_t> token,
                                                           const IntegrityKeys& keys,
                                                           std::span<const std::uint8_t> name_ad);

// SHA-256 of token bytes (or of a plain name), as headers bind it.
Sha256Digest name_token_digest(std::span<const std::uint8_t> bytes);

// Where UTF-8 text first goes wrong, e.g. "invalid utf-8 sequence at byte 3";
// empty for valid text.
std::string utf8_fault(std::string_view text);

}  // namespace qs
