#pragma once
// The auth blob of a vault's second factor: the TOTP secret sealed with
// XChaCha20-Poly1305 under a key that only the owning pad can derive, kept in
// the "sys" folder of every active location under a name that only that pad
// can compute. A MASTER drive and its backups share the pad, so they derive
// the same keys and the same name.
//
// File (little-endian), 84 + C bytes; bytes after them are ignored:
//   0  magic "AV2\0"      4  version 2       5  flags (bit 0 requires_totp,
//   6  created_unix u64  14  updated_unix         bit 1 replicate_all)
//  22  skew              23  3 reserved bytes
//  26  salt (32)         58  nonce (24)      82  ciphertext length C (u16)
//  84  ciphertext and its 16-byte tag
//
// Keys (HKDF-SHA256): master = HKDF(no salt, pad tail, auth master label);
// sealing = HKDF(salt = master, the blob's salt, auth sealing label). The
// associated data is the TOTP label and the vault id (u64), so a blob moved
// to another vault does not open. The file name is the first 16 bytes of
// HMAC-SHA256(pad tail, auth file-name label | vault id) in hex, ".dat".

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.hpp"
#include "base/secret_bytes.hpp"
#include "crypto/xchacha20poly1305.hpp"

namespace qs {

inline constexpr std::size_t kAuthBlobHeadLen = 84;
inline constexpr std::size_t kAuthSaltLen = 32;
inline constexpr std::size_t kAuthKeyLen = 32;
inline constexpr std::size_t kAuthAadLen = 24;
inline constexpr std::size_t kAuthFileNameMessageLen = 24;
inline constexpr std::uint8_t kAuthBlobVersion = 2;
// Every blob this system seals accepts one step on either side.
inline constexpr std::uint8_t kSealedSkew = 1;
inline constexpr std::size_t kAuthCiphertextMax = 65535;
// The most of a file that is ever read: the head and the longest ciphertext.
inline constexpr std::size_t kAuthBlobMaxLen = kAuthBlobHeadLen + kAuthCiphertextMax;
inline constexpr std::uint8_t kAuthFlagRequiresTotp = 0x01;
inline constexpr std::uint8_t kAuthFlagReplicateAll = 0x02;
static_assert(4 + 1 + 1 + 8 + 8 + 1 + 3 + kAuthSaltLen + kXChaChaNonceBytes + 2 == kAuthBlobHeadLen);

struct AuthBlob {
  std::uint8_t version = kAuthBlobVersion;
  bool requires_totp = true;
  bool replicate_all = true;
  std::uint64_t created_unix = 0;
  std::uint64_t updated_unix = 0;
  std::uint8_t skew = kSealedSkew;
  std::array<std::uint8_t, kAuthSaltLen> salt{};
  XChaChaNonce nonce{};
  std::vector<std::uint8_t> ciphertext;

  friend bool operator==(const AuthBlob&, const AuthBlob&) = default;
};

// A fresh salt and nonce from the OS source; version 2, requires_totp, skew
// 1, both times now. "TOTP secret must not be empty", "aead encrypt: {}".
std::expected<AuthBlob, std::string> seal_totp_secret(std::span<const std::uint8_t> secret,
                                                      std::span<const std::uint8_t> pad_tail, std::uint64_t vault_id,
                                                      bool replicate_all);
// "unsupported auth blob version", "aead decrypt failed (wrong key or tampered)".
std::expected<SecretBytes, std::string> unseal_totp_secret(const AuthBlob& blob, std::span<const std::uint8_t> pad_tail,
                                                           std::uint64_t vault_id);
// The sealing key of the blob whose salt is given.
std::expected<SecretBytes, std::string> derive_auth_keys(std::span<const std::uint8_t> pad_tail,
                                                         std::span<const std::uint8_t> salt);

// The steps a code may lie from now. The skew byte is stored in the clear
// and not authenticated, so no more than one step is ever accepted, whatever
// the file says.
std::uint8_t verification_skew(const AuthBlob& blob);

// The file's bytes. "unsupported auth blob version", "ciphertext too long".
std::expected<std::vector<std::uint8_t>, std::string> serialize_auth_blob(const AuthBlob& blob);
// "auth blob too short" (83 bytes or fewer), "invalid auth blob magic",
// "unsupported auth blob version", "auth blob truncated (ciphertext)".
std::expected<AuthBlob, std::string> parse_auth_blob(std::span<const std::uint8_t> bytes);

// Replaces the file: the folder and its parents are made ("create dir '{}':
// {}"), the bytes go to a new temporary file in that folder (created
// exclusively, not following links, mode 0600; "write tmp '{}': {}"), which
// is flushed and renamed over the target ("rename tmp -> '{}': {}"). On
// failure the temporary file is removed and the target is as it was.
std::expected<void, std::string> write_auth_blob(const AuthBlob& blob, const std::filesystem::path& path);
// The file's bytes, no more than the longest blob; the system's error.
IoResult<std::vector<std::uint8_t>> read_auth_blob_bytes(const std::filesystem::path& path);
IoResult<std::vector<std::uint8_t>> read_auth_blob_bytes(int fd);
// "read '{}': {}" and the texts of parse_auth_blob.
std::expected<AuthBlob, std::string> read_auth_blob(const std::filesystem::path& path);

// {locator}/orvune/vault-{16 hex}/sys
std::filesystem::path vault_sys_dir(std::string_view locator, std::uint64_t vault_id);
// 32 lower-case hex digits and ".dat".
std::string auth_blob_file_name(std::span<const std::uint8_t> pad_tail, std::uint64_t vault_id);

}  // namespace qs
