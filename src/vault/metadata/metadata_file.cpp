/*
 * Turns a vault's metadata into a sealed file and back. Writing encodes the payload, seals it
 * under a key derived from the pad tail, puts a plain header in front and replaces the old file by
 * a rename. Reading checks the header, opens the ciphertext and then compares the decoded payload
 * with the header. The encoder and decoder share one field order with no field tags, so a change
 * to one needs the same change in the other, and the version tells whether the payload carries a
 * key_uid.
 */
#include "vault/metadata/metadata_file.hpp"
#include "files/temp_file.hpp"
#include "files/whole_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include <fmt/format.h>

#include "base/byte_writer.hpp"
#include "base/fd.hpp"
#include "base/le_bytes.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "crypto/hkdf.hpp"
#include "crypto/random.hpp"
#include "formats/output_file.hpp"
#include "vault/catalogue/vdir_file.hpp"
#include "vault/catalogue/vdir_format.hpp"
#include "vault/objects/store_layout.hpp"
#include "vault/objects/vault_texts.hpp"

namespace qs {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kKeyUidLen = std::tuple_size_v<KeyUid>;

// Unwraps one cursor read into `out`; on failure keeps its text for the answer.
template <class T>
bool take_into(IoResult<T>&& r, T& out, std::string& failure) {
  // The bool lets reads be chained with ||: the first failure stops the reads after it, so
  // `failure` keeps the text of that one.
  if (!r) {
    failure = std::move(r.error().text);
    return false;
  }
  out = std::move(*r);
  return true;
}

}  // namespace

fs::path metadata_path(const fs::path& locator, std::uint64_t vault_id) {
  return sys_folder(vault_folder(locator, vault_id)) / kMetadataFileName;
}

std::array<std::uint8_t, kMetadataAadLen> metadata_aad(std::uint64_t vault_id) {
  std::array<std::uint8_t, kMetadataAadLen> aad{};
  const auto label = labels::bytes(labels::kMetadataAad);
  std::copy(label.begin(), label.end(), aad.begin());
  // The id fills the array exactly: a 21-byte label and 8 bytes of id make the 29 of
  // kMetadataAadLen.
  put_u64le(aad, label.size(), vault_id);
  return aad;
}

std::expected<SecretBytes, std::string> derive_metadata_key(std::span<const std::uint8_t> pad_tail) {
  // The vault id takes no part in the key, so vaults with the same pad tail share it; the nonce
  // and the associated data tell their files apart.
  auto key = hkdf_sha256(pad_tail, {}, labels::bytes(labels::kMetadataKey), kMetadataKeyLen);
  if (!key) return std::unexpected("hkdf expand metadata aead key failed");
  return std::move(*key);
}

std::expected<std::vector<std::uint8_t>, std::string> encode_metadata_payload(const VaultMetadata& m) {
  if (trim_ws(m.name).empty()) return std::unexpected(std::string(kVaultNameEmpty));
  // The count is stored in 16 bits, so this limit keeps the cast below from wrapping: 65,536
  // locations would be written as 0.
  if (m.locations.size() > kMetadataMaxLocations) return std::unexpected("too many locations for metadata payload");
  ByteWriter w;
  w.put(m.vault_id);
  // Nothing in the payload marks whether the uid is there. The reader goes by the version alone,
  // so write_metadata_dat must pick the version by this same condition, or each later field would
  // be read from the wrong place.
  if (m.key_uid) w.bytes(*m.key_uid);
  w.put(m.directory_version);
  w.string(m.name);
  w.flag(m.requires_pin);
  w.flag(m.requires_totp);
  w.put<std::uint16_t>(0);
  w.put(static_cast<std::uint16_t>(m.locations.size()));
  for (const auto& l : m.locations) {
    // Six fixed bytes come before the two strings. With locator "/a" and display name "b" a
    // location takes 6 + (2 + 2) + (2 + 1) = 13 bytes.
    w.put(l.target_id);
    w.put(l.kind);
    w.put(l.priority);
    w.flag(l.active);
    w.put<std::uint8_t>(0);
    w.string(l.locator);
    w.string(l.display_name);
  }
  return w.take();
}

std::expected<std::string, std::string> read_meta_string(ByteCursor& cur) {
  auto s = read_u16_string(cur);
  if (!s) return std::unexpected(std::move(s.error().text));
  return std::move(*s);
}

