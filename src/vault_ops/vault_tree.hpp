#pragma once
// The flat list of a vault's folders and files that the page's tree view
// loads, read from the primary location alone.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/record_fields.hpp"
#include "platform/secret_store.hpp"
#include "state/app_state.hpp"

namespace qs {

struct VaultObjectRecord {
  std::uint64_t vault_id = 0;
  std::uint64_t file_object_id = 0;
  std::uint64_t parent_object_id = 0;  // as stored: 0 or 1 at the top level
  std::uint8_t object_type = 0;        // 0 file, 1 folder
  std::uint64_t data_len = 0;
  std::uint64_t last_encrypted_unix = 0;
  std::uint64_t start_offset = 0;  // the file's seed offset in the key file
  std::string oc_path;             // the node file at the primary

  friend bool operator==(const VaultObjectRecord&, const VaultObjectRecord&) = default;
};

constexpr auto record_description(RecordTag<VaultObjectRecord>) {
  return describe_record<VaultObjectRecord>(
      "VaultObjectRecord", field("vault_id", &VaultObjectRecord::vault_id),
      field("file_object_id", &VaultObjectRecord::file_object_id),
      field("parent_object_id", &VaultObjectRecord::parent_object_id),
      field("object_type", &VaultObjectRecord::object_type), field("data_len", &VaultObjectRecord::data_len),
      field("last_encrypted_unix", &VaultObjectRecord::last_encrypted_unix),
      field("start_offset", &VaultObjectRecord::start_offset), field("oc_path", &VaultObjectRecord::oc_path));
}

inline constexpr std::uint8_t kObjectTypeFile = 0;
inline constexpr std::uint8_t kObjectTypeFolder = 1;

struct TreeNode {
  std::string id;      // "v{vault:016x}-o{node:016x}"
  std::string parent;  // "#" at the top level, else the parent's id text
  std::string text;
  std::string icon;  // "jstree-file" or "jstree-folder"
  VaultObjectRecord data;

  friend bool operator==(const TreeNode&, const TreeNode&) = default;
};

constexpr auto record_description(RecordTag<TreeNode>) {
  return describe_record<TreeNode>("TreeNode", field("id", &TreeNode::id), field("parent", &TreeNode::parent),
                                   field("text", &TreeNode::text), field("icon", &TreeNode::icon),
                                   field("data", &TreeNode::data));
}

// Folders first; then the names compared by their Unicode lower-case forms as
// bytes; then the id texts.
bool tree_node_order(const TreeNode& a, const TreeNode& b);
// Sorts stably by tree_node_order (each lower-case form made once).
void sort_tree_nodes(std::vector<TreeNode>& nodes);

// The MASTER drive, else the SLAVE; the context's texts. Every node file of
// the primary that opens and belongs to this vault, the root folder left out;
// a node folder that cannot be listed gives an empty list.
std::expected<std::vector<TreeNode>, std::string> get_vault_tree(const AppState& state, SecretStore& pad_keys,
                                                                 std::uint64_t vault_id);

}  // namespace qs
