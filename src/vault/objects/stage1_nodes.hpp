#pragma once
// Folder and file nodes of a vault's store. A node file is a 24-byte clear
// header ("ONOD", version 1, kind, two reserved bytes, vault_id, node id)
// followed by the AES-SIV seal of the node's plaintext under the header key
// of the integrity keys. The associated data binds the vault id, the node
// id, the kind, the version and the key uid, so a node moved to another
// vault, id or key fails to open.
//
// DirNode plaintext (314 bytes): parent u64, name length u16 (at most 240),
// 240-byte name buffer, 64 reserved bytes. FileNode plaintext (331 bytes):
// parent, name length, name buffer, file_seed_start_abs u64, blob_id u64,
// content_kind u8, data_len u64, last_encrypted_unix u64, 48 reserved bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/hex.hpp"
#include "crypto/aes_siv.hpp"
#include "key_pad/integrity_keys.hpp"
#include "key_pad/key_header.hpp"

namespace qs {

inline constexpr std::array<std::uint8_t, 4> kNodeMagic = {'O', 'N', 'O', 'D'};
inline constexpr std::size_t kNodeKindAt = 5;
inline constexpr std::size_t kNodeHeaderLen = 24;
inline constexpr std::size_t kNodeAadLen = 34;
static_assert(8 + 8 + 1 + 1 + 16 == kNodeAadLen);
inline constexpr std::size_t kNodeNameMax = 240;
inline constexpr std::size_t kDirNodePlainLen = 314;
inline constexpr std::size_t kFileNodePlainLen = 331;
static_assert(8 + 2 + kNodeNameMax + 64 == kDirNodePlainLen);
static_assert(8 + 2 + kNodeNameMax + 8 + 8 + 1 + 8 + 8 + 48 == kFileNodePlainLen);
inline constexpr std::size_t kDirNodeFileLen = kNodeHeaderLen + kAesSivTagBytes + kDirNodePlainLen;
inline constexpr std::size_t kFileNodeFileLen = kNodeHeaderLen + kAesSivTagBytes + kFileNodePlainLen;
static_assert(kDirNodeFileLen == 354 && kFileNodeFileLen == 371);

inline constexpr std::uint8_t kNodeVersion = 1;
inline constexpr std::uint8_t kNodeKindDir = 1;
inline constexpr std::uint8_t kNodeKindFile = 2;
inline constexpr std::uint8_t kContentKindBlob = 1;
// The root folder of every vault.
inline constexpr std::uint64_t kRootDirId = 1;

struct DirNode {
  std::uint64_t vault_id = 0;
  std::uint64_t dir_id = 0;
  std::uint64_t parent_object_id = 0;  // 0 for the root folder
  std::string name;

  friend bool operator==(const DirNode&, const DirNode&) = default;
};

struct FileNode {
  std::uint64_t vault_id = 0;
  std::uint64_t file_id = 0;
  std::uint64_t parent_object_id = 0;
  std::string name;
  // Logical key-file offset (header included) of the 64-byte seed slice.
  std::uint64_t file_seed_start_abs = 0;
  std::uint64_t blob_id = 0;
  std::uint8_t content_kind = kContentKindBlob;  // returned as stored; callers refuse others
  std::uint64_t data_len = 0;
  std::uint64_t last_encrypted_unix = 0;

  friend bool operator==(const FileNode&, const FileNode&) = default;
};

// Whether the bytes begin with the node magic.
bool has_node_magic(std::span<const std::uint8_t> bytes);
// "DirNode" for the folder kind, "FileNode" for the file kind, "" for any other.
std::string_view node_kind_label(std::uint8_t kind);

// vault_id | node_id | kind | version | key_uid.
std::array<std::uint8_t, kNodeAadLen> node_aad(std::uint64_t vault_id, std::uint64_t node_id, std::uint8_t kind,
                                               const KeyUid& key_uid);

// A name longer than 240 bytes keeps its longest prefix that ends on a
// character boundary. "dir_id must be non-zero", "file_id must be non-zero",
// "file_seed_start_abs overlaps key header", "SIV encrypt: {}".
std::expected<std::vector<std::uint8_t>, std::string> encrypt_dir_node(const IntegrityKeys& keys, const KeyUid& key_uid,
                                                                       const DirNode& node);
std::expected<std::vector<std::uint8_t>, std::string> encrypt_file_node(const IntegrityKeys& keys,
                                                                        const KeyUid& key_uid, const FileNode& node);

// Checks in order: "DirNode too short", "DirNode magic mismatch",
// "unsupported DirNode version {}", "DirNode kind mismatch", "SIV decrypt: {}",
// then the plaintext: "buffer underflow", "DirNode plaintext too short
// (name_buf)", "utf8: {}" (FileNode texts alike, and "FileNode plaintext too
// short (content_kind)"). data_len and last_encrypted_unix read as 0 when a
// shorter plaintext lacks them. The ids come from the header and are not
// compared with anything: callers check that a node is the one they asked for.
std::expected<DirNode, std::string> decrypt_dir_node(const IntegrityKeys& keys, const KeyUid& key_uid,
                                                     std::span<const std::uint8_t> bytes);
std::expected<FileNode, std::string> decrypt_file_node(const IntegrityKeys& keys, const KeyUid& key_uid,
                                                       std::span<const std::uint8_t> bytes);

}  // namespace qs