std::expected<VaultMetadata, std::string> decode_metadata_payload(std::uint8_t version,
                                                                  std::span<const std::uint8_t> payload) {
  if (version != kMetadataVersion1 && version != kMetadataVersion2)
    return std::unexpected(fmt::format("unsupported metadata payload version {}", version));
  ByteCursor cur(payload);
  VaultMetadata m;
  std::string failure;
  auto fail = [&] { return std::unexpected(std::move(failure)); };
  // Strings need their own helper because read_meta_string already gives its error as plain text,
  // not as the IoError that take_into unwraps. It fills the same `failure`.
  auto text = [&](std::string& out) {
    auto s = read_meta_string(cur);
    if (!s)
      failure = std::move(s.error());
    else
      out = std::move(*s);
    return s.has_value();
  };

  if (!take_into(cur.u64(), m.vault_id, failure)) return fail();
  if (version == kMetadataVersion2) {
    std::span<const std::uint8_t> uid;
    // `uid` is only a view of the payload, so its bytes are copied into an array that the result
    // owns.
    if (!take_into(cur.take(kKeyUidLen), uid, failure)) return fail();
    KeyUid k{};
    std::copy(uid.begin(), uid.end(), k.begin());
    m.key_uid = k;
  }
  if (!take_into(cur.u32(), m.directory_version, failure) || !text(m.name)) return fail();
  std::uint16_t count = 0;
  std::span<const std::uint8_t> reserved;
  // The two reserved bytes must be present, but their values are not looked at.
  if (!take_into(cur.flag(), m.requires_pin, failure) || !take_into(cur.flag(), m.requires_totp, failure) ||
      !take_into(cur.take(2), reserved, failure) || !take_into(cur.u16(), count, failure))
    return fail();
  // The count is not trusted for any allocation: if it promises more locations than the payload
  // holds, the first missing field ends the decoding with an error and the partial result is
  // dropped.
  for (std::uint16_t i = 0; i < count; ++i) {
    MetadataLocation l;
    std::uint8_t skip = 0;
    if (!take_into(cur.u16(), l.target_id, failure) || !take_into(cur.u8(), l.kind, failure) ||
        !take_into(cur.u8(), l.priority, failure) || !take_into(cur.flag(), l.active, failure) ||
        !take_into(cur.u8(), skip, failure) || !text(l.locator) || !text(l.display_name))
      return fail();
    m.locations.push_back(std::move(l));
  }
  return m;
}

