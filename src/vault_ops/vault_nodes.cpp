/*
 * Holds the vault's lock across the whole read, decrypt, edit, seal and write, so the node written
 * back derives from the bytes read under that same lock.
 */
#include "vault_ops/vault_nodes.hpp"

#include <fmt/format.h>

#include "files/whole_file.hpp"
#include "vault/objects/store_layout.hpp"
#include "vault/objects/vault_lock.hpp"

namespace qs {

std::expected<void, std::string> rewrite_file_node(const VaultContext& ctx, std::uint64_t file_id,
                                                   const std::function<void(FileNode&)>& change, std::string_view tag) {
  auto lock = VaultLock::take(ctx.vault_id, ctx.primary_folder);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto bytes = read_whole_file(node_path(ctx.primary_folder, file_id));
  if (!bytes) return std::unexpected(fmt::format("read node '{:016x}': {}", file_id, bytes.error().text));
  auto node = decrypt_file_node(ctx.integrity(), ctx.key_uid(), *bytes);
  if (!node) return std::unexpected(fmt::format("open FileNode '{:016x}': {}", file_id, node.error()));
  // Edits the decrypted node in place, so fields it leaves alone are sealed again as read. A
  // failed lock, read or decrypt returns before this call.
  change(*node);
  auto sealed = encrypt_file_node(ctx.integrity(), ctx.key_uid(), *node);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  return write_to_locations(ctx, StoreTarget{file_id, std::nullopt}, *sealed, tag);
}

}  // namespace qs
