/*
 * Seals a vault's TOTP secret under a key derived from the pad, and carries the result to and from
 * its file. On the way out a secret is sealed into an AuthBlob, laid out as bytes and put in place
 * through a temporary file; on the way in the bytes are read up to a fixed limit, parsed and then
 * unsealed. Parsing checks only the layout, so a wrong pad or vault id shows up at unsealing.
 * Folder and file name are computed separately and joined by the caller.
 */
#include "vault/second_factor/auth_blob.hpp"

#include <fcntl.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/fail.hpp"
#include "base/fd.hpp"
#include "base/hex.hpp"
#include "base/le_bytes.hpp"
#include "base/paths.hpp"
#include "crypto/hkdf.hpp"
#include "crypto/hmac.hpp"
#include "crypto/labels.hpp"
#include "crypto/random.hpp"
#include "files/temp_file.hpp"
#include "files/write_faults.hpp"
#include "formats/output_file.hpp"
#include "vault/catalogue/vdir_file.hpp"
#include "vault/objects/store_layout.hpp"
#include "vault/objects/vault_texts.hpp"

namespace qs {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::uint8_t, 4> kAuthMagic = {'A', 'V', '2', 0};
constexpr std::size_t kAuthVersionAt = 4;
constexpr std::size_t kAuthFlagsAt = 5;
constexpr std::size_t kAuthCreatedAt = 6;
constexpr std::size_t kAuthUpdatedAt = 14;
constexpr std::size_t kAuthSkewAt = 22;
constexpr std::size_t kAuthSaltAt = 26;
constexpr std::size_t kAuthNonceAt = 58;
constexpr std::size_t kAuthCipherLenAt = 82;
// Ties the offsets to the field sizes: 26 + 32 = 58, 58 + 24 = 82, and the two length bytes end
// the head at 84. Resizing a field without moving those behind it stops the build here.
static_assert(kAuthSaltAt + kAuthSaltLen == kAuthNonceAt && kAuthNonceAt + kXChaChaNonceBytes == kAuthCipherLenAt);
static_assert(kAuthCipherLenAt + 2 == kAuthBlobHeadLen);
static_assert(labels::kTotpAad.size() + 8 == kAuthAadLen);
static_assert(labels::kAuthFileName.size() + 8 == kAuthFileNameMessageLen);
// Both messages come from label_and_vault_id, whose array has one fixed length.
static_assert(kAuthFileNameMessageLen == kAuthAadLen);

constexpr std::string_view kUnsupportedVersion = "unsupported auth blob version";
constexpr std::string_view kAuthBlobTmpTag = "authblob";

// A 16-byte label followed by the vault id: the associated data of the
// sealed secret, and the message of the file name.
std::array<std::uint8_t, kAuthAadLen> label_and_vault_id(std::string_view label, std::uint64_t vault_id) {
  std::array<std::uint8_t, kAuthAadLen> out{};
  const auto bytes = labels::bytes(label);
  std::copy(bytes.begin(), bytes.end(), out.begin());
  // The id starts where the label ends, at byte 16, and fills the array to 24; a longer label
  // would push it past the end, which the assertions on both labels rule out.
  put_u64le(out, bytes.size(), vault_id);
  return out;
}

std::array<std::uint8_t, kAuthAadLen> totp_aad(std::uint64_t vault_id) {
  return label_and_vault_id(labels::kTotpAad, vault_id);
}

// The target is untouched until the final rename, so a failure in an earlier step leaves the old
// blob readable. Before the write, the flush and the rename, an injected fault can take the place
// of the step's own failure and is reported with the same text.
std::expected<void, std::string> write_file(std::span<const std::uint8_t> bytes, const fs::path& path) {
  const fs::path folder = folder_of(path);
  if (auto made = create_folders(folder); !made) return fail(kStepCreateDir, folder, made.error());
  auto tmp_fail = [](const fs::path& tmp, const IoError& e) { return fail(kStepWriteTmp, tmp, e); };
  // Removed on every path that does not rename it.
  auto tmp = TempFile::create_in(folder, kAuthBlobTmpTag);
  // No temporary file exists yet, so the error names the folder.
  if (!tmp) return tmp_fail(folder, tmp.error());
  if (auto f = injected_write_fault(WriteStep::TmpWrite); !f) return tmp_fail(tmp->path(), f.error());
  if (auto w = write_all(tmp->fd(), bytes); !w) return tmp_fail(tmp->path(), w.error());
  if (auto f = injected_write_fault(WriteStep::TmpFlush); !f) return tmp_fail(tmp->path(), f.error());
  // Flushed before the rename, so that a crash cannot leave the target's name on contents that
  // never reached the disk.
  if (auto f = tmp->flush(); !f) return tmp_fail(tmp->path(), f.error());
  auto rename_fail = [&](const IoError& e) {
    return std::unexpected(fmt::format(kRenameTmpTo, path_display(path), e.text));
  };
  if (auto f = injected_write_fault(WriteStep::TmpRename); !f) return rename_fail(f.error());
  if (auto c = tmp->commit(path); !c) return rename_fail(c.error());
  return {};
}

}  // namespace

