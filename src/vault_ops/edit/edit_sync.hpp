#pragma once
// Writing a working copy back into its vault: a new blob (new id, the
// file's payload key, a fresh nonce), then the file node naming it, at the
// primary and then at every mirror, under the vault's lock from the read of
// the node to its last write, so a rename, move or delete made meanwhile is
// neither lost nor undone.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/secret_store.hpp"
#include "state/app_state.hpp"
#include "vault/objects/stage1_nodes.hpp"
#include "vault_ops/vault_context.hpp"

namespace qs {

// The shared steps of an edit session's start and of its write-back: the
// MASTER drive (none: `no_master`), the second factor through
// begin_vault_unlock ("Vault is locked: {}", "Vault is locked (2FA
// required). Unlock it first."), then the context's locations, tail and keys.
// No folder is created at the primary.
std::expected<VaultContext, std::string> open_edit_context(AppState& state, SecretStore& pad_keys,
                                                           std::uint64_t vault_id, std::string_view no_master);

// The file's node at the primary, checked to be this file of this vault and
// to hold a blob: "read file node '{:016x}': {}", "open FileNode '{:016x}':
// {}", "File node belongs to a different vault/file id", "Unsupported Stage
// 1 content kind (expected BlobObject)".
std::expected<FileNode, std::string> read_edit_file_node(const VaultContext& ctx, std::uint64_t file_id);

// Stores `size` bytes read from the descriptor as the file's new version;
// the sync time (Unix seconds). The texts of the steps above, the seed's,
// "failed to allocate unique blob object_id", "read working file '{}': {}"
// (the plaintext changed or could not be read), the sealing and the
// primary's write texts. Failures at the mirrors are ignored.
std::expected<std::uint64_t, std::string> sync_working_copy(AppState& state, SecretStore& pad_keys,
                                                            std::uint64_t vault_id, std::uint64_t file_id,
                                                            const std::filesystem::path& working, int plaintext_fd,
                                                            std::uint64_t size);

}  // namespace qs
