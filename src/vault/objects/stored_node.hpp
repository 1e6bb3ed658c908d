#pragma once
// A node file of either kind: the one opener that reads the kind byte and
// opens the node as that kind, the sealing of either kind, and the fields
// both kinds share. Callers word the failures in their own texts.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "key_pad/integrity_keys.hpp"
#include "key_pad/key_header.hpp"
#include "vault/objects/stage1_nodes.hpp"

namespace qs {

using StoredNode = std::variant<DirNode, FileNode>;

// The first check the bytes failed, in the order the opener makes them.
enum class NodeFault : std::uint8_t {
  TooShort,     // fewer bytes than the magic
  NotNode,      // not the node magic
  NoKind,       // the bytes end before the kind byte
  UnknownKind,  // a kind byte of neither kind
  Unopened,     // the kind's own opener refused them
};

struct NodeOpenError {
  NodeFault fault = NodeFault::TooShort;
  std::optional<std::uint8_t> kind;  // the kind byte, when the bytes reach it
  // Whenever the kind byte names a kind, also for bytes without the magic:
  // the text of that kind's opener (decrypt_dir_node, decrypt_file_node).
  std::string text;
};

// The node by its kind byte (1 folder, 2 file). The ids in its header are
// not compared with anything.
std::expected<StoredNode, NodeOpenError> open_stored_node(const IntegrityKeys& keys, const KeyUid& key_uid,
                                                          std::span<const std::uint8_t> bytes);
// The texts of encrypt_dir_node and encrypt_file_node.
std::expected<std::vector<std::uint8_t>, std::string> seal_stored_node(const IntegrityKeys& keys, const KeyUid& key_uid,
                                                                       const StoredNode& node);

std::uint64_t node_id(const StoredNode& node);
std::uint64_t node_vault_id(const StoredNode& node);
std::uint64_t node_parent(const StoredNode& node);
bool is_file_node(const StoredNode& node);
// "DirNode" or "FileNode".
std::string_view node_label(const StoredNode& node);
void set_node_parent(StoredNode& node, std::uint64_t parent);
void set_node_name(StoredNode& node, std::string name);

}  // namespace qs