// The first argument of hkdf_sha256 is the input key material and the second the salt. In the
// second step the master takes the salt's place and the blob's own salt is the input; swapping
// them gives another key, and existing blobs would no longer open.
std::expected<SecretBytes, std::string> derive_auth_keys(std::span<const std::uint8_t> pad_tail,
                                                         std::span<const std::uint8_t> salt) {
  auto master = hkdf_sha256(pad_tail, {}, labels::bytes(labels::kAuthMaster), kAuthKeyLen);
  if (!master) return std::unexpected("hkdf expand master failed");
  auto sealing = hkdf_sha256(salt, master->span(), labels::bytes(labels::kAuthSealing), kAuthKeyLen);
  if (!sealing) return std::unexpected("hkdf expand aead failed");
  return std::move(*sealing);
}

// The length is not limited here: with its 16-byte tag a secret of up to 65519 bytes fits the
// file, and a longer one is refused by serialize_auth_blob.
std::expected<AuthBlob, std::string> seal_totp_secret(std::span<const std::uint8_t> secret,
                                                      std::span<const std::uint8_t> pad_tail, std::uint64_t vault_id,
                                                      bool replicate_all) {
  if (secret.empty()) return std::unexpected("TOTP secret must not be empty");
  AuthBlob blob;
  // A new salt also means a new key, so sealing the same secret again shares neither key nor nonce
  // with the earlier blob.
  os_random(blob.salt);
  os_random(blob.nonce);
  auto key = derive_auth_keys(pad_tail, blob.salt);
  if (!key) return std::unexpected(key.error());
  auto sealed = xchacha20poly1305_seal(key->span(), blob.nonce, totp_aad(vault_id), secret);
  if (!sealed) return std::unexpected("aead encrypt: " + sealed.error().text);
  // Flags and times lie outside the associated data, so they can be set after sealing.
  blob.replicate_all = replicate_all;
  blob.created_unix = blob.updated_unix = unix_now();
  blob.ciphertext = std::move(*sealed);
  return blob;
}

// Another pad, another vault id or a changed salt, nonce or ciphertext all end in the same decrypt
// error; the cause cannot be told apart.
std::expected<SecretBytes, std::string> unseal_totp_secret(const AuthBlob& blob, std::span<const std::uint8_t> pad_tail,
                                                           std::uint64_t vault_id) {
  if (blob.version != kAuthBlobVersion) return std::unexpected(std::string(kUnsupportedVersion));
  auto key = derive_auth_keys(pad_tail, blob.salt);
  if (!key) return std::unexpected(key.error());
  auto secret = xchacha20poly1305_open(key->span(), blob.nonce, totp_aad(vault_id), blob.ciphertext);
  if (!secret) return std::unexpected("aead decrypt failed (wrong key or tampered)");
  return std::move(*secret);
}

// A stored 0 stays 0 and 1 stays 1, while 5 becomes 1: the file can narrow the window but not
// widen it.
std::uint8_t verification_skew(const AuthBlob& blob) { return std::min(blob.skew, kSealedSkew); }

std::expected<std::vector<std::uint8_t>, std::string> serialize_auth_blob(const AuthBlob& blob) {
  if (blob.version != kAuthBlobVersion) return std::unexpected(std::string(kUnsupportedVersion));
  // Keeps the cast to u16 below exact; a length of 65536 would be written as 0.
  if (blob.ciphertext.size() > kAuthCiphertextMax) return std::unexpected(std::string(kCiphertextTooLong));
  // The zero fill also sets the reserved bytes 23 to 25, which nothing below writes. A 20-byte
  // secret has 36 bytes of ciphertext and so a file of 120.
  std::vector<std::uint8_t> out(kAuthBlobHeadLen + blob.ciphertext.size(), 0);
  std::copy(kAuthMagic.begin(), kAuthMagic.end(), out.begin());
  out[kAuthVersionAt] = blob.version;
  out[kAuthFlagsAt] = static_cast<std::uint8_t>((blob.requires_totp ? kAuthFlagRequiresTotp : 0) |
                                                (blob.replicate_all ? kAuthFlagReplicateAll : 0));
  put_u64le(out, kAuthCreatedAt, blob.created_unix);
  put_u64le(out, kAuthUpdatedAt, blob.updated_unix);
  out[kAuthSkewAt] = blob.skew;
  std::copy(blob.salt.begin(), blob.salt.end(), out.begin() + kAuthSaltAt);
  std::copy(blob.nonce.begin(), blob.nonce.end(), out.begin() + kAuthNonceAt);
  put_u16le(out, kAuthCipherLenAt, static_cast<std::uint16_t>(blob.ciphertext.size()));
  std::copy(blob.ciphertext.begin(), blob.ciphertext.end(), out.begin() + kAuthBlobHeadLen);
  return out;
}