std::expected<fs::path, std::string> write_metadata_dat(std::string_view locator,
                                                        std::span<const std::uint8_t> pad_tail,
                                                        const VaultMetadata& metadata) {
  // The system calls would cut the path at the NUL and write somewhere else.
  if (locator.find('\0') != std::string_view::npos) return std::unexpected("invalid path (contains NUL)");
  const fs::path target = metadata_path(fs::path(std::string(locator)), metadata.vault_id);

  auto key = derive_metadata_key(pad_tail);
  if (!key) return std::unexpected(std::move(key.error()));
  XChaChaNonce nonce{};
  // Each write needs a fresh nonce, since the key stays the same for a given pad tail and a
  // repeated nonce under one key would break the cipher's secrecy.
  os_random(nonce);

  // Encoding and sealing come before any folder or file is touched, so a refused name or too many
  // locations leaves the disk as it was.
  auto payload = encode_metadata_payload(metadata);
  if (!payload) return std::unexpected(std::move(payload.error()));
  const auto aad = metadata_aad(metadata.vault_id);
  auto sealed = xchacha20poly1305_seal(key->span(), nonce, aad, *payload);
  // Cleared before the result is looked at, so the key is wiped whether sealing worked or not.
  key->clear();
  if (!sealed) return std::unexpected("metadata aead encrypt: " + sealed.error().text);
  if (sealed->size() > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(std::string(kCiphertextTooLong));

  // The vector starts out zeroed, which leaves the three reserved header bytes at zero. A payload
  // of 84 bytes seals to 100 with its tag and gives a file of 152.
  std::vector<std::uint8_t> file(kMetadataHeaderLen + sealed->size());
  std::copy(kMetadataMagic.begin(), kMetadataMagic.end(), file.begin());
  file[kMetadataVersionOffset] = metadata.key_uid ? kMetadataVersion2 : kMetadataVersion1;
  put_u64le(file, kMetadataVaultIdOffset, metadata.vault_id);
  put_u64le(file, kMetadataWrittenOffset, unix_now());
  std::copy(nonce.begin(), nonce.end(), file.begin() + kMetadataNonceOffset);
  put_u32le(file, kMetadataCipherLenOffset, static_cast<std::uint32_t>(sealed->size()));
  std::copy(sealed->begin(), sealed->end(), file.begin() + kMetadataHeaderLen);

  const fs::path sys = target.parent_path();
  auto fail = [](std::string_view step, const fs::path& p, const IoError& e) {
    return std::unexpected(fmt::format("{} '{}': {}", step, path_display(p), e.text));
  };
  if (auto made = create_folders(sys); !made) return fail(kStepCreateDir, sys, made.error());

  // The temporary file sits in the same folder as its target, so the rename stays within one
  // directory.
  const fs::path tmp_path = sys / kMetadataTmpName;
  // A fixed name: a leftover of an earlier run (a file or a link) goes first.
  auto tmp = TempFile::create_fresh(tmp_path);
  if (!tmp) return fail(kStepWriteTmp, tmp_path, tmp.error());
  if (auto w = write_all(tmp->fd(), file); !w) return fail(kStepWriteTmp, tmp_path, w.error());
  // The flush has to come before the rename: otherwise a crash could leave the final name pointing
  // at contents that never reached the disk.
  if (auto c = tmp->flush(); !c) return fail(kStepWriteTmp, tmp_path, c.error());
  if (auto r = tmp->commit(target); !r)
    return std::unexpected(fmt::format(kRenameTmpTo, path_display(target), r.error().text));
  return target;
}

std::expected<MetadataFile, std::string> read_metadata_dat(const fs::path& path,
                                                           std::span<const std::uint8_t> pad_tail) {
  auto bytes = read_whole_file(path);
  if (!bytes) return std::unexpected(fmt::format("read metadata '{}': {}", path_display(path), bytes.error().text));
  const std::span<const std::uint8_t> b = *bytes;
  // The fixed offsets below are read without further checks, so the whole header must be present
  // first.
  if (b.size() < kMetadataHeaderLen) return std::unexpected("metadata.dat too short");
  if (!std::equal(kMetadataMagic.begin(), kMetadataMagic.end(), b.begin()))
    return std::unexpected("invalid metadata.dat magic");
  const std::uint8_t version = b[kMetadataVersionOffset];
  if (version != kMetadataVersion1 && version != kMetadataVersion2)
    return std::unexpected(fmt::format("unsupported metadata.dat version {}", version));
  const std::uint64_t vault_id = get_u64le(b, kMetadataVaultIdOffset);
  const std::uint64_t written = get_u64le(b, kMetadataWrittenOffset);
  const std::uint32_t cipher_len = get_u32le(b, kMetadataCipherLenOffset);
  // The header length is subtracted, which cannot wrap after the check above. A file of 152 bytes
  // may claim up to 100 bytes of ciphertext; 101 is refused.
  if (b.size() - kMetadataHeaderLen < cipher_len) return std::unexpected("metadata.dat truncated (ciphertext)");

  auto key = derive_metadata_key(pad_tail);
  if (!key) return std::unexpected(std::move(key.error()));
  const XChaChaNonceView nonce(b.subspan(kMetadataNonceOffset).first<kXChaChaNonceBytes>());
  // The header's vault id goes into the associated data, so a file whose id was changed fails to
  // open with the same text as a wrong key.
  auto payload =
      xchacha20poly1305_open(key->span(), nonce, metadata_aad(vault_id), b.subspan(kMetadataHeaderLen, cipher_len));
  if (!payload) return std::unexpected("metadata aead decrypt failed (wrong key or tampered)");

  auto metadata = decode_metadata_payload(version, payload->span());
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  // The id is stored in the header and again inside the payload, and callers get a result only
  // when the two agree.
  if (metadata->vault_id != vault_id) return std::unexpected("metadata payload vault_id mismatch");
  if (version >= kMetadataVersion2 && !metadata->key_uid)
    return std::unexpected("metadata payload missing key_uid (V2+)");
  return MetadataFile{std::move(*metadata), written};
}

}  // namespace qs
