/*
 * Turns a vault's node files into a flat list whose entries name their parent by id text. Each
 * node is converted as it is met, using only its own fields; once the list is complete, a second
 * pass moves the nodes picked by detached_tops to the top level, and the sort comes last.
 * tree_node_order and sort_tree_nodes share one comparison, so both give the same order.
 */
#include "vault_ops/vault_tree.hpp"

#include <algorithm>
#include <numeric>

#include <fmt/format.h>

#include "base/paths.hpp"
#include "base/unicode_case.hpp"
#include "vault/objects/node_files.hpp"
#include "vault/objects/stage1_nodes.hpp"
#include "vault/objects/tree_links.hpp"
#include "vault_ops/vault_context.hpp"

namespace qs {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTopLevel = "#";

// Vault 0x2a and node 7 give "v000000000000002a-o0000000000000007".
std::string tree_id(std::uint64_t vault_id, std::uint64_t node_id) {
  return fmt::format("v{:016x}-o{:016x}", vault_id, node_id);
}

TreeNode tree_node_of(const StoredNode& node, std::uint64_t vault_id, const fs::path& path) {
  TreeNode t;
  const std::uint64_t id = node_id(node);
  const std::uint64_t parent = node_parent(node);
  t.id = tree_id(vault_id, id);
  // A node that names itself as parent also goes to the top, since it would otherwise be its own
  // child. The data record keeps the stored parent, which get_vault_tree needs for its links.
  t.parent = (parent == 0 || parent == kRootDirId || parent == id) ? std::string(kTopLevel) : tree_id(vault_id, parent);
  t.data.vault_id = vault_id;
  t.data.file_object_id = id;
  t.data.parent_object_id = parent;
  t.data.oc_path = path_display(path);
  if (const auto* f = std::get_if<FileNode>(&node)) {
    t.text = f->name;
    t.icon = "jstree-file";
    t.data.object_type = kObjectTypeFile;
    t.data.data_len = f->data_len;
    t.data.last_encrypted_unix = f->last_encrypted_unix;
    t.data.start_offset = f->file_seed_start_abs;
  } else {
    t.text = std::get<DirNode>(node).name;
    t.icon = "jstree-folder";
    t.data.object_type = kObjectTypeFolder;
  }
  return t;
}

// Folders (1) before files (0), then the lower-case names, then the ids.
bool key_before(std::uint8_t type_a, std::string_view lower_a, std::string_view id_a, std::uint8_t type_b,
                std::string_view lower_b, std::string_view id_b) {
  if (type_a != type_b) return type_a > type_b;
  if (lower_a != lower_b) return lower_a < lower_b;
  // Ids from tree_id have a fixed width, so within one vault their text order is their numeric
  // order.
  return id_a < id_b;
}

}  // namespace

bool tree_node_order(const TreeNode& a, const TreeNode& b) {
  return key_before(a.data.object_type, unicode_lower(a.text), a.id, b.data.object_type, unicode_lower(b.text), b.id);
}

void sort_tree_nodes(std::vector<TreeNode>& nodes) {
  std::vector<std::string> lower;
  lower.reserve(nodes.size());
  for (const auto& n : nodes) lower.push_back(unicode_lower(n.text));
  // Sorts indices rather than nodes, so lower[i] keeps belonging to nodes[i]. Folder "b", file "a"
  // and folder "A" give the order 2, 0, 1.
  std::vector<std::size_t> order(nodes.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return key_before(nodes[a].data.object_type, lower[a], nodes[a].id, nodes[b].data.object_type, lower[b],
                      nodes[b].id);
  });
  std::vector<TreeNode> sorted;
  sorted.reserve(nodes.size());
  // Each index occurs once and the comparisons are over, so no moved-from node is read.
  for (std::size_t i : order) sorted.push_back(std::move(nodes[i]));
  nodes = std::move(sorted);
}

std::expected<std::vector<TreeNode>, std::string> get_vault_tree(const AppState& state, SecretStore& pad_keys,
                                                                 std::uint64_t vault_id) {
  auto ctx = open_vault_context(state, pad_keys, vault_id,
                                {DriveRule::MasterElseSlave, StoreFolders::Nodes, FolderFailure::Ignore});
  if (!ctx) return std::unexpected(std::move(ctx.error()));

  std::vector<TreeNode> nodes;
  for_each_stored_node(ctx->primary_folder, ctx->integrity(), ctx->key_uid(),
                       [&](const fs::path& path, StoredNode& node) {
                         if (node_vault_id(node) != vault_id) return;
                         // The root folder gets no entry because its children already point at
                         // "#".
                         if (!is_file_node(node) && node_id(node) == kRootDirId) return;
                         nodes.push_back(tree_node_of(node, vault_id, path));
                       });
  // A node whose folder is gone, or that stands in a loop of folders, is
  // shown at the top rather than under a parent the tree never reaches.
  std::unordered_map<std::uint64_t, NodeLink> links;
  links.reserve(nodes.size());
  for (const TreeNode& n : nodes)
    links[n.data.file_object_id] = NodeLink{n.data.parent_object_id, n.data.object_type == kObjectTypeFolder};
  // Needs the complete list, as a parent may be met after its child. Node 5 under an absent folder
  // 9 moves to "#", while its data still says 9.
  const auto tops = detached_tops(links);
  for (TreeNode& n : nodes)
    if (tops.contains(n.data.file_object_id)) n.parent = std::string(kTopLevel);
  sort_tree_nodes(nodes);
  return nodes;
}

}  // namespace qs
