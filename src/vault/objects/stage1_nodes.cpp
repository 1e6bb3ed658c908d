/*
 * Turns folder and file nodes into sealed node files and back. The encrypt functions lay the
 * fields into a plaintext of fixed size and hand it to seal_node, which puts the clear header in
 * front; the decrypt functions go through open_node, which checks the header before it decrypts,
 * and then read the plaintext front to back with a ByteCursor. Both sides feed the ids and the
 * kind to node_aad, so the header is readable without a key yet cannot be altered unnoticed once
 * the node is opened. Writers use offsets and readers rely on order, so a change of layout has to
 * be made in both.
 */
#include "vault/objects/stage1_nodes.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/byte_cursor.hpp"
#include "base/le_bytes.hpp"
#include "base/text.hpp"
#include "formats/name_token.hpp"
#include "formats/sealed_record.hpp"
#include "vault/objects/vault_texts.hpp"

namespace qs {

namespace {

constexpr std::size_t kHeaderVersionAt = 4;
constexpr std::size_t kHeaderKindAt = 5;
constexpr std::size_t kHeaderVaultAt = 8;
constexpr std::size_t kHeaderNodeAt = 16;
static_assert(kHeaderNodeAt + 8 == kNodeHeaderLen);
// Plaintext offsets shared by both kinds, then the FileNode fields.
constexpr std::size_t kNameLenAt = 8;
constexpr std::size_t kNameBufAt = 10;
constexpr std::size_t kSeedAt = kNameBufAt + kNodeNameMax;
constexpr std::size_t kBlobIdAt = kSeedAt + 8;
constexpr std::size_t kContentKindAt = kBlobIdAt + 8;
constexpr std::size_t kDataLenAt = kContentKindAt + 1;
constexpr std::size_t kLastEncryptedAt = kDataLenAt + 8;
// The fields run 250 seed, 258 blob id, 266 content kind, 267 data length, 275 time. The last ends
// at 283, and the 48 reserved bytes fill up to 331.
static_assert(kSeedAt == 250 && kContentKindAt == 266 && kLastEncryptedAt == 275);

// The texts of one node kind.
struct KindTexts {
  // open_node compares this with the header's kind byte and also puts it into the associated data.
  std::uint8_t kind;
  const char* label;  // "DirNode" or "FileNode"
};
constexpr std::string_view kDirLabel = "DirNode";
constexpr std::string_view kFileLabel = "FileNode";
// data() gives a terminated C string here only because the view covers a whole literal.
constexpr KindTexts kDirTexts{kNodeKindDir, kDirLabel.data()};
constexpr KindTexts kFileTexts{kNodeKindFile, kFileLabel.data()};

// The plaintext with the parent and the name filled in, the rest zero.
std::vector<std::uint8_t> plaintext_with_name(std::size_t len, std::uint64_t parent, std::string_view name) {
  // The size depends on the kind and not on the name, so the length of the sealed file does not
  // give away how long the name is.
  std::vector<std::uint8_t> plain(len, 0);
  // The stored length is that of the shortened name. With 239 ASCII bytes and then a two-byte
  // character, 239 bytes are kept; half a character would make read_parent_and_name refuse the
  // node.
  const std::string_view kept = utf8_prefix(name, kNodeNameMax);
  put_u64le(plain, 0, parent);
  put_u16le(plain, kNameLenAt, static_cast<std::uint16_t>(kept.size()));
  std::copy(kept.begin(), kept.end(), plain.begin() + kNameBufAt);
  return plain;
}

// Starts with the 24 header bytes alone and appends the sealed record. The version and kind
// written here must equal those in node_aad, or the node would not open.
std::expected<std::vector<std::uint8_t>, std::string> seal_node(const IntegrityKeys& keys, const KeyUid& key_uid,
                                                                std::uint8_t kind, std::uint64_t vault_id,
                                                                std::uint64_t node_id,
                                                                std::span<const std::uint8_t> plain) {
  std::vector<std::uint8_t> out(kNodeHeaderLen, 0);
  std::copy(kNodeMagic.begin(), kNodeMagic.end(), out.begin());
  out[kHeaderVersionAt] = kNodeVersion;
  out[kHeaderKindAt] = kind;
  put_u64le(out, kHeaderVaultAt, vault_id);
  put_u64le(out, kHeaderNodeAt, node_id);
  auto sealed = seal_record(keys.header_key(), node_aad(vault_id, node_id, kind, key_uid), plain);
  if (!sealed) return std::unexpected(step_text(kLeadSivEncrypt, sealed.error().text));
  out.insert(out.end(), sealed->begin(), sealed->end());
  return out;
}

// What open_node hands on: the ids copied from the header, which the successful decryption has
// vouched for, and the plaintext still to be read.
struct OpenedNode {
  std::uint64_t vault_id;
  std::uint64_t node_id;
  SecretBytes plain;
};

std::expected<OpenedNode, std::string> open_node(const IntegrityKeys& keys, const KeyUid& key_uid,
                                                 std::span<const std::uint8_t> bytes, const KindTexts& t) {
  // Comes first because the reads below use fixed offsets up to byte 23.
  if (bytes.size() < kNodeHeaderLen) return std::unexpected(fmt::format("{} too short", t.label));
  if (!has_node_magic(bytes)) return std::unexpected(fmt::format("{} magic mismatch", t.label));
  // Tested before the kind, so a node of another format version is reported as such. node_aad uses
  // the constant kNodeVersion, which this test makes equal to the byte in the file.
  if (bytes[kHeaderVersionAt] != kNodeVersion)
    return std::unexpected(fmt::format("unsupported {} version {}", t.label, bytes[kHeaderVersionAt]));
  // The associated data would also reject the wrong kind, but only as a failed decryption; this
  // gives the caller a clear text.
  if (bytes[kHeaderKindAt] != t.kind) return std::unexpected(fmt::format("{} kind mismatch", t.label));
  const std::uint64_t vault_id = get_u64le(bytes, kHeaderVaultAt);
  const std::uint64_t node_id = get_u64le(bytes, kHeaderNodeAt);
  auto plain =
      open_record(keys.header_key(), node_aad(vault_id, node_id, t.kind, key_uid), bytes.subspan(kNodeHeaderLen));
  if (!plain) return std::unexpected(step_text(kLeadSivDecrypt, plain.error().text));
  return OpenedNode{vault_id, node_id, std::move(*plain)};
}

// Keeps only the text of a read error, to match the string errors of this file. The value is
// returned as a copy, which suits the integers read through it.
template <class T>
std::expected<T, std::string> read_or_text(IoResult<T> r) {
  if (!r) return std::unexpected(r.error().text);
  return *r;
}

// Reads the parent and the name at the cursor.
std::expected<std::pair<std::uint64_t, std::string>, std::string> read_parent_and_name(ByteCursor& cur,
                                                                                       const KindTexts& t) {
  auto parent = read_or_text(cur.u64());
  if (!parent) return std::unexpected(parent.error());
  auto len = read_or_text(cur.u16());
  if (!len) return std::unexpected(len.error());
  // Takes the whole 240-byte buffer whatever the name's length, so the cursor lands on offset 250.
  // Taking just the name would make the next field start inside the padding.
  auto buf = cur.take(kNodeNameMax);
  if (!buf) return std::unexpected(fmt::format("{} plaintext too short (name_buf)", t.label));
  // A stored length above the buffer is cut to it, so 300 reads as 240 and the range below stays
  // inside `buf`.
  const std::size_t n = std::min<std::size_t>(*len, kNodeNameMax);
  std::string name(buf->begin(), buf->begin() + static_cast<std::ptrdiff_t>(n));
  // An empty fault text means the name is valid UTF-8.
  if (std::string fault = utf8_fault(name); !fault.empty()) return std::unexpected(step_text(kLeadUtf8, fault));
  return std::pair{*parent, std::move(name)};
}

}  // namespace

// The size is tested first, so fewer than four bytes give false and are not read past.
bool has_node_magic(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= kNodeMagic.size() && std::equal(kNodeMagic.begin(), kNodeMagic.end(), bytes.begin());
}

std::string_view node_kind_label(std::uint8_t kind) {
  if (kind == kNodeKindDir) return kDirLabel;
  if (kind == kNodeKindFile) return kFileLabel;
  return {};
}

// Kind comes before version here, at 16 and 17, while the header has version at 4 and kind at 5.
// The key uid fills 18 to 33 and is not in the header, so opening a node needs it from the caller.
std::array<std::uint8_t, kNodeAadLen> node_aad(std::uint64_t vault_id, std::uint64_t node_id, std::uint8_t kind,
                                               const KeyUid& key_uid) {
  std::array<std::uint8_t, kNodeAadLen> ad{};
  put_u64le(ad, 0, vault_id);
  put_u64le(ad, 8, node_id);
  ad[16] = kind;
  ad[17] = kNodeVersion;
  std::copy(key_uid.begin(), key_uid.end(), ad.begin() + 18);
  return ad;
}

std::expected<std::vector<std::uint8_t>, std::string> encrypt_dir_node(const IntegrityKeys& keys, const KeyUid& key_uid,
                                                                       const DirNode& node) {
  // Zero is what the root folder carries as its parent, so no folder may have it as its own id.
  if (node.dir_id == 0) return std::unexpected("dir_id must be non-zero");
  const auto plain = plaintext_with_name(kDirNodePlainLen, node.parent_object_id, node.name);
  return seal_node(keys, key_uid, kNodeKindDir, node.vault_id, node.dir_id, plain);
}

std::expected<std::vector<std::uint8_t>, std::string> encrypt_file_node(const IntegrityKeys& keys,
                                                                        const KeyUid& key_uid, const FileNode& node) {
  if (node.file_id == 0) return std::unexpected("file_id must be non-zero");
  // Only the lower bound can be tested, as the key's length is not known here.
  // read_file_seed_slice tests the upper one.
  if (node.file_seed_start_abs < kKeyHeaderLen) return std::unexpected(std::string(kSeedOverlapsKeyHeader));
  auto plain = plaintext_with_name(kFileNodePlainLen, node.parent_object_id, node.name);
  put_u64le(plain, kSeedAt, node.file_seed_start_abs);
  put_u64le(plain, kBlobIdAt, node.blob_id);
  plain[kContentKindAt] = node.content_kind;
  put_u64le(plain, kDataLenAt, node.data_len);
  put_u64le(plain, kLastEncryptedAt, node.last_encrypted_unix);
  return seal_node(keys, key_uid, kNodeKindFile, node.vault_id, node.file_id, plain);
}

// Reads just the parent and the name, the first 250 bytes of the plaintext. The reserved bytes
// after them are not looked at, so a node with something there still opens.
std::expected<DirNode, std::string> decrypt_dir_node(const IntegrityKeys& keys, const KeyUid& key_uid,
                                                     std::span<const std::uint8_t> bytes) {
  auto opened = open_node(keys, key_uid, bytes, kDirTexts);
  if (!opened) return std::unexpected(opened.error());
  // The cursor reads from a span of opened->plain, so `opened` has to stay alive and unmoved until
  // the last field is read.
  ByteCursor cur(opened->plain.span());
  auto head = read_parent_and_name(cur, kDirTexts);
  if (!head) return std::unexpected(head.error());
  // Filled by position: three of the members are 64-bit integers, so reordering them in DirNode
  // would swap values here without a compile error.
  return DirNode{opened->vault_id, opened->node_id, head->first, std::move(head->second)};
}

std::expected<FileNode, std::string> decrypt_file_node(const IntegrityKeys& keys, const KeyUid& key_uid,
                                                       std::span<const std::uint8_t> bytes) {
  auto opened = open_node(keys, key_uid, bytes, kFileTexts);
  if (!opened) return std::unexpected(opened.error());
  ByteCursor cur(opened->plain.span());
  auto head = read_parent_and_name(cur, kFileTexts);
  if (!head) return std::unexpected(head.error());
  FileNode node;
  node.vault_id = opened->vault_id;
  node.file_id = opened->node_id;
  node.parent_object_id = head->first;
  node.name = std::move(head->second);
  // These reads follow the offsets encrypt_file_node writes to. Seed offset, blob id and content
  // kind are required, and a plaintext that ends before them is an error.
  auto seed = read_or_text(cur.u64());
  if (!seed) return std::unexpected(seed.error());
  auto blob = read_or_text(cur.u64());
  if (!blob) return std::unexpected(blob.error());
  auto kind = cur.u8();
  if (!kind) return std::unexpected("FileNode plaintext too short (content_kind)");
  node.file_seed_start_abs = *seed;
  node.blob_id = *blob;
  node.content_kind = *kind;
  // Older nodes may end before these two fields; they read as 0.
  if (cur.remaining() >= 8) node.data_len = *cur.u64();
  // Depends on data_len having been taken first: a plaintext of 275 bytes holds data_len and
  // leaves this at 0, one of 267 has neither. Testing remaining() beforehand is what allows the
  // unchecked dereference.
  if (cur.remaining() >= 8) node.last_encrypted_unix = *cur.u64();
  return node;
}

}  // namespace qs
