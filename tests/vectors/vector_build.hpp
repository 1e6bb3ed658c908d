/*
 * Assembles key files, logs, loose encrypted files, metadata and blobs from explicit inputs, and
 * turns those inputs into JSON and back. A loose-file builder fills in the header, seals it, takes
 * its key or pad bytes from the KeyFile and appends the payload, because later parts depend on the
 * finished earlier ones. The builders and file helpers report failure as text in a Built result,
 * while the manifest readers throw. Field order, the order of hashing and the associated data are
 * all part of the formats, so changing any of them changes the bytes that are compared.
 */
#pragma once
// How each frozen file of tests/vectors/ is put together from its inputs.
//
// make_vectors.cpp wrote the committed files once with these functions, from
// inputs drawn from a fixed seed. vectors_test.cpp calls them again with the
// inputs read back from the committed files and compares bytes, so a change
// of today's writers (a label, an offset, a field order) shows as a
// difference from bytes that no longer change. The random inputs of each
// format (ids, nonces, slice offsets) are arguments here; everything else
// comes from the code under test.
//
// Also here: where each vector lies in the folder, and the codec of the
// manifest (inputs.json) that records every fixed input.

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/fd.hpp"
#include "base/fnv1a.hpp"
#include "base/hex.hpp"
#include "base/le_bytes.hpp"
#include "base/secret_bytes.hpp"
#include "crypto/hmac.hpp"
#include "crypto/xchacha20poly1305.hpp"
#include "formats/byte_stream.hpp"
#include "formats/display_name.hpp"
#include "formats/file_prefix.hpp"
#include "formats/name_token.hpp"
#include "formats/ocv2.hpp"
#include "formats/ocv3.hpp"
#include "formats/payload_stream.hpp"
#include "key_pad/encrypted_pad.hpp"
#include "key_pad/integrity_keys.hpp"
#include "key_pad/key_file.hpp"
#include "key_pad/key_header.hpp"
#include "key_pad/pad_fek.hpp"
#include "key_pad/pad_log.hpp"
#include "key_pad/pad_reader.hpp"
#include "vault/catalogue/vdir_file.hpp"
#include "vault/catalogue/vdir_format.hpp"
#include "vault/metadata/metadata_file.hpp"
#include "vault/objects/stage1_blob.hpp"
#include "vault/objects/stage1_nodes.hpp"

