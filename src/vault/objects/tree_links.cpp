/*
 * Follows parent links upward from the nodes and collects the top of each broken chain. A walk
 * ends at the root, at a broken link or at a node already marked, so a node is walked once and the
 * result does not depend on the map's order.
 */
#include "vault/objects/tree_links.hpp"

#include <algorithm>
#include <vector>

#include "vault/objects/stage1_nodes.hpp"

namespace qs {

std::unordered_set<std::uint64_t> detached_tops(const std::unordered_map<std::uint64_t, NodeLink>& nodes) {
  enum class Mark : std::uint8_t { OnPath, Done };
  std::unordered_map<std::uint64_t, Mark> marks;
  marks.reserve(nodes.size());
  std::unordered_set<std::uint64_t> tops;
  std::vector<std::uint64_t> path;
  for (const auto& node : nodes) {
    const std::uint64_t start = node.first;
    if (marks.contains(start)) continue;
    path.clear();
    std::uint64_t at = start;
    for (;;) {
      marks[at] = Mark::OnPath;
      path.push_back(at);
      const std::uint64_t parent = nodes.at(at).parent;
      if (parent == 0 || parent == kRootDirId || parent == at) break;
      const auto up = nodes.find(parent);
      if (up == nodes.end() || !up->second.is_folder) {
        tops.insert(at);
        break;
      }
      const auto mark = marks.find(parent);
      if (mark == marks.end()) {
        at = parent;
        continue;
      }
      if (mark->second == Mark::OnPath) {
        // A loop: from the parent's place on this path to its end.
        const auto from = std::find(path.begin(), path.end(), parent);
        // With 5 under 7, 7 under 9 and 9 under 7, a walk from 5 ends at 9; the loop is 7 and 9,
        // so 7 is the top and 5 stays below it.
        tops.insert(*std::min_element(from, path.end()));
      }
      break;
    }
    // Left OnPath, these nodes would look like a loop to a later walk, whose own path does not
    // hold the parent it searches for.
    for (std::uint64_t id : path) marks[id] = Mark::Done;
  }
  return tops;
}

}  // namespace qs
