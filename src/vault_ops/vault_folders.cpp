/*
 * Creates, renames and deletes the nodes of a vault's tree. Each command takes the vault's lock
 * and runs settle_deletions before it reads a node, so nodes of an interrupted deletion are not
 * mistaken for live ones. Creating and renaming seal one node and pass it to write_to_locations.
 * Deleting indexes the primary, gathers the ids below the chosen ones, and brackets the removal
 * with record_deletion and mark_deletion_settled. Finishing an interrupted deletion uses the same
 * delete_object_files.
 */
#include "vault_ops/vault_folders.hpp"

#include <unistd.h>

#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/fail.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "files/atomic_write.hpp"
#include "files/remove_tree.hpp"
#include "files/whole_file.hpp"
#include "files/write_faults.hpp"
#include "vault/objects/node_files.hpp"
#include "vault/objects/stage1_nodes.hpp"
#include "vault/objects/store_layout.hpp"
#include "vault/objects/vault_lock.hpp"
#include "vault_ops/object_id_text.hpp"
#include "vault_ops/vault_context.hpp"
#include "vault_ops/vault_deletions.hpp"

namespace qs {

namespace fs = std::filesystem;

namespace {

// The first mirror copy that opens as node `id` of this vault, written back
// to the primary (a failure of that write is ignored).
std::optional<std::vector<std::uint8_t>> heal_from_mirrors(const VaultContext& ctx, std::uint64_t id) {
  for (const fs::path& mirror : ctx.mirror_folders()) {
    auto bytes = read_whole_file(node_path(mirror, id));
    if (!bytes) continue;
    // Opening is not enough: a node copied from another id's path still opens, so its own ids are
    // compared before it may overwrite the primary's place.
    auto node = open_stored_node(ctx.integrity(), ctx.key_uid(), *bytes);
    if (!node || node_id(*node) != id || node_vault_id(*node) != ctx.vault_id) continue;
    (void)atomic_write_file(node_path(ctx.primary_folder, id), *bytes, kTagHealNode);
    return std::move(*bytes);
  }
  return std::nullopt;
}

struct IndexEntry {
  // Decides whether the walk looks for children and whether blobs are removed.
  bool is_file = false;
};

struct DeleteIndex {
  std::unordered_map<std::uint64_t, IndexEntry> entries;
  // Keyed by parent id; every child listed also has an entry.
  std::unordered_map<std::uint64_t, std::vector<std::uint64_t>> children;
};

// Sees the primary alone, so a node left only at a mirror counts as unknown. Ids come from the
// node's content, not from its path.
DeleteIndex delete_index(const VaultContext& ctx) {
  DeleteIndex index;
  for_each_stored_node(ctx.primary_folder, ctx.integrity(), ctx.key_uid(), [&](const fs::path&, StoredNode& node) {
    const std::uint64_t id = node_id(node);
    index.entries[id] = IndexEntry{is_file_node(node)};
    index.children[node_parent(node)].push_back(id);
  });
  return index;
}

}  // namespace

std::expected<NewFolder, std::string> new_folder_request(std::optional<std::uint64_t> parent_file_object_id,
                                                         const std::optional<std::string>& parent_object_id_hex,
                                                         const std::string& name) {
  const std::string_view folder_name = trim_ws(name);
  if (folder_name.empty()) return fail("folder name must not be empty");
  std::uint64_t parent = 0;
  // The hex text wins when both forms are given, and an invalid one fails instead of falling back
  // to the number.
  if (parent_object_id_hex) {
    auto parsed = parse_parent_hex_blank_refused(*parent_object_id_hex);
    if (!parsed) return fail(std::move(parsed.error()));
    parent = *parsed;
  } else if (parent_file_object_id) {
    parent = *parent_file_object_id;
  }
  // The trimmed name is a view into the argument, so it is copied here.
  return NewFolder{parent, std::string(folder_name)};
}

std::expected<std::string, std::string> create_vault_folder(VaultContext& ctx, const NewFolder& folder) {
  const std::uint64_t vault_id = ctx.vault_id;
  std::uint64_t parent = folder.parent;
  auto lock = VaultLock::take(vault_id, ctx.primary_folder);
  if (!lock) return fail(std::move(lock.error()));
  const CoveredIds& covered = settle_deletions(ctx);
  // 0 and 1 both become the root, for which no node is read; from 2 on the parent must open as a
  // folder. The lock keeps another change from deleting it before the new node is written.
  if (parent < 2) {
    parent = kRootDirId;
  } else {
    auto bytes = read_whole_file(node_path(ctx.primary_folder, parent));
    if (!bytes) return fail(fmt::format(kParentFolderNotFound, parent));
    if (!decrypt_dir_node(ctx.integrity(), ctx.key_uid(), *bytes))
      return fail(fmt::format(kParentFolderNotDirNode, parent));
  }
  // Covered ids are excluded because rename_vault_object treats them as gone, even if a node file
  // exists.
  auto new_id = alloc_node_id(ctx.primary_folder, "dir_id", covered);
  if (!new_id) return fail(std::move(new_id.error()));
  auto sealed = encrypt_dir_node(ctx.integrity(), ctx.key_uid(), DirNode{vault_id, *new_id, parent, folder.name});
  if (!sealed) return fail(std::move(sealed.error()));
  if (auto ok = write_to_locations(ctx, StoreTarget{*new_id, std::nullopt}, *sealed, kTagDirNode); !ok)
    return fail(std::move(ok.error()));
  return object_id_hex(*new_id);
}

std::expected<void, std::string> rename_vault_object(const AppState& state, SecretStore& pad_keys,
                                                     std::uint64_t vault_id, const std::string& file_object_id_hex,
                                                     const std::string& new_name) {
  // Name and id are checked before the context is opened, so bad input fails without looking for a
  // key drive.
  const std::string_view name = trim_ws(new_name);
  if (name.empty()) return fail("new name must not be empty");
  auto id = parse_hex_u64_named(file_object_id_hex, kFileObjectIdField);
  if (!id) return fail(std::move(id.error()));
  if (*id == kRootDirId) return fail("cannot rename root folder");
  auto ctx = open_vault_context(state, pad_keys, vault_id, {});
  if (!ctx) return fail(std::move(ctx.error()));

  auto lock = VaultLock::take(vault_id, ctx->primary_folder);
  if (!lock) return fail(std::move(lock.error()));
  // A deleted node is gone, whatever copy of it is left somewhere.
  if (settle_deletions(*ctx).contains(*id)) return fail(fmt::format("object not found: {:016x}", *id));
  std::vector<std::uint8_t> bytes;
  // Mirrors are asked only when the primary's file cannot be read; one that reads but does not
  // open fails below and is not replaced.
  if (auto primary = read_whole_file(node_path(ctx->primary_folder, *id))) {
    bytes = std::move(*primary);
  } else if (auto healed = heal_from_mirrors(*ctx, *id)) {
    bytes = std::move(*healed);
  } else {
    return fail(fmt::format("object not found: {:016x}", *id));
  }
  auto opened = open_stored_node(ctx->integrity(), ctx->key_uid(), bytes);
  if (!opened) {
    // The kind is read only for Unopened, where the text names it.
    switch (opened.error().fault) {
      case NodeFault::UnknownKind:
        return fail("unknown node kind");
      case NodeFault::Unopened:
        return fail(fmt::format("failed to decrypt {}", node_kind_label(*opened.error().kind)));
      default:
        return fail("not a Stage 1 node object");
    }
  }
  StoredNode& node = *opened;
  // Matters for the primary's copy; a healed one has passed this check already.
  if (node_vault_id(node) != vault_id) return fail("node belongs to a different vault");
  // Only the name changes; id and parent are sealed again as they were.
  set_node_name(node, std::string(name));
  auto sealed = seal_stored_node(ctx->integrity(), ctx->key_uid(), node);
  if (!sealed) return fail(std::move(sealed.error()));
  return write_to_locations(*ctx, StoreTarget{*id, std::nullopt}, *sealed, kTagRenameNode);
}

std::expected<void, std::string> delete_vault_objects(const AppState& state, SecretStore& pad_keys,
                                                      std::uint64_t vault_id,
                                                      const std::optional<std::vector<std::string>>& ids_hex) {
  if (!ids_hex || ids_hex->empty()) return {};
  auto ctx = open_vault_context(state, pad_keys, vault_id, {DriveRule::MasterOnly, StoreFolders::NodesAndBlobs});
  if (!ctx) return fail(std::move(ctx.error()));

  auto lock = VaultLock::take(vault_id, ctx->primary_folder);
  if (!lock) return fail(std::move(lock.error()));
  // A deletion cut short is finished first; an id it covers is gone already.
  const CoveredIds& covered = settle_deletions(*ctx);
  // Built after settling, so nodes just removed are not in it.
  const DeleteIndex index = delete_index(*ctx);
  std::unordered_set<std::uint64_t> doomed;
  std::vector<std::uint64_t> order;  // the delete set in the order it was reached
  for (const std::string& text : *ids_hex) {
    auto id = parse_hex_u64_named(text, kFileObjectIdField);
    if (!id) return fail(std::move(id.error()));
    // Makes a repeated deletion succeed. A covered id whose node has come back to the primary has
    // an entry and is deleted again.
    if (!index.entries.contains(*id) && covered.contains(*id)) continue;
    if (!index.entries.contains(*id))
      return fail(fmt::format("unknown object id {:016x} in delete_vault_objects", *id));
    // Depth first, last child first: if folder 10 holds file 11 and folder 12, and 12 holds 13,
    // the order is 10, 12, 13, 11.
    std::vector<std::uint64_t> stack{*id};
    while (!stack.empty()) {
      const std::uint64_t at = stack.back();
      stack.pop_back();
      // Keeps each id once when a request names both a folder and something inside it, and ends
      // the walk if parent links form a loop.
      if (!doomed.insert(at).second) continue;
      order.push_back(at);
      const auto entry = index.entries.find(at);
      if (entry == index.entries.end() || entry->second.is_file) continue;
      if (const auto kids = index.children.find(at); kids != index.children.end())
        stack.insert(stack.end(), kids->second.begin(), kids->second.end());
    }
  }

  // Reached with nothing to do when every id was already covered; no record is written then.
  if (order.empty()) return {};
  // Recorded at every location before the first file goes, so that a
  // deletion cut short is finished by the next change or check, and copies
  // from before it are removed wherever they come back.
  auto record = record_deletion(*ctx, order);
  // Without a record at the primary nothing is removed.
  if (!record) return fail(std::move(record.error()));
  std::vector<fs::path> folders{ctx->primary_folder};
  for (fs::path& m : ctx->mirror_folders()) folders.push_back(std::move(m));
  for (const fs::path& folder : folders)
    for (std::uint64_t id : order) delete_object_files(folder, id, index.entries.at(id).is_file);
  // Only after every location has been visited; stopping earlier leaves the record pending, and
  // repeating the removal does no harm to files already gone.
  mark_deletion_settled(*ctx, *record);
  return {};
}

// Works from the inside out, since a folder can go only once it is empty. Missing files are no
// error, which lets finish call it with is_file true for folders too.
void delete_object_files(const fs::path& vault_folder, std::uint64_t id, bool is_file) {
  // An injected fault skips this object here and, like a real failure, is not reported.
  if (!injected_write_fault(WriteStep::StoreObjectRemove)) return;
  const fs::path node = node_path(vault_folder, id);
  (void)::unlink(to_long_path(node).c_str());
  // The shard folder may hold other ids' nodes, so it goes only when empty.
  remove_dir_if_empty(node.parent_path());
  if (!is_file) return;
  const fs::path blobs = blob_dir(vault_folder, id);
  (void)remove_tree_nofollow(to_long_path(blobs));
  // The inner shard folder first: the outer one cannot be empty while it exists.
  remove_dir_if_empty(blobs.parent_path());
  remove_dir_if_empty(blobs.parent_path().parent_path());
}

}  // namespace qs
