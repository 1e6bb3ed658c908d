#include "vault_ops/vault_import.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/fd.hpp"
#include "base/paths.hpp"
#include "base/secret_bytes.hpp"
#include "base/text.hpp"
#include "crypto/random.hpp"
#include "files/atomic_write.hpp"
#include "files/whole_file.hpp"
#include "key_pad/key_header.hpp"
#include "vault/stage1_blob.hpp"
#include "vault/stage1_nodes.hpp"
#include "vault/store_layout.hpp"
#include "vault/vdir_file.hpp"
#include "vault/vdir_ops.hpp"
#include "vault_ops/vault_context.hpp"

namespace qs {

namespace {

namespace fs = std::filesystem;

// Creates n, o and sys under the vault folder; failures are left to the
// writes that follow, which report them (or, at a mirror, are ignored).
void make_store_folders(const fs::path& vault) {
  for (const fs::path& sub : {node_folder(vault), blob_folder(vault), sys_folder(vault)}) {
    std::error_code ignored;
    fs::create_directories(to_long_path(sub), ignored);
  }
}

std::expected<DirNode, std::string> read_parent_node(const VaultFileRequest& r, const fs::path& vault) {
  auto bytes = read_whole_file(node_path(vault, r.parent_id));
  if (!bytes) return std::unexpected(fmt::format("parent folder not found: {:016x}", r.parent_id));
  auto node = decrypt_dir_node(r.keys, r.master.drive.key_uid, *bytes);
  if (!node) return std::unexpected(fmt::format("parent folder is not a valid DirNode: {:016x}", r.parent_id));
  // The seal binds the ids of the node's own header, so a node file copied
  // to another id's path or another vault's folder still opens: it must be
  // the folder asked for.
  if (node->vault_id != r.vault_id || node->dir_id != r.parent_id)
    return std::unexpected(
        fmt::format("parent folder node is not folder {:016x} of vault {:016x}", r.parent_id, r.vault_id));
  return node;
}

struct SealedEntry {
  std::uint64_t file_id = 0;
  std::uint64_t blob_id = 0;
  std::vector<std::uint8_t> blob;
  std::vector<std::uint8_t> node;
};

// Blob first, then node: a node never points at a blob that is not there.
std::expected<void, std::string> write_entry(const fs::path& vault, const SealedEntry& e) {
  if (auto ok = atomic_write_file(blob_path(vault, e.file_id, e.blob_id), e.blob, kTagBlob); !ok) return ok;
  return atomic_write_file(node_path(vault, e.file_id), e.node, kTagFileNode);
}

}  // namespace

std::expected<fs::path, std::string> encrypt_file_into_vault(const VaultFileRequest& r) {
  const DongleRecord& drive = r.master.drive;
  auto locations = vault_locations_from_vdir(r.master.file, drive.log_path, r.vault_id);
  if (!locations) return std::unexpected("list locations: " + locations.error().text);
  const std::vector<LocationInfo> live = active_online_locations(*locations);
  if (live.empty()) return std::unexpected(std::string(kNoLocationOnline));

  const fs::path primary = vault_folder(fs::path(live.front().locator), r.vault_id);
  make_store_folders(primary);
  if (r.parent_id != kRootDirId)
    if (auto parent = read_parent_node(r, primary); !parent) return std::unexpected(parent.error());

  fs::path name = r.input.filename();
  const std::string entry_name = name.empty() ? std::string("file") : utf8_lossy(name.native());

  auto file_id = alloc_node_id(primary, "file_id");
  if (!file_id) return std::unexpected(file_id.error());
  auto blob_id = alloc_blob_object_id(primary, *file_id, "failed to allocate unique object_id");
  if (!blob_id) return std::unexpected(blob_id.error());

  auto seed_at = choose_file_seed_offset(kKeyHeaderLen + r.key_len);
  if (!seed_at) return std::unexpected(seed_at.error());
  auto seed = read_file_seed_slice(r.master.file, *seed_at);
  if (!seed) return std::unexpected(seed.error());
  auto payload_key = derive_file_payload_key(seed->span(), drive.key_uid, r.vault_id, *file_id);
  seed->clear();
  if (!payload_key) return std::unexpected(payload_key.error());

  auto plaintext = read_whole_file(r.input);
  if (!plaintext)
    return std::unexpected(fmt::format("read plaintext '{}': {}", path_display(r.input), plaintext.error().text));
  ZeroOnExit wipe(*plaintext);
  const std::uint64_t now = unix_now();

  SealedEntry entry{*file_id, *blob_id, {}, {}};
  const BlobHead head{.vault_id = r.vault_id,
                      .file_id = entry.file_id,
                      .blob_id = entry.blob_id,
                      .payload_len = plaintext->size(),
                      .nonce = random_blob_nonce()};
  auto blob = encrypt_blob(payload_key->span(), drive.key_uid, head, *plaintext);
  if (!blob) return std::unexpected(blob.error());
  entry.blob = std::move(*blob);
  const FileNode node{.vault_id = r.vault_id,
                      .file_id = entry.file_id,
                      .parent_object_id = r.parent_id,
                      .name = entry_name,
                      .file_seed_start_abs = *seed_at,
                      .blob_id = entry.blob_id,
                      .content_kind = kContentKindBlob,
                      .data_len = plaintext->size(),
                      .last_encrypted_unix = now};
  auto node_bytes = encrypt_file_node(r.keys, drive.key_uid, node);
  if (!node_bytes) return std::unexpected(node_bytes.error());
  entry.node = std::move(*node_bytes);

  if (auto ok = write_entry(primary, entry); !ok) return std::unexpected(ok.error());
  for (std::size_t i = 1; i < live.size(); ++i) {
    const fs::path mirror = vault_folder(fs::path(live[i].locator), r.vault_id);
    make_store_folders(mirror);
    (void)write_entry(mirror, entry);
  }
  return node_path(primary, entry.file_id);
}

}  // namespace qs
