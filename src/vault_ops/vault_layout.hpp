#pragma once
// Moves of files and folders to other folders of the same vault, as a batch
// that the page sends after a drag and drop: the whole batch is checked
// against the primary's tree before anything is written.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/record_fields.hpp"
#include "platform/secret_store.hpp"
#include "state/app_state.hpp"

namespace qs {

// One move: the node, and its new parent (absent, null, blank or 0: the root).
struct VaultLayoutChangeDto {
  std::string file_object_id_hex;
  std::optional<std::string> parent_object_id_hex;
};

constexpr auto record_description(RecordTag<VaultLayoutChangeDto>) {
  return describe_record<VaultLayoutChangeDto>(
      "VaultLayoutChangeDto", field("file_object_id_hex", &VaultLayoutChangeDto::file_object_id_hex),
      field("parent_object_id_hex", &VaultLayoutChangeDto::parent_object_id_hex));
}

// An empty batch is done at once; the
// context's texts (MASTER only); the hex texts; then each change in order:
// "file_object_id must not be 0", "cannot move root folder",
// "parent_object_id must not be equal to file_object_id", "unknown object id
// {:016x} in layout changes", "unknown parent id {:016x} in layout changes",
// "parent {:016x} is not a folder"; then "cycle detected in layout involving
// dir {:016x}" for the final parents. Only then each moved node is sealed
// again with its new parent ("read node '{:016x}': {}", "node '{:016x}' is
// truncated", "open DirNode '{:016x}': {}", "open FileNode '{:016x}': {}",
// "unknown node kind {} for id {:016x}", "seal DirNode '{:016x}': {}", "seal
// FileNode '{:016x}': {}", the write texts); a node already under its new
// parent is not written.
std::expected<void, std::string> apply_vault_layout_changes(const AppState& state, SecretStore& pad_keys,
                                                            std::uint64_t vault_id,
                                                            const std::vector<VaultLayoutChangeDto>& changes);

}  // namespace qs
