#pragma once
// The commands that shape a vault's tree: a new folder, a new name for a
// folder or file, and the deletion of files and whole folders. Each reads
// the primary, changes it first and then every mirror, holding the vault's
// lock from its first read of a node to its last write or removal.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/secret_store.hpp"
#include "state/app_state.hpp"
#include "vault_ops/vault_context.hpp"

namespace qs {

// A new folder as the page asks for it: its name, trimmed, and its parent.
struct NewFolder {
  std::uint64_t parent = 0;  // below 2: the root
  std::string name;
};

// The context a new folder is made in: MASTER only, the primary's n folder
// made ("create primary n dir '{}': {}").
inline constexpr ContextRules kNewFolderRules{DriveRule::MasterOnly, StoreFolders::Nodes, FolderFailure::Fail};

// The parent is parentObjectIdHex when given (parsed even when blank),
// else parentFileObjectId, else the root. "folder name must not be empty",
// the hex texts.
std::expected<NewFolder, std::string> new_folder_request(std::optional<std::uint64_t> parent_file_object_id,
                                                         const std::optional<std::string>& parent_object_id_hex,
                                                         const std::string& name);

// In a context of kNewFolderRules: "parent folder not found: {:016x}",
// "parent folder is not a valid DirNode: {:016x}", "failed to allocate
// unique dir_id", the sealing and write texts. Answers the new id as 16
// lower-case hex digits.
std::expected<std::string, std::string> create_vault_folder(VaultContext& ctx, const NewFolder& folder);

// "new name must not be empty", the hex texts,
// "cannot rename root folder", the context's texts, "object not found:
// {:016x}", "not a Stage 1 node object", "failed to decrypt FileNode",
// "failed to decrypt DirNode", "unknown node kind", "node belongs to a
// different vault", the sealing and write texts. A node missing at the
// primary is first healed from the first mirror whose copy opens as this
// node of this vault.
std::expected<void, std::string> rename_vault_object(const AppState& state, SecretStore& pad_keys,
                                                     std::uint64_t vault_id, const std::string& file_object_id_hex,
                                                     const std::string& new_name);

// Nothing given: done at once. Every id is checked before anything goes
// ("unknown object id {:016x} in delete_vault_objects"); then the nodes, the
// nodes below the folders and the blob folders of the files are removed at
// the primary and at every mirror, failures there ignored.
std::expected<void, std::string> delete_vault_objects(const AppState& state, SecretStore& pad_keys,
                                                      std::uint64_t vault_id,
                                                      const std::optional<std::vector<std::string>>& ids_hex);

// Removes one object's files at one location, ignoring every failure: the
// node file, its shard folder when empty, and for a file the folder of all
// its blobs with the two shard folders above it when they become empty.
void delete_object_files(const std::filesystem::path& vault_folder, std::uint64_t id, bool is_file);

}  // namespace qs
