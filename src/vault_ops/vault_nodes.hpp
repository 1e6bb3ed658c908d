#pragma once
// A vault's node files as either kind of node, and the one rewrite of a file
// node that keeps every field it does not change.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vault/stage1_nodes.hpp"
#include "vault_ops/vault_context.hpp"

namespace qs {

using StoredNode = std::variant<DirNode, FileNode>;

// At least 6 bytes, beginning with "ONOD".
bool looks_like_node(std::span<const std::uint8_t> bytes);
// The node by its kind byte (1 folder, 2 file); nothing for any other kind,
// a short file or one that does not open under these keys.
std::optional<StoredNode> open_any_node(const IntegrityKeys& keys, const KeyUid& key_uid,
                                        std::span<const std::uint8_t> bytes);
std::expected<std::vector<std::uint8_t>, std::string> seal_node(const IntegrityKeys& keys, const KeyUid& key_uid,
                                                                const StoredNode& node);

std::uint64_t node_id(const StoredNode& node);
std::uint64_t node_vault_id(const StoredNode& node);
std::uint64_t node_parent(const StoredNode& node);
bool is_file_node(const StoredNode& node);
void set_node_parent(StoredNode& node, std::uint64_t parent);
void set_node_name(StoredNode& node, std::string name);

// Every node of the vault folder that opens under the keys, in the order
// of for_each_node_file; the files are read and opened on several threads.
void for_each_stored_node(const std::filesystem::path& vault_folder, const IntegrityKeys& keys, const KeyUid& key_uid,
                          const std::function<void(const std::filesystem::path&, StoredNode&)>& visit);

// Under the vault's lock: reads the file node at the primary, lets `change`
// edit it, seals it again and writes it to every location with the tag.
// "read node '{:016x}': {}", "open FileNode '{:016x}': {}", then the texts
// of sealing and of the primary's write.
std::expected<void, std::string> rewrite_file_node(const VaultContext& ctx, std::uint64_t file_id,
                                                   const std::function<void(FileNode&)>& change, std::string_view tag);

}  // namespace qs