namespace qs::vectors {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Json = nlohmann::ordered_json;
// The error is a complete message; most callees' errors get a prefix here that names the step, the
// others pass through as they are.
template <class T>
using Built = std::expected<T, std::string>;

// Where the vectors lie, relative to the vector folder.
inline constexpr std::string_view kManifestName = "inputs.json";
inline constexpr std::string_view kDriveFolder = "drive";
// Both key paths spell out the drive folder's name, so renaming kDriveFolder means changing these
// two as well.
inline constexpr std::string_view kPlainKeyFile = "drive/key_plain.dat";
inline constexpr std::string_view kEncryptedKeyFile = "drive/key_encrypted.dat";
inline constexpr std::string_view kStoreFolder = "store";
inline constexpr std::string_view kLooseFolder = "loose";
inline constexpr std::string_view kPlainFolder = "plain";
// Every top-level name the generator writes; it refuses to run while any exists.
inline constexpr std::array<std::string_view, 5> kGeneratedNames = {kManifestName, kDriveFolder, kStoreFolder,
                                                                    kLooseFolder, kPlainFolder};

// The loose-file vectors, as keyed in the manifest.
inline constexpr std::string_view kOcv3Token = "ocv3_token";
inline constexpr std::string_view kOcv3PlainName = "ocv3_plain_name";
inline constexpr std::string_view kOcv2 = "ocv2";
inline constexpr std::string_view kOtp1 = "otp1";
inline constexpr std::string_view kOrvn = "orvn";

// ORVN, which the code only reads, written here from its documented layout:
// "ORVN", version 1, 3 bytes not read, key_uid, file_id, file_size,
// file_start, file_end (u64 LE each), 36 bytes not read, FNV-1a-32 of bytes
// 0..91 at 92; then file_size bytes, each the plaintext XOR the key file's
// logical byte at 128 + file_start + j.
namespace orvn_layout {
inline constexpr std::size_t kVersion = 4;
// Bytes 5 to 7 are the ones not read after the version; the 16-byte uid then fills 8 to 23.
inline constexpr std::size_t kKeyUid = 8;
inline constexpr std::size_t kFileId = 24;
inline constexpr std::size_t kFileSize = 32;
inline constexpr std::size_t kFileStart = 40;
inline constexpr std::size_t kFileEnd = 48;
// kFileEnd ends at byte 56, and the 36 bytes not read fill 56 to 91. That puts the four checksum
// bytes at 92 to 95 and the payload at 96.
inline constexpr std::size_t kChecksum = 92;
inline constexpr std::size_t kHeaderLen = 96;
}  // namespace orvn_layout

// ---- files -------------------------------------------------------------

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  // This is only a view, so the string must outlive the span.
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// An empty file gives an empty vector, not an error.
inline Built<Bytes> read_file(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::unexpected("cannot open '" + path.string() + "'");
  Bytes out{std::istreambuf_iterator<char>(f), {}};
  if (f.bad()) return std::unexpected("cannot read '" + path.string() + "'");
  return out;
}

// Writes a new file; an existing one is never replaced.
inline Built<void> write_new_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected("create folder of '" + path.string() + "': " + ec.message());
  // O_EXCL makes the open fail when the name is already taken, even by a symbolic link, so the
  // check and the creation are one step.
  auto fd = open_fd(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
  if (!fd) return std::unexpected("create '" + path.string() + "': " + fd.error().text);
  if (auto ok = write_all(fd->get(), bytes); !ok)
    return std::unexpected("write '" + path.string() + "': " + ok.error().text);
  return {};
}

// ---- byte streams over memory -----------------------------------------

class SpanSource final : public ByteSource {
 public:
  explicit SpanSource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  // Hands out the bytes in order and returns 0 once they are used up. Ten bytes read through a
  // buffer of four come as 4, 4, 2 and then 0. at_ never passes the size, so the subtraction
  // cannot wrap.
  IoResult<std::size_t> read(std::span<std::uint8_t> buf) override {
    const std::size_t n = std::min(buf.size(), bytes_.size() - at_);
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), n, buf.begin());
    at_ += n;
    return n;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

class VectorSink final : public ByteSink {
 public:
  explicit VectorSink(Bytes& out) : out_(out) {}
  IoResult<void> write_all(std::span<const std::uint8_t> bytes) override {
    // Appends behind whatever the vector already holds; build_ocv3 relies on this to put the
    // chunks after the prefix and header. The bytes must not lie in out_ itself, because growing
    // it can move its storage.
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    return {};
  }

