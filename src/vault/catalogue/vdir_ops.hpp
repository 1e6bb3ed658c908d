#pragma once
// Every operation that reads or changes the vault catalogue. A change runs
// one full cycle (derive the key, load, change in memory, touch_vdir,
// save_vdir); an error at any step leaves the stored catalogue as it was.
//
// Only live entries (deleted flag clear) are looked up, the first match in
// catalogue order; deleted entries stay for good. Location order is
// ascending priority, then ascending target id (a stable sort).
//
// Errors are invalid input with the texts below, or pass through from
// derive_vdir_key, load_vdir and save_vdir unchanged.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.hpp"
#include "key_pad/key_file.hpp"
#include "vault/catalogue/vdir_format.hpp"
#include "vault/catalogue/vdir_records.hpp"

namespace qs {

inline constexpr std::string_view kVaultIdNotFound = "vault id not found in VDIR";
inline constexpr std::string_view kLocationNotFound = "location not found in VDIR";
// A vault with no location that is both active and online.
inline constexpr std::string_view kNoLocationOnline =
    "No active and online storage locations are available for this vault. Please ensure at least one configured "
    "location is online.";

// generation + 1 (saturating), updated_unix now, both counts from the lists.
void touch_vdir(VaultDirectory& dir);

// The catalogue operations read the key file through the command's handle
// (the catalogue key comes from its tail) and the catalogue at log_path.
std::vector<VaultListEntry> vault_list_entries(const std::vector<VaultEntry>& vaults);
IoResult<std::vector<VaultListEntry>> list_vdir_vaults(KeyFile& key_file, const std::filesystem::path& log_path);

// The new vault takes 1 + the largest id of every entry, deleted ones
// included, so that no id is ever used twice. Its locations are stored with
// the active Local ones first, then the rest, each group in the order given;
// target ids and priorities count up from 1 and 0. Refused instead of
// overflowing a field: "too many vaults in VDIR (at most 65535)", "too many
// locations in VDIR (at most 65535)", "no vault id left in VDIR", "no target
// id left for this vault (at most 65535)", "no priority left for this vault
// (at most 255)". "created vault missing". A name holding a NUL: "vault
// name contains a NUL character" (also for renames).
IoResult<VaultListEntry> create_vdir_vault(KeyFile& key_file, const std::filesystem::path& log_path,
                                           std::string_view name, std::vector<NewLocation> locations);

// Soft-deletes the vault and each of its live locations.
IoResult<DeletedVault> delete_vdir_vault(KeyFile& key_file, const std::filesystem::path& log_path,
                                         std::uint64_t vault_id);

// The name is trimmed of white space first: "vault name must not be empty";
// "renamed vault missing".
IoResult<VaultListEntry> rename_vdir_vault(KeyFile& key_file, const std::filesystem::path& log_path,
                                           std::uint64_t vault_id, std::string_view new_name);

IoResult<void> set_vdir_auth_flags(KeyFile& key_file, const std::filesystem::path& log_path, std::uint64_t vault_id,
                                   bool requires_pin, bool requires_totp);

// All or none: "location locator is empty", "location already exists for
// this vault: {}" (the comparison key), and the limits of create_vdir_vault.
IoResult<std::vector<LocationInfo>> add_vdir_locations(KeyFile& key_file, const std::filesystem::path& log_path,
                                                       std::uint64_t vault_id,
                                                       const std::vector<NewLocation>& locations);

// By target id, or by the locator byte for byte: "location not found in VDIR".
IoResult<RemovedLocation> delete_vdir_location(KeyFile& key_file, const std::filesystem::path& log_path,
                                               std::uint64_t vault_id, std::uint16_t target_id);
IoResult<RemovedLocation> delete_vdir_location_by_locator(KeyFile& key_file, const std::filesystem::path& log_path,
                                                          std::uint64_t vault_id, std::string_view locator);

// The locator trimmed of white space, then of every trailing "\" and "/".
std::string_view locator_compare_key(std::string_view locator);
// An absolute path (is_absolute_path) of an existing folder, links followed;
// a locator holding a NUL is never online.
bool location_is_online(std::string_view locator);

// The vault's live rows in location order, online state filled in.
std::vector<LocationInfo> location_infos_for_vault(const std::vector<LocationEntry>& locations, std::uint64_t vault_id);
// An id without live rows gives an empty list.
IoResult<std::vector<LocationInfo>> vault_locations_from_vdir(KeyFile& key_file, const std::filesystem::path& log_path,
                                                              std::uint64_t vault_id);

bool keep_active_online_locations(const LocationInfo& info);
// The active and online rows, in order; the first is the vault's primary.
std::vector<LocationInfo> active_online_locations(const std::vector<LocationInfo>& infos);

}  // namespace qs
