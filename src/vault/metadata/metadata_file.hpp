#pragma once
// metadata.dat: a sealed copy of a vault's catalogue entry kept in the "sys"
// folder of every storage location, so that the vault's folders can be
// recognised without the key drive's catalogue (a backup drive imports its
// MASTER's vaults from them).
//
//   0   4  magic "VMD1"
//   4   1  version: 1 (payload without key_uid) or 2 (with key_uid)
//   5   3  reserved, zero when written, ignored when read
//   8   8  vault_id (bound by the associated data)
//   16  8  written time, Unix seconds (not authenticated)
//   24 24  nonce
//   48  4  ciphertext length N
//   52  N  XChaCha20-Poly1305 ciphertext of the payload and its 16-byte tag
//
// Bytes after 52 + N are ignored. The key is HKDF-SHA256 (no salt) of the key
// file's last 32 bytes under the metadata key label; the associated data is
// the metadata associated-data label followed by vault_id.
//
// Payload: vault_id u64, key_uid (16 bytes, version 2 only), directory_version
// u32, name, requires_pin u8, requires_totp u8, 2 reserved bytes, location
// count u16, then per location target_id u16, kind u8, priority u8, active u8,
// 1 reserved byte, locator, display_name. A string is a u16 byte length and
// UTF-8, cut at a character boundary within 65,535 bytes when written.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_cursor.hpp"
#include "base/hex.hpp"
#include "base/record_fields.hpp"
#include "base/secret_bytes.hpp"
#include "crypto/labels.hpp"
#include "crypto/xchacha20poly1305.hpp"

namespace qs {

inline constexpr std::string_view kMetadataFileName = "metadata.dat";
// The fixed temporary name beside metadata.dat.
inline constexpr std::string_view kMetadataTmpName = "metadata.tmp";

inline constexpr std::array<std::uint8_t, 4> kMetadataMagic = {'V', 'M', 'D', '1'};
inline constexpr std::uint8_t kMetadataVersion1 = 1;
inline constexpr std::uint8_t kMetadataVersion2 = 2;

inline constexpr std::size_t kMetadataVersionOffset = 4;
inline constexpr std::size_t kMetadataReservedOffset = 5;
inline constexpr std::size_t kMetadataVaultIdOffset = 8;
inline constexpr std::size_t kMetadataWrittenOffset = 16;
inline constexpr std::size_t kMetadataNonceOffset = 24;
inline constexpr std::size_t kMetadataCipherLenOffset = 48;
inline constexpr std::size_t kMetadataHeaderLen = 52;
static_assert(kMetadataReservedOffset + 3 == kMetadataVaultIdOffset);
static_assert(kMetadataNonceOffset + kXChaChaNonceBytes == kMetadataCipherLenOffset);
static_assert(kMetadataCipherLenOffset + 4 == kMetadataHeaderLen);

inline constexpr std::size_t kMetadataAadLen = 29;
static_assert(labels::kMetadataAad.size() + 8 == kMetadataAadLen);
inline constexpr std::size_t kMetadataKeyLen = 32;
inline constexpr std::size_t kMetadataMaxLocations = 65535;
// The fixed bytes of one location before its two strings.
inline constexpr std::size_t kMetadataLocationFixed = 6;
static_assert(2 + 1 + 1 + 1 + 1 == kMetadataLocationFixed);

struct MetadataLocation {
  std::uint16_t target_id = 0;
  std::uint8_t kind = 0;  // the location kind code, not checked here
  std::uint8_t priority = 0;
  bool active = false;
  std::string locator;
  std::string display_name;

  friend bool operator==(const MetadataLocation&, const MetadataLocation&) = default;
};

constexpr auto record_description(RecordTag<MetadataLocation>) {
  return describe_record<MetadataLocation>(
      "MetadataLocation", field("target_id", &MetadataLocation::target_id), field("kind", &MetadataLocation::kind),
      field("priority", &MetadataLocation::priority), field("active", &MetadataLocation::active),
      field("locator", &MetadataLocation::locator), field("display_name", &MetadataLocation::display_name));
}

struct VaultMetadata {
  std::uint64_t vault_id = 0;
  std::optional<KeyUid> key_uid;  // absent in version 1 files
  std::uint32_t directory_version = 0;
  std::string name;
  bool requires_pin = false;
  bool requires_totp = false;
  std::vector<MetadataLocation> locations;

  friend bool operator==(const VaultMetadata&, const VaultMetadata&) = default;
};

struct MetadataFile {
  VaultMetadata metadata;
  std::uint64_t written_unix = 0;  // from the header
};

// {locator}/orvune/vault-{16 hex}/sys/metadata.dat
std::filesystem::path metadata_path(const std::filesystem::path& locator, std::uint64_t vault_id);

// The metadata label followed by vault_id.
std::array<std::uint8_t, kMetadataAadLen> metadata_aad(std::uint64_t vault_id);
// "hkdf expand metadata aead key failed".
std::expected<SecretBytes, std::string> derive_metadata_key(std::span<const std::uint8_t> pad_tail);

// Refused: "vault name must not be empty" (blank after trimming; the name is
// stored untrimmed), "too many locations for metadata payload".
std::expected<std::vector<std::uint8_t>, std::string> encode_metadata_payload(const VaultMetadata& metadata);
// "unsupported metadata payload version {}", "buffer underflow", "utf8: {}".
std::expected<VaultMetadata, std::string> decode_metadata_payload(std::uint8_t version,
                                                                  std::span<const std::uint8_t> payload);
// One string of a payload: "buffer underflow", "utf8: {}".
std::expected<std::string, std::string> read_meta_string(ByteCursor& cur);

// Writes the file under the locator and returns its path. The bytes go to
// sys/metadata.tmp first, created exclusively without following links (a
// leftover of that name, or a link under it, is removed first), flushed and
// renamed over metadata.dat; a failed write removes the temporary file.
// Texts: the payload's, "metadata aead encrypt: {}", "ciphertext too long",
// "invalid path (contains NUL)", "create dir '{}': {}", "write tmp '{}': {}",
// "rename tmp -> '{}': {}".
std::expected<std::filesystem::path, std::string> write_metadata_dat(std::string_view locator,
                                                                     std::span<const std::uint8_t> pad_tail,
                                                                     const VaultMetadata& metadata);

// Checks in order: "read metadata '{}': {}", "metadata.dat too short",
// "invalid metadata.dat magic", "unsupported metadata.dat version {}",
// "metadata.dat truncated (ciphertext)", "metadata aead decrypt failed (wrong
// key or tampered)", the payload's texts, "metadata payload vault_id
// mismatch", "metadata payload missing key_uid (V2+)".
std::expected<MetadataFile, std::string> read_metadata_dat(const std::filesystem::path& path,
                                                           std::span<const std::uint8_t> pad_tail);

}  // namespace qs