 private:
  // A reference, so the vector must outlive the sink.
  Bytes& out_;
};

// ---- key material ------------------------------------------------------

// n logical bytes of the key file from `offset` (header included), through its pad reader.
inline Built<SecretBytes> logical_bytes(KeyFile& key, std::uint64_t offset, std::size_t n) {
  // The offset counts from the start of the header. build_ocv2 passes its absolute offset
  // unchanged, while build_orvn first adds the header length: file_start 10 becomes 138.
  auto pad = key.pad();
  if (!pad) return std::unexpected("open key: " + pad.error().text);
  if (auto at = (*pad)->seek_to(offset); !at) return std::unexpected("seek key: " + at.error().text);
  SecretBytes out(n);
  if (auto ok = (*pad)->read_exact(out.span()); !ok) return std::unexpected("read key: " + ok.error().text);
  return out;
}

// The integrity keys of the key file's last 32 logical bytes, derived here
// (never taken from the process-wide slot).
inline Built<std::unique_ptr<IntegrityKeys>> key_set_of(KeyFile& key) {
  auto tail = key.tail();
  if (!tail) return std::unexpected(tail.error());
  auto keys = IntegrityKeys::derive((*tail)->span());
  if (!keys) return std::unexpected(keys.error().text);
  // The move is needed: the key set sits in a unique_ptr inside the expected, and returning the
  // dereferenced value would try to copy it.
  return std::move(*keys);
}

// The plain key file's header and pad, chunk-encrypted under `fek` into a new file.
inline Built<void> write_encrypted_key(const fs::path& plain_key, const fs::path& out, const NoncePrefix& nonce_prefix,
                                       std::uint32_t chunk_size, std::span<const std::uint8_t> fek) {
  // One descriptor serves the header read and then the pad source. It has to stay open until
  // write_encrypted_pad returns, since the source works on the raw descriptor.
  auto fd = open_fd(plain_key, O_RDONLY);
  if (!fd) return std::unexpected("open plain key: " + fd.error().text);
  auto header = read_key_header(fd->get());
  if (!header) return std::unexpected("read plain key header: " + header.error().display());
  if (auto ok = write_encrypted_pad(out, *header, nonce_prefix, chunk_size, fek, pad_source_from_fd(fd->get())); !ok)
    return std::unexpected("write encrypted pad: " + ok.error().text);
  return {};
}

// A new pad-usage log: the header as given, then the catalogue saved behind it.
inline Built<void> write_log(const fs::path& log_path, const LogHeader& header, KeyFile& key_file,
                             const VaultDirectory& dir) {
  // The header goes in first because save_vdir works on the log at that path. As write_new_file
  // refuses an existing file, this never adds a catalogue to an older log.
  if (auto ok = write_new_file(log_path, build_otpl_header(header)); !ok) return ok;
  auto key = derive_vdir_key(key_file);
  if (!key) return std::unexpected("derive catalogue key: " + key.error().text);
  if (auto ok = save_vdir(log_path, *key, dir); !ok) return std::unexpected("save catalogue: " + ok.error().text);
  return {};
}

// ---- loose files -------------------------------------------------------

struct LooseFile {
  std::string name;  // the file name the format gives it
  Bytes bytes;
};

// One struct serves both naming modes. plain_name decides the file name, the header flag and what
// the binding hash is taken over, so these three always agree.
struct Ocv3Inputs {
  KeyUid key_uid{};
  std::string input_name;
  bool plain_name = false;
  std::uint64_t file_object_id = 0;
  std::uint64_t slice_offset = 0;
  std::array<std::uint8_t, kPayloadNoncePrefixLen> nonce_prefix{};
};

// As encrypt_ocv3_file and encrypt_ocv3_plain_name write it, with
// prefix_reserved and header_reserved 0.
inline Built<LooseFile> build_ocv3(const IntegrityKeys& keys, KeyFile& key, const Ocv3Inputs& in,
                                   std::span<const std::uint8_t> plaintext) {
  LooseFile out;
  Bytes token_bytes;
  if (in.plain_name) {
    // No token is made in this mode and token_bytes stays empty; the binding hash below uses the
    // input name instead.
    out.name = in.input_name + ".orvx";
  } else {
    // The token has two forms that are both needed: its text becomes the file name and its bytes
    // go into the binding hash.
    auto token = make_name_token(keys, in.key_uid, 0, in.input_name);
    if (!token) return std::unexpected(token.error());
    out.name = token->text + ".orvx";
    token_bytes = std::move(token->bytes);
  }
  // Every field must be final before the header is sealed and before payload_aad takes it. A field
  // changed between the two would tie the chunks to a header other than the one in the file.
  HeaderV3 h;
  h.key_uid = in.key_uid;
  h.file_object_id = in.file_object_id;
  h.flags = in.plain_name ? kOcv3FlagPlainName : 0;
  h.chunk_size = kOcv3ChunkSize;
  h.plaintext_len = plaintext.size();
  h.slice_offset = in.slice_offset;
  h.slice_len = kOcv3SliceLen;
  h.nonce_prefix = in.nonce_prefix;
  // Ties the header to the file's name. In plain mode the hash covers the input name without the
  // extension: for "a.txt" the file is called "a.txt.orvx" but only "a.txt" is hashed. The
  // explicit span gives both branches of the conditional one type.
  h.binding_hash =
      name_token_digest(in.plain_name ? as_bytes(in.input_name) : std::span<const std::uint8_t>(token_bytes));
  // The copy below has no bound of its own, so display_name_v3 must return no more bytes than
  // h.name holds.
  const std::string display = display_name_v3(in.input_name);
  h.name_len = static_cast<std::uint16_t>(display.size());
  std::copy(display.begin(), display.end(), h.name.begin());

  // The uid, the 0 and the object id written in clear here are the same values given to
  // header_aad. They must match, or a reader that builds the associated data from the prefix could
  // not open the header.
  const auto prefix = build_file_prefix({kMagicOcv3, kFilePrefixVersion, {}, in.key_uid, 0, in.file_object_id});
  auto block = seal_header_v3(h, keys, header_aad(in.key_uid, 0, in.file_object_id, kAadKindV3));
  if (!block) return std::unexpected(block.error());
  // The slice is taken at the offset recorded in h.slice_offset, so the opened header tells a
  // reader where to find the key material.
  auto slice = key.slice64(kKeyHeaderLen, in.slice_offset);
  if (!slice) return std::unexpected(slice.error());
  // The uid and object id go into the derivation beside the slice, so two files that share a slice
  // offset still have different derivation inputs.
  const SecretBytes file_key = derive_file_aead_key(slice->span(), in.key_uid, 0, in.file_object_id);
  const auto aad = payload_aad(in.key_uid, 0, in.file_object_id, h);

  // Prefix and header block must be in place before the sink is used, because it only appends.
  out.bytes.assign(prefix.begin(), prefix.end());
  out.bytes.insert(out.bytes.end(), block->begin(), block->end());
  SpanSource src(plaintext);
  VectorSink sink(out.bytes);
  // The length is passed beside the source and has to equal what the source delivers; here both
  // come from the same span.
  if (auto ok =
          encrypt_payload_chunks(file_key.span(), h.nonce_prefix, aad, kOcv3ChunkSize, plaintext.size(), src, sink);
      !ok)
    return std::unexpected(ok.error());
  return out;
}

struct Ocv2Inputs {
  KeyUid key_uid{};
  std::string input_name;
  std::uint64_t file_object_id = 0;
  std::uint64_t pad_offset = 0;  // absolute key-file offset
};

// As encrypt_ocv2_file writes it, with prefix_reserved and header_reserved 0.
inline Built<LooseFile> build_ocv2(const IntegrityKeys& keys, KeyFile& key, const Ocv2Inputs& in,
                                   std::span<const std::uint8_t> plaintext) {
  // This format has no plain-name mode: the file is named by its token, and the token bytes also
  // enter the MAC below.
  auto token = make_name_token(keys, in.key_uid, 0, in.input_name);
  if (!token) return std::unexpected(token.error());
  HeaderV2 h;
  h.key_uid = in.key_uid;
  h.file_object_id = in.file_object_id;
  h.pad_offset = in.pad_offset;
  h.plaintext_len = plaintext.size();
  const std::string display = display_name_v2(in.input_name);
  // The name flag is set only when there is a display name. An empty one leaves kOcv2FlagAlways
  // alone and a name_len of 0.
  h.flags = display.empty() ? kOcv2FlagAlways : kOcv2FlagAlways | kOcv2FlagHasName;
  h.name_len = static_cast<std::uint16_t>(display.size());
  std::copy(display.begin(), display.end(), h.name.begin());

  const auto prefix = build_file_prefix({kMagicOcv2, kFilePrefixVersion, {}, in.key_uid, 0, in.file_object_id});
  auto block = seal_header_v2(h, keys, header_aad(in.key_uid, 0, in.file_object_id, kAadKindV2));
  if (!block) return std::unexpected(block.error());
  // One pad byte is needed for each plaintext byte: with pad_offset 200 and five bytes of content,
  // the pad bytes 200 to 204 are used.
  auto pad = logical_bytes(key, in.pad_offset, plaintext.size());
  if (!pad) return std::unexpected(pad.error());

  LooseFile out{token->text + ".orvx", {}};
  out.bytes.assign(prefix.begin(), prefix.end());
  out.bytes.insert(out.bytes.end(), block->begin(), block->end());
  for (std::size_t i = 0; i < plaintext.size(); ++i) out.bytes.push_back(plaintext[i] ^ (*pad)[i]);
  // The MAC covers prefix, header block and ciphertext in file order, then the token bytes. Those
  // are not stored in the content but reach a reader through the file name, so the tag also
  // depends on the name.
  HmacSha256 mac(keys.file_mac_key());
  mac.update(out.bytes);
  mac.update(token->bytes);
  const auto tag = mac.finish();
  // The tag is appended only after finish, so it does not cover itself.
  out.bytes.insert(out.bytes.end(), tag.begin(), tag.end());
  return out;
}

struct OrvnInputs {
  KeyUid key_uid{};
  std::uint64_t file_id = 0;
  std::uint64_t file_start = 0;  // pad offset, counted from the first pad byte
};

inline Built<Bytes> build_orvn(KeyFile& key, const OrvnInputs& in, std::span<const std::uint8_t> plaintext) {
  namespace at = orvn_layout;
  // The vector starts zero-filled, which gives the bytes that readers skip a fixed value. This
  // matters because the checksum covers them too.
  Bytes out(at::kHeaderLen);
  std::copy(kMagicOrvn.begin(), kMagicOrvn.end(), out.begin());
  out[at::kVersion] = 1;
  std::copy(in.key_uid.begin(), in.key_uid.end(), out.begin() + at::kKeyUid);
  put_u64le(out, at::kFileId, in.file_id);
  put_u64le(out, at::kFileSize, plaintext.size());
  put_u64le(out, at::kFileStart, in.file_start);
  // The end is exclusive: file_start 10 with five bytes gives 15.
  put_u64le(out, at::kFileEnd, in.file_start + plaintext.size());
  // Must follow all the other header fields, since it hashes bytes 0 to 91 as they stand at this
  // point.
  put_u32le(out, at::kChecksum, fnv1a32(std::span(out).first(at::kChecksum)));
  // file_start counts from the first pad byte, so the header length is added to get a logical
  // offset.
  auto pad = logical_bytes(key, kKeyHeaderLen + in.file_start, plaintext.size());
  if (!pad) return std::unexpected(pad.error());
  for (std::size_t i = 0; i < plaintext.size(); ++i) out.push_back(plaintext[i] ^ (*pad)[i]);
  return out;
}

// ---- vault store -------------------------------------------------------

// As write_metadata_dat writes it, with its time and nonce given.
inline Built<Bytes> build_metadata_dat(std::span<const std::uint8_t> pad_tail, const VaultMetadata& m,
                                       std::uint64_t written_unix, const XChaChaNonce& nonce) {
  auto key = derive_metadata_key(pad_tail);
  if (!key) return std::unexpected(key.error());
  auto payload = encode_metadata_payload(m);
  if (!payload) return std::unexpected(payload.error());
  // The vault id is associated data here and is also written in clear below; both come from
  // m.vault_id, and decryption needs the same value.
  auto sealed = xchacha20poly1305_seal(key->span(), nonce, metadata_aad(m.vault_id), *payload);
  if (!sealed) return std::unexpected("metadata aead encrypt: " + sealed.error().text);
  Bytes out(kMetadataHeaderLen);
  std::copy(kMetadataMagic.begin(), kMetadataMagic.end(), out.begin());
  // The version follows from the content: metadata with a key uid is version 2, without one
  // version 1. The caller cannot choose it separately.
  out[kMetadataVersionOffset] = m.key_uid ? kMetadataVersion2 : kMetadataVersion1;
  put_u64le(out, kMetadataVaultIdOffset, m.vault_id);
  put_u64le(out, kMetadataWrittenOffset, written_unix);
  std::copy(nonce.begin(), nonce.end(), out.begin() + kMetadataNonceOffset);
  // The length of the sealed bytes as they follow the header, not that of the payload before
  // encryption.
  put_u32le(out, kMetadataCipherLenOffset, static_cast<std::uint32_t>(sealed->size()));
  out.insert(out.end(), sealed->begin(), sealed->end());
  return out;
}

// The blob of a file node's content, under the payload key of the node's seed slice.
inline Built<Bytes> build_blob(KeyFile& key_file, const KeyUid& key_uid, const FileNode& node,
                               const XChaChaNonce& nonce, std::span<const std::uint8_t> plaintext) {
  // file_seed_start_abs is already an absolute offset, so no header length is added.
  auto seed = read_file_seed_slice(key_file, node.file_seed_start_abs);
  if (!seed) return std::unexpected(seed.error());
  auto key = derive_file_payload_key(seed->span(), key_uid, node.vault_id, node.file_id);
  if (!key) return std::unexpected(key.error());
  // The ids come from the node, so the blob belongs to the node built from the same inputs. The
  // length is that of the plaintext given; node.data_len is not consulted, and a caller has to
  // keep the two equal.
  const BlobHead head{node.vault_id, node.file_id, node.blob_id, plaintext.size(), nonce};
  return encrypt_blob(key->span(), key_uid, head, plaintext);
}

// ---- the manifest ------------------------------------------------------

inline std::string hex(std::span<const std::uint8_t> b) { return bytes_to_hex(b); }

// Throws on text that is not hex or has the wrong length, so a damaged manifest stops the run
// instead of yielding a short or zero-padded value. The size comes from the template argument:
// hex_array<16> takes exactly 16 bytes.
template <std::size_t N>
std::array<std::uint8_t, N> hex_array(const Json& j) {
  const auto bytes = hex_decode(j.get<std::string>());
  if (!bytes || bytes->size() != N) throw std::runtime_error("manifest: not " + std::to_string(N) + " hex bytes");
  std::array<std::uint8_t, N> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

// Json is the ordered variant, so keys come out in the order they are added here. vault_count and
// location_count are left out because vdir_from_manifest works them out from the lists.
inline Json to_manifest(const VaultDirectory& d) {
  Json j;
  j["version"] = d.version;
  j["generation"] = d.generation;
  j["created_unix"] = d.created_unix;
  j["updated_unix"] = d.updated_unix;
  j["reserved"] = hex(d.reserved);
  j["vaults"] = Json::array();
  for (const auto& v : d.vaults)
    j["vaults"].push_back({{"vault_id", v.vault_id},
                           {"name", v.name},
                           {"entry_version", v.entry_version},
                           {"created_unix", v.created_unix},
                           {"updated_unix", v.updated_unix},
                           {"storage_count", v.storage_count},
                           {"requires_pin", v.requires_pin},
                           {"requires_totp", v.requires_totp},
                           {"deleted", v.deleted}});
  // Entries marked deleted are written as well, since they are part of the catalogue's bytes.
  j["locations"] = Json::array();
  for (const auto& l : d.locations)
    j["locations"].push_back({{"vault_id", l.vault_id},
                              {"target_id", l.target_id},
                              {"kind", static_cast<int>(l.kind)},
                              {"priority", l.priority},
                              {"active", l.active},
                              {"locator", l.locator},
                              {"display_name", l.display_name},
                              {"created_unix", l.created_unix},
                              {"updated_unix", l.updated_unix},
                              {"deleted", l.deleted}});
  return j;
}

// Fields are read with at(), which throws on a missing key, so a manifest lacking one never gives
// a silent default.
inline VaultDirectory vdir_from_manifest(const Json& j) {
  VaultDirectory d;
  d.version = j.at("version").get<std::uint8_t>();
  d.generation = j.at("generation").get<std::uint32_t>();
  d.created_unix = j.at("created_unix").get<std::uint64_t>();
  d.updated_unix = j.at("updated_unix").get<std::uint64_t>();
  d.reserved = hex_array<kVdirReservedLen>(j.at("reserved"));
  // The values are matched to VaultEntry by position and must follow its declaration order.
  // Swapping created_unix and updated_unix would still compile. storage_count is taken as
  // recorded, not counted from the locations.
  for (const auto& v : j.at("vaults"))
    d.vaults.push_back(VaultEntry{v.at("vault_id").get<std::uint64_t>(), v.at("name").get<std::string>(),
                                  v.at("entry_version").get<std::uint32_t>(), v.at("created_unix").get<std::uint64_t>(),
                                  v.at("updated_unix").get<std::uint64_t>(), v.at("storage_count").get<std::uint16_t>(),
                                  v.at("requires_pin").get<bool>(), v.at("requires_totp").get<bool>(),
                                  v.at("deleted").get<bool>()});
  // Also positional. The list order is kept, so that a catalogue built again has its entries in
  // the same sequence.
  for (const auto& l : j.at("locations"))
    d.locations.push_back(LocationEntry{l.at("vault_id").get<std::uint64_t>(), l.at("target_id").get<std::uint16_t>(),
                                        static_cast<LocationKind>(l.at("kind").get<std::uint8_t>()),
                                        l.at("priority").get<std::uint8_t>(), l.at("active").get<bool>(),
                                        l.at("locator").get<std::string>(), l.at("display_name").get<std::string>(),
                                        l.at("created_unix").get<std::uint64_t>(),
                                        l.at("updated_unix").get<std::uint64_t>(), l.at("deleted").get<bool>()});
  // Both counts are 16 bits wide, so each list must stay below 65,536 entries.
  d.vault_count = static_cast<std::uint16_t>(d.vaults.size());
  d.location_count = static_cast<std::uint16_t>(d.locations.size());
  return d;
}

inline Json to_manifest(const VaultMetadata& m) {
  Json j;
  j["vault_id"] = m.vault_id;
  // An absent uid is written as null instead of being dropped, because the reader requires the key
  // to be there.
  j["key_uid"] = m.key_uid ? Json(hex(*m.key_uid)) : Json(nullptr);
  j["directory_version"] = m.directory_version;
  j["name"] = m.name;
  j["requires_pin"] = m.requires_pin;
  j["requires_totp"] = m.requires_totp;
  j["locations"] = Json::array();
  for (const auto& l : m.locations)
    j["locations"].push_back({{"target_id", l.target_id},
                              {"kind", l.kind},
                              {"priority", l.priority},
                              {"active", l.active},
                              {"locator", l.locator},
                              {"display_name", l.display_name}});
  return j;
}

inline VaultMetadata metadata_from_manifest(const Json& j) {
  VaultMetadata m;
  m.vault_id = j.at("vault_id").get<std::uint64_t>();
  // A null leaves the optional empty, and build_metadata_dat then writes version 1. The
  // distinction therefore survives the trip through the manifest.
  if (!j.at("key_uid").is_null()) m.key_uid = hex_array<16>(j.at("key_uid"));
  m.directory_version = j.at("directory_version").get<std::uint32_t>();
  m.name = j.at("name").get<std::string>();
  m.requires_pin = j.at("requires_pin").get<bool>();
  m.requires_totp = j.at("requires_totp").get<bool>();
  // Positional again: target_id, kind, priority, active, locator, display_name.
  for (const auto& l : j.at("locations"))
    m.locations.push_back(MetadataLocation{
        l.at("target_id").get<std::uint16_t>(), l.at("kind").get<std::uint8_t>(), l.at("priority").get<std::uint8_t>(),
        l.at("active").get<bool>(), l.at("locator").get<std::string>(), l.at("display_name").get<std::string>()});
  return m;
}

inline Json to_manifest(const DirNode& n) {
  // In nlohmann's list syntax, a list whose elements are all pairs starting with a string becomes
  // an object, not an array.
  return {{"vault_id", n.vault_id}, {"dir_id", n.dir_id}, {"parent_object_id", n.parent_object_id}, {"name", n.name}};
}

// The readers have a name for each type, because overloads cannot differ by return type alone as
// to_manifest differs by argument.
inline DirNode dir_node_from_manifest(const Json& j) {
  return DirNode{j.at("vault_id").get<std::uint64_t>(), j.at("dir_id").get<std::uint64_t>(),
                 j.at("parent_object_id").get<std::uint64_t>(), j.at("name").get<std::string>()};
}

inline Json to_manifest(const FileNode& n) {
  // Ids and offsets are stored as JSON integers, which nlohmann keeps exactly over the full
  // unsigned 64-bit range. A tool that treats numbers as doubles would round values above 2^53.
  return {{"vault_id", n.vault_id},
          {"file_id", n.file_id},
          {"parent_object_id", n.parent_object_id},
          {"name", n.name},
          {"file_seed_start_abs", n.file_seed_start_abs},
          {"blob_id", n.blob_id},
          {"content_kind", n.content_kind},
          {"data_len", n.data_len},
          {"last_encrypted_unix", n.last_encrypted_unix}};
}

inline FileNode file_node_from_manifest(const Json& j) {
  // Most of these fields share one integer type, so a wrong order would compile and show only as
  // different bytes or a failed decryption.
  return FileNode{j.at("vault_id").get<std::uint64_t>(),
                  j.at("file_id").get<std::uint64_t>(),
                  j.at("parent_object_id").get<std::uint64_t>(),
                  j.at("name").get<std::string>(),
                  j.at("file_seed_start_abs").get<std::uint64_t>(),
                  j.at("blob_id").get<std::uint64_t>(),
                  j.at("content_kind").get<std::uint8_t>(),
                  j.at("data_len").get<std::uint64_t>(),
                  j.at("last_encrypted_unix").get<std::uint64_t>()};
}

}  // namespace qs::vectors
