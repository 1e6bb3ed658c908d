/*
 * Stores the working copy's bytes as the file's next version and supplies the two steps a
 * session's start shares with that. A sync opens the context, takes the vault's lock and only then
 * reads the node, because the new node is a copy of it. The payload key comes from a seed slice on
 * the drive, at the place the node names. A blob under a new id and the updated node then go to
 * commit_file_version together. The lock is a local of sync_working_copy, held until it returns.
 */
#include "vault_ops/edit/edit_sync.hpp"

#include <system_error>

#include <fmt/format.h>

#include "base/fail.hpp"
#include "base/paths.hpp"
#include "files/whole_file.hpp"
#include "key_pad/dongle_pick.hpp"
#include "key_pad/drive_keys.hpp"
#include "vault/catalogue/vdir_file.hpp"
#include "vault/objects/file_version.hpp"
#include "vault/objects/stage1_blob.hpp"
#include "vault/objects/store_layout.hpp"
#include "vault/objects/vault_lock.hpp"
#include "vault/second_factor/second_factor.hpp"
#include "vault_ops/edit/edit_log.hpp"
#include "vault_ops/vault_deletions.hpp"

namespace qs {

// The order follows the key's ownership: it is lent to the second factor's check and then moved
// into the context, so nothing after that may use it.
std::expected<VaultContext, std::string> open_edit_context(AppState& state, SecretStore& pad_keys,
                                                           std::uint64_t vault_id, std::string_view no_master) {
  const auto master = first_master_dongle(state.dongles);
  if (!master) return fail(std::string(no_master));
  // One open of the key file serves the second factor's look and the context.
  DriveKey key = open_drive_key(*master, pad_keys);
  auto unlock = begin_vault_unlock_on(state, key, vault_id);
  if (!unlock) return fail(fmt::format("Vault is locked: {}", unlock.error()));
  // The unlock can begin without an error and still lack the second factor; that case has its own
  // text.
  if (unlock->requires_totp) return fail(std::string(kVaultLocked2fa));
  // Nothing is made at the primary: a vault folder that is gone there stays
  // gone, and the node's read reports it.
  return open_vault_context_on(state, std::move(key), vault_id,
                               {DriveRule::MasterOnly, StoreFolders::None, FolderFailure::Ignore});
}

std::expected<FileNode, std::string> read_edit_file_node(const VaultContext& ctx, std::uint64_t file_id) {
  auto read_at = [&](const fs::path& vault) -> std::expected<FileNode, std::string> {
    auto bytes = read_whole_file(node_path(vault, file_id));
    // The fallback below tells a failed read from a damaged node by this text's opening words,
    // "read file node". Rewording them would send failed reads to the mirrors too.
    if (!bytes) return fail(fmt::format("read file node '{:016x}': {}", file_id, bytes.error().text));
    auto node = decrypt_file_node(ctx.integrity(), ctx.key_uid(), *bytes);
    if (!node) return fail(fmt::format("open FileNode '{:016x}': {}", file_id, node.error()));
    // A node that decrypts may still be another file's, for instance one copied under this file's
    // name, so the ids inside it are compared as well.
    if (node->vault_id != ctx.vault_id || node->file_id != file_id)
      return fail("File node belongs to a different vault/file id");
    return std::move(*node);
  };
  auto node = read_at(ctx.primary_folder);
  // A primary copy that is there but does not open as this file's node is
  // damaged: a mirror's copy that opens is read instead. A missing one stays
  // missing.
  if (!node && !node.error().starts_with("read file node"))
    for (const fs::path& mirror : ctx.mirror_folders())
      if (auto copy = read_at(mirror)) {
        node = std::move(copy);
        break;
      }
  // When no mirror helped, the error is still the primary's.
  if (!node) return node;
  // Checked after the fallback, so it covers a mirror's node too.
  if (node->content_kind != kContentKindBlob) return fail("Unsupported Stage 1 content kind (expected BlobObject)");
  return node;
}

std::expected<std::uint64_t, std::string> sync_working_copy(AppState& state, SecretStore& pad_keys,
                                                            std::uint64_t vault_id, std::uint64_t file_id,
                                                            const fs::path& working, int plaintext_fd,
                                                            std::uint64_t size) {
  edit_log_line::sync_start(vault_id, file_id, size);
  // Opened anew for each write-back, so the MASTER drive and the second factor are needed at every
  // sync, not just at the start.
  auto ctx = open_edit_context(state, pad_keys, vault_id, kSyncNoMaster);
  if (!ctx) return fail(std::move(ctx.error()));

  auto lock = VaultLock::take(vault_id, ctx->primary_folder);
  if (!lock) return fail(std::move(lock.error()));
  settle_deletions(*ctx);
  auto node = read_edit_file_node(*ctx, file_id);
  if (!node) return fail(std::move(node.error()));
  auto seed = read_file_seed_slice(ctx->drive.file, node->file_seed_start_abs);
  if (!seed) return fail(std::move(seed.error()));
  auto key = derive_file_payload_key(seed->span(), ctx->key_uid(), vault_id, file_id);
  // Cleared ahead of the check on the key, so the failure path drops the seed too.
  seed->clear();
  if (!key) return fail(std::move(key.error()));

  auto blob_id = alloc_blob_object_id(ctx->primary_folder, file_id, "failed to allocate unique blob object_id");
  if (!blob_id) return fail(std::move(blob_id.error()));
  edit_log_line::sync_alloc(vault_id, file_id, *blob_id);
  const std::uint64_t ts = unix_now();

  // The other fields are carried over, among them file_seed_start_abs, so a later decryption
  // derives the same key as above for the new blob.
  FileNode next = *node;
  next.blob_id = *blob_id;
  next.data_len = size;
  next.last_encrypted_unix = ts;
  // A write-back also makes each mirror's sys folder; the commit makes the
  // folders it writes into.
  for (const fs::path& mirror : ctx->mirror_folders()) {
    std::error_code ignored;
    fs::create_directories(to_long_path(sys_folder(mirror)), ignored);
  }
  auto committed =
      commit_file_version(ctx->copies(), ctx->integrity(), ctx->key_uid(), next, key->span(), plaintext_fd);
  if (!committed) {
    // This step concerns the working file, so its path is added; the other steps' texts go out
    // unchanged.
    if (committed.error().step == BlobStreamError::Step::Input)
      return fail(fmt::format("read working file '{}': {}", path_display(working), committed.error().text));
    return fail(std::move(committed.error().text));
  }
  edit_log_line::sync_ok(vault_id, file_id, *blob_id, ts);
  return ts;
}

}  // namespace qs
