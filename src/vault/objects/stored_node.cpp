/*
 * Opens and seals node files whose kind is known only from a byte inside them. The opener checks
 * length, magic and kind byte in turn, then hands the whole buffer to that kind's decryptor and
 * wraps the result in a variant; sealing picks the encryptor from the variant's alternative. The
 * other functions read or change shared fields in memory, so a change reaches the disk only once
 * the node is sealed again and written.
 */
#include "vault/objects/stored_node.hpp"

namespace qs {

namespace {

// Moves the decrypted node into the variant, or the decryptor's text into an Unopened error beside
// the kind that was tried.
template <class Node>
std::expected<StoredNode, NodeOpenError> as_stored(std::expected<Node, std::string> opened, std::uint8_t kind) {
  if (!opened) return std::unexpected(NodeOpenError{NodeFault::Unopened, kind, std::move(opened.error())});
  return StoredNode(std::move(*opened));
}

// Takes any kind but the folder's for a file, so callers check the byte with is_node_kind first.
std::expected<StoredNode, NodeOpenError> open_as_kind(const IntegrityKeys& keys, const KeyUid& key_uid,
                                                      std::span<const std::uint8_t> bytes, std::uint8_t kind) {
  if (kind == kNodeKindDir) return as_stored(decrypt_dir_node(keys, key_uid, bytes), kind);
  return as_stored(decrypt_file_node(keys, key_uid, bytes), kind);
}

bool is_node_kind(std::uint8_t kind) { return kind == kNodeKindDir || kind == kNodeKindFile; }

}  // namespace

std::expected<StoredNode, NodeOpenError> open_stored_node(const IntegrityKeys& keys, const KeyUid& key_uid,
                                                          std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kNodeMagic.size()) return std::unexpected(NodeOpenError{NodeFault::TooShort, {}, {}});
  std::optional<std::uint8_t> kind;
  // Stays unset when the bytes stop before the kind's offset, which is reported as NoKind only
  // once the magic has matched.
  if (bytes.size() > kNodeKindAt) kind = bytes[kNodeKindAt];
  if (!has_node_magic(bytes)) {
    NodeOpenError e{NodeFault::NotNode, kind, {}};
    // The bytes are refused whatever happens here: the decryptor runs for its error text, which
    // stays empty should it accept them.
    if (kind && is_node_kind(*kind))
      if (auto refused = open_as_kind(keys, key_uid, bytes, *kind); !refused) e.text = std::move(refused.error().text);
    return std::unexpected(std::move(e));
  }
  if (!kind) return std::unexpected(NodeOpenError{NodeFault::NoKind, {}, {}});
  if (!is_node_kind(*kind)) return std::unexpected(NodeOpenError{NodeFault::UnknownKind, kind, {}});
  return open_as_kind(keys, key_uid, bytes, *kind);
}

std::expected<std::vector<std::uint8_t>, std::string> seal_stored_node(const IntegrityKeys& keys, const KeyUid& key_uid,
                                                                       const StoredNode& node) {
  if (const auto* d = std::get_if<DirNode>(&node)) return encrypt_dir_node(keys, key_uid, *d);
  return encrypt_file_node(keys, key_uid, std::get<FileNode>(node));
}

std::uint64_t node_id(const StoredNode& node) {
  if (const auto* d = std::get_if<DirNode>(&node)) return d->dir_id;
  return std::get<FileNode>(node).file_id;
}

std::uint64_t node_vault_id(const StoredNode& node) {
  return std::visit([](const auto& n) { return n.vault_id; }, node);
}

std::uint64_t node_parent(const StoredNode& node) {
  return std::visit([](const auto& n) { return n.parent_object_id; }, node);
}

bool is_file_node(const StoredNode& node) { return std::holds_alternative<FileNode>(node); }

std::string_view node_label(const StoredNode& node) {
  return node_kind_label(is_file_node(node) ? kNodeKindFile : kNodeKindDir);
}

void set_node_parent(StoredNode& node, std::uint64_t parent) {
  std::visit([&](auto& n) { n.parent_object_id = parent; }, node);
}

void set_node_name(StoredNode& node, std::string name) {
  std::visit([&](auto& n) { n.name = std::move(name); }, node);
}

}  // namespace qs
