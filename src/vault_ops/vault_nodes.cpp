#include "vault_ops/vault_nodes.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "files/whole_file.hpp"
#include "vault/stage1_nodes.hpp"
#include "vault/store_layout.hpp"
#include "vault_ops/vault_lock.hpp"

namespace qs {

namespace {}  // namespace

bool looks_like_node(std::span<const std::uint8_t> bytes) {
  return bytes.size() > kNodeKindAt && std::equal(kNodeMagic.begin(), kNodeMagic.end(), bytes.begin());
}

std::optional<StoredNode> open_any_node(const IntegrityKeys& keys, const KeyUid& key_uid,
                                        std::span<const std::uint8_t> bytes) {
  if (!looks_like_node(bytes)) return std::nullopt;
  switch (bytes[kNodeKindAt]) {
    case kNodeKindDir:
      if (auto d = decrypt_dir_node(keys, key_uid, bytes)) return StoredNode(std::move(*d));
      return std::nullopt;
    case kNodeKindFile:
      if (auto f = decrypt_file_node(keys, key_uid, bytes)) return StoredNode(std::move(*f));
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

void for_each_stored_node(const std::filesystem::path& vault_folder, const IntegrityKeys& keys, const KeyUid& key_uid,
                          const std::function<void(const std::filesystem::path&, StoredNode&)>& visit) {
  std::vector<std::optional<std::pair<std::filesystem::path, StoredNode>>> slots(kNodeFileBatch);
  read_node_files_in_batches(
      vault_folder,
      [&](std::size_t i, const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
        if (auto node = open_any_node(keys, key_uid, bytes)) slots[i].emplace(path, std::move(*node));
      },
      [&](std::size_t count) {
        for (std::size_t i = 0; i < count; ++i)
          if (slots[i]) {
            visit(slots[i]->first, slots[i]->second);
            slots[i].reset();
          }
      });
}

std::expected<std::vector<std::uint8_t>, std::string> seal_node(const IntegrityKeys& keys, const KeyUid& key_uid,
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

void set_node_parent(StoredNode& node, std::uint64_t parent) {
  std::visit([&](auto& n) { n.parent_object_id = parent; }, node);
}

void set_node_name(StoredNode& node, std::string name) {
  std::visit([&](auto& n) { n.name = std::move(name); }, node);
}

std::expected<void, std::string> rewrite_file_node(const VaultContext& ctx, std::uint64_t file_id,
                                                   const std::function<void(FileNode&)>& change, std::string_view tag) {
  VaultLock lock(ctx.vault_id);
  auto bytes = read_whole_file(node_path(ctx.primary_folder, file_id));
  if (!bytes) return std::unexpected(fmt::format("read node '{:016x}': {}", file_id, bytes.error().text));
  auto node = decrypt_file_node(ctx.integrity(), ctx.key_uid(), *bytes);
  if (!node) return std::unexpected(fmt::format("open FileNode '{:016x}': {}", file_id, node.error()));
  change(*node);
  auto sealed = encrypt_file_node(ctx.integrity(), ctx.key_uid(), *node);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  return write_to_locations(ctx, StoreTarget{file_id, std::nullopt}, *sealed, tag);
}

}  // namespace qs
