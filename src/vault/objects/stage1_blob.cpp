/*
 * Seals the content of vault files into blobs, opens it again, and derives the key that both
 * directions need. For a new file the steps chain as choose_file_seed_offset,
 * read_file_seed_slice, derive_file_payload_key and encrypt_blob; a later read starts from the
 * stored offset and ends in decrypt_blob. A BlobHead steers sealing and opening alike: its ids and
 * length stand in clear at the front of the blob and also go into the associated data, so a blob
 * whose ids or length were changed does not open. The functions share no state, and failures come
 * back as texts.
 */
#include "vault/objects/stage1_blob.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/le_bytes.hpp"
#include "crypto/hkdf.hpp"
#include "crypto/labels.hpp"
#include "crypto/random.hpp"
#include "key_pad/key_header.hpp"
#include "key_pad/pad_reader.hpp"
#include "vault/objects/vault_texts.hpp"

namespace qs {

namespace {

constexpr std::array<std::uint8_t, 4> kBlobMagic = {'O', 'B', 'L', 'O'};
constexpr std::size_t kBlobVersionAt = 4;
constexpr std::size_t kBlobVaultAt = 8;
constexpr std::size_t kBlobFileAt = 16;
constexpr std::size_t kBlobObjectIdAt = 24;
constexpr std::size_t kBlobPayloadLenAt = 32;
constexpr std::size_t kBlobNonceAt = 40;
static_assert(kBlobNonceAt + kXChaChaNonceBytes == kBlobHeadLen);

// The seed keeps clear of the header and of the key's last 32 bytes.
constexpr std::uint64_t kSeedTailClearance = kPadTailLen;
// Measured back from the end of the key: a seed starting at logical_len - 96 ends at logical_len -
// 32, just where the tail begins.
constexpr std::uint64_t kSeedEndClearance = kFileSeedLen + kSeedTailClearance;  // 96
// With a key of exactly 224 bytes the only possible start is 128, since 224 - 96 = 128.
constexpr std::uint64_t kSmallestSeedKey = kKeyHeaderLen + kSeedEndClearance;   // 224
static_assert(kSeedEndClearance == 96 && kSmallestSeedKey == 224);
// The 22 is the room for the label; derive_file_payload_key writes at 22, 30 and 38 on the
// strength of it, so a label of another length means moving those offsets too.
static_assert(kFilePayloadInfoLen == 22 + 8 + 8 + 16);

}  // namespace

// Bytes 5 to 7 are reserved and stay zero from the initialiser; parse_blob_object passes over
// them.
std::array<std::uint8_t, kBlobHeadLen> blob_head_bytes(const BlobHead& head) {
  std::array<std::uint8_t, kBlobHeadLen> out{};
  std::copy(kBlobMagic.begin(), kBlobMagic.end(), out.begin());
  out[kBlobVersionAt] = kBlobVersion;
  put_u64le(out, kBlobVaultAt, head.vault_id);
  put_u64le(out, kBlobFileAt, head.file_id);
  put_u64le(out, kBlobObjectIdAt, head.blob_id);
  put_u64le(out, kBlobPayloadLenAt, head.payload_len);
  std::copy(head.nonce.begin(), head.nonce.end(), out.begin() + kBlobNonceAt);
  return out;
}

// Two blobs sealed with the same nonce under one payload key would expose the XOR of their
// plaintexts, so call this again for each blob, also when the same content is sealed a second
// time.
XChaChaNonce random_blob_nonce() {
  XChaChaNonce nonce{};
  os_random(nonce);
  return nonce;
}

// Packed without the head's reserved bytes, so the offsets differ from those in blob_head_bytes:
// vault_id sits at 5 here and at 8 there. The key uid fills 37 to 52 and is not in the head, so
// whoever opens the blob must supply it. The nonce is left out because the cipher takes it
// separately.
std::array<std::uint8_t, kBlobAadLen> blob_aad(const BlobHead& head, const KeyUid& key_uid) {
  std::array<std::uint8_t, kBlobAadLen> ad{};
  std::copy(kBlobMagic.begin(), kBlobMagic.end(), ad.begin());
  ad[4] = kBlobVersion;
  put_u64le(ad, 5, head.vault_id);
  put_u64le(ad, 13, head.file_id);
  put_u64le(ad, 21, head.blob_id);
  put_u64le(ad, 29, head.payload_len);
  std::copy(key_uid.begin(), key_uid.end(), ad.begin() + 37);
  return ad;
}

std::expected<std::vector<std::uint8_t>, std::string> encrypt_blob(std::span<const std::uint8_t> payload_key,
                                                                   const KeyUid& key_uid, const BlobHead& head,
                                                                   std::span<const std::uint8_t> plaintext) {
  // decrypt_blob compares the same two lengths, so a blob sealed with a wrong payload_len could
  // never be opened again.
  if (plaintext.size() != head.payload_len) return std::unexpected("payload_len mismatch");
  const auto head_bytes = blob_head_bytes(head);
  // Sized once for head, ciphertext and tag, so the cipher writes straight into its place: 100
  // bytes of plaintext give 64 + 100 + 16 = 180.
  std::vector<std::uint8_t> out(kBlobHeadLen + plaintext.size() + kXChaChaTagBytes);
  std::copy(head_bytes.begin(), head_bytes.end(), out.begin());
  // The cipher holds its own copy of the key and wipes it when it goes.
  auto aead = XChaCha20Poly1305::create(payload_key);
  if (!aead) return std::unexpected(std::string(kBlobSealFailed));
  if (!aead->seal(head.nonce, blob_aad(head, key_uid), plaintext, std::span(out).subspan(kBlobHeadLen)))
    return std::unexpected(std::string(kBlobSealFailed));
  return out;
}

std::expected<ParsedBlob, std::string> parse_blob_object(std::span<const std::uint8_t> bytes) {
  // Must come before the reads at fixed offsets below, which reach up to byte 63. Exactly 64 bytes
  // pass and leave `sealed` empty.
  if (bytes.size() < kBlobHeadLen) return std::unexpected("BlobObject too short");
  if (!std::equal(kBlobMagic.begin(), kBlobMagic.end(), bytes.begin()))
    return std::unexpected("BlobObject magic mismatch");
  if (bytes[kBlobVersionAt] != kBlobVersion)
    return std::unexpected(fmt::format("unsupported BlobObject version {}", bytes[kBlobVersionAt]));
  ParsedBlob out;
  out.head.vault_id = get_u64le(bytes, kBlobVaultAt);
  out.head.file_id = get_u64le(bytes, kBlobFileAt);
  out.head.blob_id = get_u64le(bytes, kBlobObjectIdAt);
  out.head.payload_len = get_u64le(bytes, kBlobPayloadLenAt);
  std::copy_n(bytes.begin() + kBlobNonceAt, kXChaChaNonceBytes, out.head.nonce.begin());
  // A view into the caller's buffer, not a copy: `bytes` has to outlive the ParsedBlob.
  out.sealed = bytes.subspan(kBlobHeadLen);
  return out;
}

std::expected<OpenedBlob, std::string> decrypt_blob(std::span<const std::uint8_t> payload_key, const KeyUid& key_uid,
                                                    std::span<const std::uint8_t> bytes) {
  auto parsed = parse_blob_object(bytes);
  if (!parsed) return std::unexpected(parsed.error());
  // The associated data is rebuilt from the head just parsed. Until this call succeeds, the head's
  // fields are only what the file claims.
  auto plain = xchacha20poly1305_open(payload_key, parsed->head.nonce, blob_aad(parsed->head, key_uid), parsed->sealed);
  if (!plain) return std::unexpected(std::string(kBlobOpenFailed));
  // The tag shows that payload_len is the value that was sealed, not that it matches the text,
  // hence the separate comparison.
  if (plain->size() != parsed->head.payload_len) return std::unexpected(std::string(kBlobLengthMismatch));
  return OpenedBlob{parsed->head, std::move(*plain)};
}

std::expected<SecretBytes, std::string> derive_file_payload_key(std::span<const std::uint8_t> seed,
                                                                const KeyUid& key_uid, std::uint64_t vault_id,
                                                                std::uint64_t file_id) {
  if (seed.size() != kFileSeedLen) return std::unexpected("file seed must be 64 bytes");
  std::array<std::uint8_t, kFilePayloadInfoLen> info{};
  const auto label = labels::bytes(labels::kFilePayload);
  // The label takes bytes 0 to 21. With vault_id, file_id and key_uid after it, two files that
  // happen to draw the same seed slice still get different keys.
  std::copy(label.begin(), label.end(), info.begin());
  put_u64le(info, 22, vault_id);
  put_u64le(info, 30, file_id);
  std::copy(key_uid.begin(), key_uid.end(), info.begin() + 38);
  auto key = hkdf_sha256(seed, {}, info, kFilePayloadKeyLen);
  if (!key) return std::unexpected(std::string(kHkdfExpandFailed));
  return std::move(*key);
}

// The tests run from the smallest bound to the largest, so 31, 95 and 223 bytes each get a
// different text. After them the subtraction cannot wrap. A key of 1000 bytes allows starts from
// 128 to 904, and a seed at 904 ends at 968 = 1000 - 32.
std::expected<std::uint64_t, std::string> choose_file_seed_offset(std::uint64_t logical_len) {
  if (logical_len < kSeedTailClearance) return std::unexpected(std::string(kKeyFileTooSmall));
  if (logical_len < kSeedEndClearance) return std::unexpected("key file too small for 64-byte slice");
  if (logical_len < kSmallestSeedKey) return std::unexpected("key file too small after header+tail exclusion");
  return random_in_range(kKeyHeaderLen, logical_len - kSeedEndClearance);
}

// Checks the offset anew against the key at hand, because it may come from a stored FileNode, and
// decrypt_file_node returns that field without testing it.
std::expected<SecretBytes, std::string> read_file_seed_slice(KeyFile& key, std::uint64_t file_seed_start_abs) {
  if (file_seed_start_abs < kKeyHeaderLen) return std::unexpected(std::string(kSeedOverlapsKeyHeader));
  std::uint64_t end = 0;
  // A start near the top of the 64-bit range would otherwise wrap to a small `end` and pass the
  // tail test below.
  if (__builtin_add_overflow(file_seed_start_abs, kFileSeedLen, &end))
    return std::unexpected("file_seed_start_abs overflow");
  auto opened = key.pad();
  if (!opened) return std::unexpected(step_text(kLeadOpenKey, opened.error().text));
  PadReader* reader = *opened;
  // The logical length, not the size on disk: an encrypted pad's file is
  // longer than its logical view by its chunk tags.
  const std::uint64_t logical_len = reader->logical_len();
  // Keeps the subtraction in the next test from wrapping to a huge limit. `end` may equal that
  // limit, as the tail starts there.
  if (logical_len < kSeedTailClearance) return std::unexpected(std::string(kKeyFileTooSmall));
  if (end > logical_len - kSeedTailClearance) return std::unexpected("file_seed_start_abs overlaps reserved tail");
  if (auto at = reader->seek_to(file_seed_start_abs); !at) return std::unexpected("seek key: " + at.error().text);
  SecretBytes seed(kFileSeedLen);
  if (auto r = reader->read_exact(seed.span()); !r) return std::unexpected("read slice64: " + r.error().text);
  return seed;
}

}  // namespace qs
