#pragma once
// OCV2, the default loose encrypted format (".orvx"):
//   0        prefix (40 bytes, magic "OCV2", version 1)
//   40       header block: the AES-SIV seal of the 192-byte HeaderV2 (208 bytes)
//   248      payload: the plaintext XOR the reserved pad range (S bytes)
//   248 + S  tag: HMAC-SHA256 under the file MAC key of prefix, header
//            block, payload and then the name token's bytes, which the file
//            does not store (a reader takes them from the file's name).
// A file is S + 280 bytes long. Readers verify the tag over the whole file
// before they open the header or decrypt anything.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "formats/display_name.hpp"
#include "formats/file_prefix.hpp"
#include "formats/format_common.hpp"
#include "key_pad/integrity_keys.hpp"
#include "key_pad/key_file.hpp"

namespace qs {

inline constexpr std::size_t kHeaderV2Len = 192;
inline constexpr std::size_t kHeaderV2BlockLen = 208;
inline constexpr std::uint64_t kOcv2PayloadOffset = 248;
inline constexpr std::size_t kOcv2TagLen = 32;
inline constexpr std::uint64_t kOcv2Overhead = 280;
static_assert(kFilePrefixLen + kHeaderV2BlockLen == kOcv2PayloadOffset);
static_assert(kOcv2PayloadOffset + kOcv2TagLen == kOcv2Overhead);
inline constexpr std::uint8_t kHeaderV2Version = 2;
inline constexpr std::uint32_t kOcv2FlagAlways = 1;
inline constexpr std::uint32_t kOcv2FlagHasName = 4;
// The tag pass reads the payload in pieces of at most this many bytes.
inline constexpr std::size_t kOcv2MacPieceLen = 1024 * 1024;

using PrefixV2 = FilePrefix;

struct HeaderV2 {
  std::uint8_t header_version = kHeaderV2Version;
  std::array<std::uint8_t, 3> reserved_1{};  // bytes 1..3
  KeyUid key_uid{};
  std::uint64_t file_object_id = 0;
  std::uint64_t pad_offset = 0;  // absolute key-file offset of the first pad byte
  std::uint64_t plaintext_len = 0;
  std::uint32_t flags = kOcv2FlagAlways;
  std::uint16_t name_len = 0;
  std::array<std::uint8_t, kHeaderNameLen> name{};
  std::uint64_t header_reserved = 0;
  std::array<std::uint8_t, 14> reserved_2{};  // bytes 178..191
};

std::array<std::uint8_t, kHeaderV2Len> serialize_header_v2(const HeaderV2& header);
HeaderV2 parse_header_v2(std::span<const std::uint8_t, kHeaderV2Len> bytes);

// "PrefixV2 wrong size: expected 40 got {}", "bad magic for V2",
// "unsupported V2 version {}".
std::expected<PrefixV2, std::string> parse_prefix_v2(std::span<const std::uint8_t> bytes);

// "SIV header encrypt: {}".
std::expected<std::vector<std::uint8_t>, std::string> seal_header_v2(const HeaderV2& header, const IntegrityKeys& keys,
                                                                     std::span<const std::uint8_t> ad);
// "SIV header decrypt: {}", "HeaderV2 wrong size: expected 192 got {}",
// "unsupported header_version {}" (1 and 2 are read).
std::expected<HeaderV2, std::string> open_header_v2(std::span<const std::uint8_t> block, const IntegrityKeys& keys,
                                                    std::span<const std::uint8_t> ad);

// Encrypts exactly data_length bytes (the reserved range, starting at the
// absolute key-file offset pad_offset) and fails when the input is not
// exactly that long. Returns the output path "<folder>/<token text>.orvx".
std::expected<std::filesystem::path, std::string> encrypt_ocv2_file(
    const IntegrityKeys& keys, KeyFile& key, const std::filesystem::path& input,
    const std::optional<std::filesystem::path>& out_dir, const KeyUid& key_uid, std::uint64_t pad_offset,
    std::uint64_t data_length, std::uint64_t prefix_reserved, std::uint64_t header_reserved);

// Verifies the tag, opens the header and writes the plaintext to the output.
std::expected<HeaderV2, std::string> decrypt_ocv2_file(const IntegrityKeys& keys, KeyFile& key,
                                                       const EncryptedFile& encrypted,
                                                       const std::filesystem::path& output,
                                                       const std::optional<std::vector<std::uint8_t>>& token);

// Verifies the tag and opens the header; reads no pad and writes nothing.
// Opens the file itself ("open encrypted: {}").
std::expected<HeaderV2, std::string> decrypt_ocv2_into(const IntegrityKeys& keys,
                                                       const std::filesystem::path& encrypted,
                                                       const std::optional<std::vector<std::uint8_t>>& token);

}  // namespace qs