// Unknown flag bits and the reserved bytes are not kept, so parsing and serializing again writes
// them as zero.
std::expected<AuthBlob, std::string> parse_auth_blob(std::span<const std::uint8_t> bytes) {
  // Every read at a fixed offset below relies on this check.
  if (bytes.size() < kAuthBlobHeadLen) return std::unexpected("auth blob too short");
  if (!std::equal(kAuthMagic.begin(), kAuthMagic.end(), bytes.begin()))
    return std::unexpected("invalid auth blob magic");
  if (bytes[kAuthVersionAt] != kAuthBlobVersion) return std::unexpected(std::string(kUnsupportedVersion));
  const std::size_t len = get_u16le(bytes, kAuthCipherLenAt);
  // With C = 36 the file needs 120 bytes: 119 are refused, and of 130 the last 10 are ignored. C =
  // 0 passes here, but unsealing fails for want of a tag.
  if (bytes.size() < kAuthBlobHeadLen + len) return std::unexpected("auth blob truncated (ciphertext)");
  AuthBlob blob;
  blob.version = bytes[kAuthVersionAt];
  blob.requires_totp = (bytes[kAuthFlagsAt] & kAuthFlagRequiresTotp) != 0;
  blob.replicate_all = (bytes[kAuthFlagsAt] & kAuthFlagReplicateAll) != 0;
  blob.created_unix = get_u64le(bytes, kAuthCreatedAt);
  blob.updated_unix = get_u64le(bytes, kAuthUpdatedAt);
  blob.skew = bytes[kAuthSkewAt];
  std::copy_n(bytes.begin() + kAuthSaltAt, kAuthSaltLen, blob.salt.begin());
  std::copy_n(bytes.begin() + kAuthNonceAt, kXChaChaNonceBytes, blob.nonce.begin());
  const auto ct = bytes.subspan(kAuthBlobHeadLen, len);
  blob.ciphertext.assign(ct.begin(), ct.end());
  return blob;
}

std::expected<void, std::string> write_auth_blob(const AuthBlob& blob, const fs::path& path) {
  auto bytes = serialize_auth_blob(blob);
  if (!bytes) return std::unexpected(bytes.error());
  return write_file(*bytes, path);
}

IoResult<std::vector<std::uint8_t>> read_auth_blob_bytes(const fs::path& path) {
  auto fd = open_fd(path, O_RDONLY | O_NOCTTY);
  if (!fd) return io_fail(fd.error());
  return read_auth_blob_bytes(fd->get());
}

IoResult<std::vector<std::uint8_t>> read_auth_blob_bytes(int fd) {
  // Nothing beyond the longest ciphertext is ever looked at.
  std::vector<std::uint8_t> bytes(kAuthBlobMaxLen);
  auto n = read_full(fd, bytes);
  if (!n) return io_fail(n.error());
  // A short file is no error at this point; the buffer shrinks to what was read, and
  // parse_auth_blob judges the length.
  bytes.resize(*n);
  return bytes;
}

std::expected<AuthBlob, std::string> read_auth_blob(const fs::path& path) {
  auto bytes = read_auth_blob_bytes(path);
  if (!bytes) return std::unexpected(fmt::format("read '{}': {}", path_display(path), bytes.error().text));
  return parse_auth_blob(*bytes);
}

// Only builds the path; the folder is made when a blob is written.
fs::path vault_sys_dir(std::string_view locator, std::uint64_t vault_id) {
  return sys_folder(vault_folder(fs::path(std::string(locator)), vault_id));
}

// The name depends on the pad and the vault id but not on the blob's salt, so a newly sealed blob
// takes the name of the one before it.
std::string auth_blob_file_name(std::span<const std::uint8_t> pad_tail, std::uint64_t vault_id) {
  const HmacSha256Tag mac = hmac_sha256(pad_tail, label_and_vault_id(labels::kAuthFileName, vault_id));
  return bytes_to_hex(std::span(mac).first(16)) + ".dat";
}

}  // namespace qs
