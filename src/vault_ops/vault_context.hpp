#pragma once
// What every command on a vault's content sets up before it touches the
// vault (open_vault_context), and the shared steps on its files: new ids,
// writes to the primary and then the mirrors.
//
// The context holds the chosen drive's key file, opened once, and the key set
// of that key file's tail for the whole command: another pad's keys that a
// rescan installs meanwhile never reach it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "key_pad/dongle_pick.hpp"
#include "key_pad/drive_keys.hpp"
#include "key_pad/integrity_keys.hpp"
#include "platform/secret_store.hpp"
#include "state/app_state.hpp"
#include "vault/catalogue/vdir_records.hpp"
#include "vault/objects/deletion_record.hpp"
#include "vault/objects/store_layout.hpp"
#include "vault_ops/vault_ops_texts.hpp"

namespace qs {

enum class DriveRule : std::uint8_t { MasterOnly, MasterElseSlave };
// None: nothing is created (a reader that must see the folder as it is).
enum class StoreFolders : std::uint8_t { None, Nodes, NodesAndBlobs };
enum class FolderFailure : std::uint8_t { Ignore, Fail };

struct ContextRules {
  DriveRule drive = DriveRule::MasterOnly;
  StoreFolders folders = StoreFolders::Nodes;
  FolderFailure folder_failure = FolderFailure::Ignore;
};

struct VaultContext {
  DriveKey drive;
  std::uint64_t vault_id = 0;
  LocationInfo primary;
  std::vector<LocationInfo> mirrors;  // the other active and online locations, in catalogue order
  std::filesystem::path primary_folder;
  KeySet keys;
  StoreFolders folders = StoreFolders::Nodes;
  // Told the size of each block a new blob's stream writes (progress of an import).
  std::function<void(std::uint64_t)> on_blob_bytes;
  // The ids the vault's deletion records cover, once a change under the
  // vault's lock has read them (vault_deletions.hpp).
  std::optional<CoveredIds> covered;

  const IntegrityKeys& integrity() const { return *keys; }
  const KeyUid& key_uid() const { return drive.drive.key_uid; }
  // The vault folder of each mirror, in order.
  std::vector<std::filesystem::path> mirror_folders() const;
  // The primary's vault folder and the mirrors'.
  VaultCopies copies() const;
};

// Each step's failure with its text:
// 2. the first MASTER drive, else (MasterElseSlave) the first SLAVE: "no
//    MASTER key dongle available" / "no key dongle available";
// 3. the vault's locations from the drive's catalogue: "list locations: {}";
//    then the second factor: a vault the catalogue marks as requiring TOTP
//    whose (key uid, vault id) pair is not unlocked fails with "Vault is
//    locked (2FA required). Unlock it first." (a vault the catalogue does not
//    know passes, and ends in step 4);
// 4. the active and online locations (a locator that is not an absolute path
//    of this system never is): "No active and online storage locations are
//    available for this vault.";
// 5. the primary's n (and o) folders: "create primary n dir '{}': {}" under
//    FolderFailure::Fail, otherwise failures are dropped;
// 6. the key file's tail: its own text;
// 7. the integrity keys of that tail: "integrity keys not initialized".
std::expected<VaultContext, std::string> open_vault_context(const AppState& state, SecretStore& pad_keys,
                                                            std::uint64_t vault_id, const ContextRules& rules);
// Steps 3 to 7 with a drive the command has already chosen and opened.
std::expected<VaultContext, std::string> open_vault_context_on(const AppState& state, DriveKey drive,
                                                               std::uint64_t vault_id, const ContextRules& rules);

// Step 5 alone, for a context opened under other rules that now serves a
// step of these: the primary's folders made as the rules say (the text
// "create primary n dir '{}': {}" under FolderFailure::Fail), and the
// mirrors' folders of the later writes chosen by them.
std::expected<void, std::string> make_primary_folders(VaultContext& ctx, const ContextRules& rules);

// A free node id (never 0 or 1) at the primary, and never one a deletion
// record covers: "failed to allocate unique {what}" after 64 taken ids;
// "stat node '{}': {}" when the primary cannot say (only "not found" counts
// as free). `draw` gives the candidates (random_u64 when empty).
using IdDraw = std::function<std::uint64_t()>;
std::expected<std::uint64_t, std::string> alloc_node_id(const std::filesystem::path& primary_folder,
                                                        std::string_view what, const CoveredIds& covered = {},
                                                        const IdDraw& draw = {});
// A free blob id (never 0) of the file at the primary; after 64 taken ids
// the caller's `exhausted` text; "stat blob '{}': {}".
std::expected<std::uint64_t, std::string> alloc_blob_object_id(const std::filesystem::path& primary_folder,
                                                               std::uint64_t file_id, std::string_view exhausted);

// Where a write goes inside a vault folder: a node, or a blob of a file.
struct StoreTarget {
  std::uint64_t id = 0;                  // node id, or the file id of a blob
  std::optional<std::uint64_t> blob_id;  // set for a blob
  std::filesystem::path in(const std::filesystem::path& vault_folder) const;
};

// The primary first (its error ends the operation, nothing then reaches the
// mirrors), then each mirror in order, whose failures are dropped.
std::expected<void, std::string> write_to_locations(const VaultContext& ctx, const StoreTarget& target,
                                                    std::span<const std::uint8_t> bytes, std::string_view tag);

}  // namespace qs
