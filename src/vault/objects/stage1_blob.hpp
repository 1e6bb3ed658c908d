#pragma once
// The content of a vault file: blobs sealed with XChaCha20-Poly1305 under
// the file's payload key, which is derived from a 64-byte slice of the key
// pad (the file seed) chosen when the file is first written.
//
// Blob file: a 64-byte clear head ("OBLO", version 1, three reserved bytes,
// vault_id, file_id, blob_id, payload_len, the 24-byte nonce), then the
// ciphertext and its 16-byte tag. The associated data (53 bytes) is magic |
// version | vault_id | file_id | blob_id | payload_len | key_uid. All blobs of
// one file share its key, so every blob takes a fresh random nonce.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "base/secret_bytes.hpp"
#include "crypto/xchacha20poly1305.hpp"
#include "key_pad/key_file.hpp"

namespace qs {

inline constexpr std::size_t kBlobHeadLen = 64;
inline constexpr std::size_t kBlobAadLen = 53;
static_assert(4 + 1 + 8 + 8 + 8 + 8 + 16 == kBlobAadLen);
static_assert(4 + 1 + 3 + 8 + 8 + 8 + 8 + kXChaChaNonceBytes == kBlobHeadLen);
inline constexpr std::uint8_t kBlobVersion = 1;
inline constexpr std::size_t kFilePayloadKeyLen = 32;
inline constexpr std::size_t kFileSeedLen = 64;
inline constexpr std::size_t kFilePayloadInfoLen = 54;

struct BlobHead {
  std::uint64_t vault_id = 0;
  std::uint64_t file_id = 0;
  std::uint64_t blob_id = 0;
  std::uint64_t payload_len = 0;
  XChaChaNonce nonce{};

  friend bool operator==(const BlobHead&, const BlobHead&) = default;
};

struct ParsedBlob {
  BlobHead head;
  std::span<const std::uint8_t> sealed;  // everything after the head: ciphertext and tag
};

struct OpenedBlob {
  BlobHead head;
  SecretBytes plaintext;
};

// 24 bytes from the OS source: the nonce of one new blob.
XChaChaNonce random_blob_nonce();

// The clear head of a blob file.
std::array<std::uint8_t, kBlobHeadLen> blob_head_bytes(const BlobHead& head);
std::array<std::uint8_t, kBlobAadLen> blob_aad(const BlobHead& head, const KeyUid& key_uid);

// "payload_len mismatch", "blob encrypt failed".
std::expected<std::vector<std::uint8_t>, std::string> encrypt_blob(std::span<const std::uint8_t> payload_key,
                                                                   const KeyUid& key_uid, const BlobHead& head,
                                                                   std::span<const std::uint8_t> plaintext);
// "BlobObject too short", "BlobObject magic mismatch", "unsupported
// BlobObject version {}". The ciphertext's length is not checked here.
std::expected<ParsedBlob, std::string> parse_blob_object(std::span<const std::uint8_t> bytes);
// The parse texts, "blob decrypt failed (wrong key/nonce/aad or tampered)",
// "blob plaintext length mismatch".
std::expected<OpenedBlob, std::string> decrypt_blob(std::span<const std::uint8_t> payload_key, const KeyUid& key_uid,
                                                    std::span<const std::uint8_t> bytes);

// HKDF-SHA256 (no salt) of the 64 seed bytes with the info file-payload
// label | vault_id | file_id | key_uid. "file seed must be 64 bytes".
std::expected<SecretBytes, std::string> derive_file_payload_key(std::span<const std::uint8_t> seed,
                                                                const KeyUid& key_uid, std::uint64_t vault_id,
                                                                std::uint64_t file_id);

// A uniform draw from 128 to logical_len - 96, both included: the slice lies
// after the key header and clear of the key's last 32 bytes. "key file too
// small", "key file too small for 64-byte slice", "key file too small after
// header+tail exclusion".
std::expected<std::uint64_t, std::string> choose_file_seed_offset(std::uint64_t logical_len);

// The 64 seed bytes at the logical offset, through the pad reader (plain or
// encrypted pad). The bounds use the key's logical length, never its size on
// disk. "file_seed_start_abs overlaps key header", "file_seed_start_abs
// overflow", "open key: {}", "key file too small", "file_seed_start_abs
// overlaps reserved tail", "seek key: {}", "read slice64: {}".
std::expected<SecretBytes, std::string> read_file_seed_slice(KeyFile& key, std::uint64_t file_seed_start_abs);

}  // namespace qs
