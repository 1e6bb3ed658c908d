#pragma once
// The one rewrite of a file node that keeps every field it does not change.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "vault/objects/stage1_nodes.hpp"
#include "vault_ops/vault_context.hpp"

namespace qs {

// Under the vault's lock: reads the file node at the primary, lets `change`
// edit it, seals it again and writes it to every location with the tag.
// "read node '{:016x}': {}", "open FileNode '{:016x}': {}", then the texts
// of sealing and of the primary's write.
std::expected<void, std::string> rewrite_file_node(const VaultContext& ctx, std::uint64_t file_id,
                                                   const std::function<void(FileNode&)>& change, std::string_view tag);

}  // namespace qs
