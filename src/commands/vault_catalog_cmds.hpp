#pragma once
// The page's commands on the vault catalogue: list, create, rename and delete
// vaults; list, add and delete a vault's storage locations. Each picks its
// key drive, checks its arguments, runs one catalogue operation and then does
// the file work around it (vault folders, the root node, metadata.dat) as
// best effort: a catalogue change stands whatever the file system did.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/record_fields.hpp"
#include "bridge/request_record.hpp"
#include "platform/secret_store.hpp"
#include "state/app_state.hpp"
#include "vault/catalogue/vdir_records.hpp"
#include "vault/metadata/metadata_sync.hpp"

namespace qs {

class Dispatcher;

// One storage location to create. The kind is refused above 4 by the
// commands, not by the reader.
struct CreateLocationDto {
  std::uint8_t kind = 0;
  std::string locator;
  std::string display_name;
  bool active = false;
};

constexpr auto record_description(RecordTag<CreateLocationDto>) {
  return describe_record<CreateLocationDto>(
      "CreateLocationDto", field("kind", &CreateLocationDto::kind), field("locator", &CreateLocationDto::locator),
      field("display_name", &CreateLocationDto::display_name), field("active", &CreateLocationDto::active));
}

struct CreateVaultRequest {
  std::string name;
  std::vector<CreateLocationDto> locations;
};

constexpr auto record_description(RecordTag<CreateVaultRequest>) {
  return describe_record<CreateVaultRequest>("CreateVaultRequest", field("name", &CreateVaultRequest::name),
                                             field("locations", &CreateVaultRequest::locations));
}

struct VaultChangeResult {
  bool ok = true;
  VaultListEntry vault;
  MetadataSyncResult metadata_sync;
};

constexpr auto record_description(RecordTag<VaultChangeResult>) {
  return describe_record<VaultChangeResult>("VaultChangeResult", field("ok", &VaultChangeResult::ok),
                                            field("vault", &VaultChangeResult::vault),
                                            field("metadata_sync", &VaultChangeResult::metadata_sync));
}

struct DeleteVaultResult {
  bool ok = true;
  std::optional<std::string> message;  // set when fs_errors is not empty
  std::uint64_t vault_id = 0;
  std::string vault_name;
  std::uint16_t deleted_location_count = 0;
  std::vector<std::string> removed_dirs;
  std::vector<std::string> fs_errors;
};

constexpr auto record_description(RecordTag<DeleteVaultResult>) {
  return describe_record<DeleteVaultResult>(
      "DeleteVaultResult", field("ok", &DeleteVaultResult::ok), field("message", &DeleteVaultResult::message),
      field("vault_id", &DeleteVaultResult::vault_id), field("vault_name", &DeleteVaultResult::vault_name),
      field("deleted_location_count", &DeleteVaultResult::deleted_location_count),
      field("removed_dirs", &DeleteVaultResult::removed_dirs), field("fs_errors", &DeleteVaultResult::fs_errors));
}

struct DeleteLocationResult {
  bool ok = true;
  std::optional<std::string> message;  // set when the folder removal met problems
  std::string locator;
  std::string display_name;
  LocationKind kind = LocationKind::Local;
  bool was_active = false;
  std::vector<std::string> removed_dirs;
  std::vector<std::string> fs_errors;
};

constexpr auto record_description(RecordTag<DeleteLocationResult>) {
  return describe_record<DeleteLocationResult>(
      "DeleteLocationResult", field("ok", &DeleteLocationResult::ok), field("message", &DeleteLocationResult::message),
      field("locator", &DeleteLocationResult::locator), field("display_name", &DeleteLocationResult::display_name),
      field("kind", &DeleteLocationResult::kind), field("was_active", &DeleteLocationResult::was_active),
      field("removed_dirs", &DeleteLocationResult::removed_dirs), field("fs_errors", &DeleteLocationResult::fs_errors));
}

// The two list commands read the MASTER drive, else the SLAVE drive, and
// answer an empty list with neither, before any argument is looked at. Every
// other command needs the MASTER drive: "no MASTER key dongle available".
std::expected<std::vector<VaultListEntry>, std::string> list_vaults_cmd(const AppState& state, SecretStore& pad_keys);
std::expected<std::vector<LocationInfo>, std::string> list_locations_cmd(const AppState& state, SecretStore& pad_keys,
                                                                         std::optional<std::uint64_t> vault_id);

// Each location is checked in order before anything changes: "invalid
// location kind {}", "Vaults cannot be created inside existing vaults.",
// "location locator is empty", "location locator contains NUL", "location
// locator is not an absolute path: '{}'" (locators are trimmed first). Every
// location of the new vault then gets n, o and sys and the root folder node
// (sealed under the keys of the MASTER key file's own tail), and metadata.dat.
std::expected<VaultListEntry, std::string> create_vault_cmd(AppState& state, SecretStore& pad_keys,
                                                            const CreateVaultRequest& req);
std::expected<VaultChangeResult, std::string> rename_vault_cmd(AppState& state, SecretStore& pad_keys,
                                                               std::optional<std::uint64_t> vault_id,
                                                               std::optional<std::string> new_name);
// The vault's unlocks go with it; each location's vault folder is removed
// without following links, and problems are reported in fs_errors.
std::expected<DeleteVaultResult, std::string> delete_vault_cmd(AppState& state, SecretStore& pad_keys,
                                                               std::optional<std::uint64_t> vault_id);
// The locations are checked as by create_vault_cmd; each new one gets its
// empty vault folder (n, o, sys), no objects.
std::expected<std::vector<LocationInfo>, std::string> add_vault_locations_cmd(
    AppState& state, SecretStore& pad_keys, std::optional<std::uint64_t> vault_id,
    const std::vector<CreateLocationDto>& locations);
// The location is `locator` when given, else `location_locator`, trimmed;
// when that is empty, `target_id`; neither: "missing parameter: targetId (or
// provide locator)".
std::expected<DeleteLocationResult, std::string> delete_vault_location_cmd(AppState& state, SecretStore& pad_keys,
                                                                           std::optional<std::uint64_t> vault_id,
                                                                           std::optional<std::uint16_t> target_id,
                                                                           std::optional<std::string> locator,
                                                                           std::optional<std::string> location_locator);

void register_vault_catalog_commands(Dispatcher& dispatcher);

}  // namespace qs
