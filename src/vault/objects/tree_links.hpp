#pragma once
// The parent links of a vault's nodes as they stand on disk, which need not
// form a tree: a folder may be gone while its entries stay, a file node may
// be named as a parent, or folders may hold one another in a loop (written
// by two programs at once before the vault's lock held across them, or by
// hand). No entry may vanish from view for that: each chain of parents that
// never reaches the root has one node at its top, which is taken as lying
// in the root.

#include <cstdint>
#include <unordered_map>
#include <unordered_set>

namespace qs {

struct NodeLink {
  std::uint64_t parent = 0;
  bool is_folder = false;
};

// The tops of the broken chains among `nodes` (by id): a node whose parent
// is neither the root (0 or 1) nor itself nor a folder among `nodes`, and of
// each loop of parents the node with the smallest id. A node whose parent is
// itself lies in the root already and is no top. Linear in the nodes.
std::unordered_set<std::uint64_t> detached_tops(const std::unordered_map<std::uint64_t, NodeLink>& nodes);

}  // namespace qs
