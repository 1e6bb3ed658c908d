/*
 * Puts nodes whose chain of parents never reaches the root back directly under it. The primary's
 * nodes are opened into a map, their parent links go to detached_tops, and each id that comes back
 * gets the root as its parent and is sealed again. Only the top of a broken chain is rewritten, so
 * what hangs below it keeps its own parent and comes along.
 */
#include "vault/check/tree_repair.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <unordered_map>
#include <vector>

#include "base/paths.hpp"
#include "files/atomic_write.hpp"
#include "files/whole_file.hpp"
#include "vault/objects/stage1_nodes.hpp"
#include "vault/objects/store_layout.hpp"
#include "vault/objects/stored_node.hpp"
#include "vault/objects/tree_links.hpp"
#include "vault/objects/vault_texts.hpp"

namespace qs {

namespace fs = std::filesystem;

namespace {

// `entry` points into the scan's inventory, so the scan must outlive the map that holds these.
struct PrimaryNode {
  const InventoryEntry* entry = nullptr;
  StoredNode node;
};

// The nodes of this vault that open at the primary, by id.
std::map<std::uint64_t, PrimaryNode> primary_nodes(const ObjectScan& scan, std::uint64_t vault_id) {
  std::map<std::uint64_t, PrimaryNode> out;
  const UsableLocation& primary = scan.locations.front();
  for (const auto& [key, entry] : scan.inventory->objects) {
    // paths runs parallel to locations: the front one belongs to the primary, and it is empty when
    // the primary has no copy of the object.
    if (entry.kind != ObjectKind::Node || !entry.paths.front()) continue;
    auto fd = open_store_file(primary.folder.get(), *entry.paths.front());
    if (!fd) continue;
    auto bytes = read_whole_fd(fd->get());
    if (!bytes) continue;
    auto node = open_stored_node(*scan.keys, scan.inventory->key_uid, *bytes);
    // A node skipped here is also absent from the links, so its children are judged as if it were
    // gone.
    if (!node || node_vault_id(*node) != vault_id || node_id(*node) != entry.node_id) continue;
    out.emplace(entry.node_id, PrimaryNode{&entry, std::move(*node)});
  }
  return out;
}

// Writes the node's new bytes at `rel` below one location, never through a link.
std::expected<void, std::string> write_node_at(const UsableLocation& at, const std::string& rel,
                                               const std::vector<std::uint8_t>& bytes) {
  auto folder = open_store_folder(at.folder.get(), at.vault_folder, rel_folder(rel), true);
  if (!folder) return std::unexpected(folder.error().text);
  // Going through the open descriptor keeps the write in the folder just checked, even if its path
  // changes meanwhile; `folder` must stay open until the write returns.
  const fs::path by_fd = fs::path(fmt::format("/proc/self/fd/{}", folder->get())) / std::string(rel_file_name(rel));
  return atomic_write_file(by_fd, bytes, kTagNode);
}

}  // namespace

void repair_detached_nodes(const ObjectScan& scan, std::uint64_t vault_id, IntegrityRunResult& result) {
  if (!scan.inventory || scan.locations.empty() || !scan.keys) return;
  std::map<std::uint64_t, PrimaryNode> nodes = primary_nodes(scan, vault_id);
  std::unordered_map<std::uint64_t, NodeLink> links;
  links.reserve(nodes.size());
  for (const auto& [id, n] : nodes) links[id] = NodeLink{node_parent(n.node), !is_file_node(n.node)};
  const auto detached = detached_tops(links);
  std::vector<std::uint64_t> tops(detached.begin(), detached.end());
  // Sorting by id gives the writes and summaries the same order in each run.
  std::sort(tops.begin(), tops.end());

  for (std::uint64_t id : tops) {
    PrimaryNode& n = nodes.at(id);
    set_node_parent(n.node, kRootDirId);
    auto sealed = seal_stored_node(*scan.keys, scan.inventory->key_uid, n.node);
    if (!sealed) {
      result.summaries.push_back(fmt::format(kRepairWriteFailed, n.entry->display_name,
                                             scan.locations.front().info.display_name, sealed.error()));
      result.ok = false;
      continue;
    }
    const std::string& rel = *n.entry->paths.front();
    // The primary first: a mirror never gets a change its primary lacks.
    bool primary_written = false;
    for (const UsableLocation& at : scan.locations) {
      if (auto ok = write_node_at(at, rel, *sealed); !ok) {
        result.summaries.push_back(
            fmt::format(kRepairWriteFailed, n.entry->display_name, at.info.display_name, ok.error()));
        result.ok = false;
        // A failed primary ends this node's writes, while a failed mirror is only reported. With
        // three locations and the second failing, the third is still written, `ok` is false and
        // the repair still counts.
        if (!primary_written) break;
        continue;
      }
      primary_written = true;
    }
    if (!primary_written) continue;
    result.had_repairs = true;
    result.summaries.push_back(fmt::format(
        "Integrity repair: '{}' lay outside the vault's tree and was put at its top level.", n.entry->display_name));
  }
}

}  // namespace qs
