#include "vault_ops/vault_layout.hpp"

#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/fail.hpp"
#include "base/text.hpp"
#include "files/whole_file.hpp"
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

struct Move {
  std::uint64_t id = 0;
  std::uint64_t parent = kRootDirId;
};

struct LayoutEntry {
  std::uint64_t parent = 0;
  bool is_file = false;
};

using LayoutIndex = std::unordered_map<std::uint64_t, LayoutEntry>;

std::expected<Move, std::string> parse_change(const VaultLayoutChangeDto& c) {
  auto id = parse_hex_u64_named(c.file_object_id_hex, kFileObjectIdField);
  if (!id) return fail(std::move(id.error()));
  Move m{*id, kRootDirId};
  if (c.parent_object_id_hex && !is_blank(*c.parent_object_id_hex)) {
    auto parent = parse_hex_u64_named(*c.parent_object_id_hex, kParentObjectIdField);
    if (!parent) return fail(std::move(parent.error()));
    m.parent = *parent == 0 ? kRootDirId : *parent;
  }
  return m;
}

std::expected<void, std::string> check_change(const LayoutIndex& index, const Move& m) {
  if (m.id == 0) return fail("file_object_id must not be 0");
  if (m.id == kRootDirId) return fail("cannot move root folder");
  if (m.id == m.parent) return fail("parent_object_id must not be equal to file_object_id");
  if (!index.contains(m.id)) return fail(fmt::format("unknown object id {:016x} in layout changes", m.id));
  if (m.parent != kRootDirId) {
    const auto p = index.find(m.parent);
    if (p == index.end()) return fail(fmt::format("unknown parent id {:016x} in layout changes", m.parent));
    if (p->second.is_file) return fail(fmt::format("parent {:016x} is not a folder", m.parent));
  }
  return {};
}

// The chain of final parents of every moved folder must reach the root. A
// loop can only come from a change, so it passes through a moved folder;
// loops already on disk elsewhere are no reason to refuse a move (they are
// shown at the top and the check repairs them), but no folder is moved into
// one. A chain that reached the root once marks each id it passed, so later
// walks stop there and the whole check is linear in the number of nodes.
std::expected<void, std::string> check_no_cycle(const LayoutIndex& index, const std::vector<Move>& moves) {
  std::unordered_map<std::uint64_t, std::uint64_t> parent_of;
  parent_of.reserve(index.size());
  for (const auto& [id, entry] : index) parent_of[id] = entry.parent;
  for (const Move& m : moves) parent_of[m.id] = m.parent;

  std::unordered_set<std::uint64_t> reaches_root;
  for (const Move& m : moves) {
    if (index.at(m.id).is_file) continue;
    std::unordered_set<std::uint64_t> visited;
    std::vector<std::uint64_t> path;
    std::uint64_t at = m.id;
    while (at != kRootDirId && !reaches_root.contains(at)) {
      if (!visited.insert(at).second) return fail(fmt::format("cycle detected in layout involving dir {:016x}", m.id));
      path.push_back(at);
      const auto next = parent_of.find(at);
      at = next == parent_of.end() ? kRootDirId : next->second;
    }
    reaches_root.insert(path.begin(), path.end());
  }
  return {};
}

std::expected<void, std::string> apply_move(const VaultContext& ctx, const Move& m) {
  auto bytes = read_whole_file(node_path(ctx.primary_folder, m.id));
  if (!bytes) return fail(fmt::format("read node '{:016x}': {}", m.id, bytes.error().text));
  // By the kind byte alone: a file without the magic fails as its kind's opener says.
  auto opened = open_stored_node(ctx.integrity(), ctx.key_uid(), *bytes);
  if (!opened) {
    const NodeOpenError& e = opened.error();
    if (!e.kind) return fail(fmt::format("node '{:016x}' is truncated", m.id));
    const std::string_view label = node_kind_label(*e.kind);
    if (label.empty()) return fail(fmt::format("unknown node kind {} for id {:016x}", *e.kind, m.id));
    return fail(fmt::format("open {} '{:016x}': {}", label, m.id, e.text));
  }
  StoredNode& node = *opened;
  if (node_parent(node) == m.parent) return {};
  set_node_parent(node, m.parent);
  auto sealed = seal_stored_node(ctx.integrity(), ctx.key_uid(), node);
  if (!sealed) return fail(fmt::format("seal {} '{:016x}': {}", node_label(node), m.id, sealed.error()));
  return write_to_locations(ctx, StoreTarget{m.id, std::nullopt}, *sealed, kTagNode);
}

}  // namespace

std::expected<void, std::string> apply_vault_layout_changes(const AppState& state, SecretStore& pad_keys,
                                                            std::uint64_t vault_id,
                                                            const std::vector<VaultLayoutChangeDto>& changes) {
  if (changes.empty()) return {};
  auto ctx = open_vault_context(state, pad_keys, vault_id, {});
  if (!ctx) return fail(std::move(ctx.error()));

  auto lock = VaultLock::take(vault_id, ctx->primary_folder);
  if (!lock) return fail(std::move(lock.error()));
  settle_deletions(*ctx);
  LayoutIndex index;
  for_each_stored_node(ctx->primary_folder, ctx->integrity(), ctx->key_uid(), [&](const fs::path&, StoredNode& node) {
    index[node_id(node)] = LayoutEntry{node_parent(node), is_file_node(node)};
  });

  std::vector<Move> moves;
  moves.reserve(changes.size());
  for (const auto& c : changes) {
    auto m = parse_change(c);
    if (!m) return fail(std::move(m.error()));
    moves.push_back(*m);
  }
  for (const Move& m : moves)
    if (auto ok = check_change(index, m); !ok) return ok;
  if (auto ok = check_no_cycle(index, moves); !ok) return ok;
  for (const Move& m : moves)
    if (auto ok = apply_move(*ctx, m); !ok) return ok;
  return {};
}

}  // namespace qs
