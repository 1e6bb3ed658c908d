#pragma once
// OCV3, the current loose encrypted file format (".orvx"):
//   0    prefix (40 bytes, magic "OCV3", version 1)
//   40   header block: the AES-SIV seal of the 256-byte HeaderV3 (272 bytes)
//   312  payload: the chunks of the chunked AEAD payload, 1 MiB each.
// The file key comes from a 64-byte pad slice at a random offset, so an OCV3
// file uses no reserved pad range. The output is named either by the name
// token of the input's name (the header binds the token's digest) or by the
// plain name (the header binds the name and sets flag bit 0).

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
#include "base/secret_bytes.hpp"
#include "formats/display_name.hpp"
#include "formats/file_prefix.hpp"
#include "formats/format_common.hpp"
#include "key_pad/integrity_keys.hpp"
#include "key_pad/key_file.hpp"

namespace qs {

inline constexpr std::size_t kHeaderV3Len = 256;
inline constexpr std::size_t kHeaderV3BlockLen = 272;
inline constexpr std::uint64_t kOcv3PayloadOffset = 312;
static_assert(kFilePrefixLen + kHeaderV3BlockLen == kOcv3PayloadOffset);
inline constexpr std::uint8_t kHeaderV3Version = 1;
inline constexpr std::uint32_t kOcv3ChunkSize = 1u << 20;
inline constexpr std::uint16_t kOcv3SliceLen = 64;
inline constexpr std::uint32_t kOcv3FlagPlainName = 1;
inline constexpr std::size_t kOcv3PayloadAadLen = 98;
inline constexpr std::size_t kOcv3FileKeyInfoLen = 54;
inline constexpr std::size_t kOcv3FileKeyLen = 32;

using PrefixV3 = FilePrefix;

// The plaintext of the header block. Reserved regions are kept as read.
struct HeaderV3 {
  std::uint8_t version = kHeaderV3Version;
  std::array<std::uint8_t, 3> reserved_1{};  // bytes 1..3
  KeyUid key_uid{};
  std::uint64_t file_object_id = 0;
  std::uint64_t header_reserved = 0;
  std::uint32_t flags = 0;
  std::uint32_t chunk_size = kOcv3ChunkSize;
  std::uint64_t plaintext_len = 0;
  std::uint64_t slice_offset = 0;  // pad offset; the slice is at key-file offset 128 + slice_offset
  std::uint16_t slice_len = kOcv3SliceLen;
  std::array<std::uint8_t, 6> reserved_2{};  // bytes 62..67
  std::array<std::uint8_t, 16> nonce_prefix{};
  std::array<std::uint8_t, 32> binding_hash{};
  std::uint16_t name_len = 0;
  std::array<std::uint8_t, kHeaderNameLen> name{};
  std::array<std::uint8_t, 18> reserved_3{};  // bytes 238..255

  HeaderV3() = default;
  HeaderV3(const HeaderV3&) = default;
  HeaderV3& operator=(const HeaderV3&) = default;
  ~HeaderV3();
  bool plain_name() const { return (flags & kOcv3FlagPlainName) != 0; }
};

std::array<std::uint8_t, kHeaderV3Len> serialize_header_v3(const HeaderV3& header);
HeaderV3 parse_header_v3(std::span<const std::uint8_t, kHeaderV3Len> bytes);

struct Ocv3HeaderInfo {
  KeyUid key_uid{};
  std::uint64_t prefix_reserved = 0;
  std::uint64_t file_object_id = 0;
  HeaderV3 header;
  std::uint64_t payload_offset = kOcv3PayloadOffset;
};

// "bad magic for OCV3", "unsupported OCV3 version {}".
std::expected<PrefixV3, std::string> check_ocv3_magic_version(std::span<const std::uint8_t, kFilePrefixLen> bytes);

// "SIV header encrypt (OCV3): {}".
std::expected<std::vector<std::uint8_t>, std::string> seal_header_v3(const HeaderV3& header, const IntegrityKeys& keys,
                                                                     std::span<const std::uint8_t> ad);
// "SIV header decrypt (OCV3): {}", "HeaderV3 wrong size: expected 256 got {}",
// "unsupported HeaderV3 version {}".
std::expected<HeaderV3, std::string> open_header_v3(std::span<const std::uint8_t> block, const IntegrityKeys& keys,
                                                    std::span<const std::uint8_t> ad);

// HKDF-SHA256 (no salt) of the slice under the file-key label and the file's identity.
SecretBytes derive_file_aead_key(std::span<const std::uint8_t> slice, const KeyUid& key_uid,
                                 std::uint64_t prefix_reserved, std::uint64_t file_object_id);
std::array<std::uint8_t, kOcv3PayloadAadLen> payload_aad(const KeyUid& key_uid, std::uint64_t prefix_reserved,
                                                         std::uint64_t file_object_id, const HeaderV3& header);

// The two writers; they return the output path. The key set is the one of
// the key file they are given.
std::expected<std::filesystem::path, std::string> encrypt_ocv3_file(
    const IntegrityKeys& keys, KeyFile& key, const std::filesystem::path& input,
    const std::optional<std::filesystem::path>& out_dir, const KeyUid& key_uid, std::uint64_t prefix_reserved,
    std::uint64_t header_reserved);
std::expected<std::filesystem::path, std::string> encrypt_ocv3_plain_name(
    const IntegrityKeys& keys, KeyFile& key, const std::filesystem::path& input,
    const std::optional<std::filesystem::path>& out_dir, const KeyUid& key_uid, std::uint64_t prefix_reserved,
    std::uint64_t header_reserved);

// Reads and checks the prefix and the header block; reads no payload. The
// token is taken from the file's name when none is given. The path form
// opens the file ("open OCV3: {}").
std::expected<Ocv3HeaderInfo, std::string> open_ocv3_header(const IntegrityKeys& keys,
                                                            const std::filesystem::path& path,
                                                            const std::optional<std::vector<std::uint8_t>>& token);
std::expected<Ocv3HeaderInfo, std::string> open_ocv3_header(const IntegrityKeys& keys, const EncryptedFile& file,
                                                            const std::optional<std::vector<std::uint8_t>>& token);

// Checks the file and writes its plaintext to the output path.
std::expected<Ocv3HeaderInfo, std::string> decrypt_ocv3_file(const IntegrityKeys& keys, KeyFile& key,
                                                             const EncryptedFile& encrypted,
                                                             const std::filesystem::path& output,
                                                             const std::optional<std::vector<std::uint8_t>>& token);

}  // namespace qs
