/*
 * Runs the page's vault catalogue commands against a key drive chosen from the application state.
 * A changing command finds the MASTER drive, checks its arguments, opens the key file and has the
 * catalogue operation make the change; only when that succeeds does it touch vault folders,
 * metadata or unlock state. Errors are therefore returned only up to the catalogue change. Later
 * trouble is either dropped or, for removals and the rename's metadata sync, carried inside a
 * successful result. Registration at the end binds each command name to its argument readers and
 * handler.
 */
#include "commands/vault_catalog_cmds.hpp"

#include <filesystem>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/fail.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "bridge/dispatcher.hpp"
#include "commands/command_texts.hpp"
#include "files/atomic_write.hpp"
#include "key_pad/dongle_pick.hpp"
#include "key_pad/integrity_keys.hpp"
#include "key_pad/pad_reader.hpp"
#include "vault/catalogue/locator_path.hpp"
#include "vault/catalogue/vdir_ops.hpp"
#include "vault/metadata/mirror_removal.hpp"
#include "vault/objects/stage1_nodes.hpp"
#include "vault/objects/store_layout.hpp"
#include "vault/second_factor/unlock_set.hpp"

namespace qs {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// The drive of the two list commands: the MASTER, else the SLAVE.
std::optional<DongleRecord> reading_drive(const AppState& state) {
  if (auto master = first_master_dongle(state.dongles)) return master;
  return first_slave_dongle(state.dongles);
}

// The page's locations, checked and trimmed, in order; the first refused one
// ends the command before anything has changed.
std::expected<std::vector<NewLocation>, std::string> new_locations_of(const std::vector<CreateLocationDto>& dtos) {
  std::vector<NewLocation> out;
  for (const auto& d : dtos) {
    // The order of the checks decides which text the page sees. A location with kind 5 and a blank
    // locator is refused as "invalid location kind 5", because the kind is tested before the
    // locator is looked at.
    const auto kind = location_kind_from_byte(d.kind);
    if (!kind) return fail(fmt::format("invalid location kind {}", d.kind));
    // The trimmed text is a view into the request's own string, so it is valid only while dtos
    // lives. The std::string made for NewLocation below gives the result its own copy.
    const std::string_view locator = trim_ws(d.locator);
    if (path_inside_vault_tree(locator)) return fail("Vaults cannot be created inside existing vaults.");
    // Folders under a relative locator would be made, and later removed,
    // relative to the working folder.
    if (locator.empty()) return fail("location locator is empty");
    // A NUL inside the text would end the path early for system calls that take C strings: D:/a,
    // NUL, b would be used as D:/a while the catalogue held the longer text.
    if (locator.find('\0') != std::string_view::npos) return fail("location locator contains NUL");
    if (!locator_is_native_absolute(locator))
      return fail(fmt::format("location locator is not an absolute path: '{}'", locator));
    // Only the locator is trimmed; the display name goes on exactly as the page sent it.
    out.push_back(NewLocation{std::string(locator), d.display_name, d.active, *kind});
  }
  return out;
}

// The folders n, o and sys of the vault at a location, with every missing
// parent; failures are left for repair to find.
void make_vault_folders(std::string_view locator, std::uint64_t vault_id) {
  // Locators also arrive here from catalogue rows, not just from new_locations_of, so the absolute
  // test is made again. A relative one is skipped without a report, since it would be resolved
  // against the working folder.
  if (!locator_is_native_absolute(locator)) return;
  const fs::path vault = vault_folder(fs::path(std::string(locator)), vault_id);
  for (const fs::path& sub : {node_folder(vault), blob_folder(vault), sys_folder(vault)}) {
    // With an error_code, create_directories reports file system trouble there instead of
    // throwing, so one folder that cannot be made does not stop the next from being tried. A
    // folder that already exists is no error.
    std::error_code ignored;
    fs::create_directories(to_long_path(sub), ignored);
  }
}

// The sealed root folder node of a new vault, under the keys of the MASTER
// key file's own tail (whatever set the process holds); nothing when any
// step fails.
std::optional<std::vector<std::uint8_t>> root_node_bytes(DriveKey& master, std::uint64_t vault_id) {
  // The steps depend on each other: the tail read from the key file yields the keys, and the keys
  // seal the node. The node holds the vault id, so the bytes belong to one vault and cannot be
  // reused for another.
  auto tail = master.file.tail();
  if (!tail) return std::nullopt;
  auto keys = keys_for_tail((*tail)->span());
  if (!keys) return std::nullopt;
  auto bytes = encrypt_dir_node(**keys, master.drive.key_uid, DirNode{vault_id, kRootDirId, 0, ""});
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// The strings are moved, not copied, so the source list still has its length afterwards but its
// contents must not be read again.
void append(std::vector<std::string>& to, std::vector<std::string>&& from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

// Builds the page's text from what was removed and what failed. With removed folder a and errors x
// and y it gives "Removed encrypted mirror directories: a Filesystem errors while deleting
// encrypted mirror: x | y". With nothing removed, the text starts at "Filesystem errors". The
// decision rests on removal.ok, not on whether the error list is empty.
std::optional<std::string> location_removal_message(const MirrorRemoval& removal) {
  if (removal.ok) return std::nullopt;
  std::string message;
  if (!removal.removed_dirs.empty())
    message = fmt::format("Removed encrypted mirror directories: {}", fmt::join(removal.removed_dirs, ", "));
  if (!message.empty()) message += " ";
  message += fmt::format("Filesystem errors while deleting encrypted mirror: {}", fmt::join(removal.fs_errors, " | "));
  return message;
}

}  // namespace

// Having no drive is an ordinary answer here, an empty list, while a drive whose catalogue cannot
// be read is an error. The page can thus tell "no key present" from "key present but unreadable"
// only by the error.
std::expected<std::vector<VaultListEntry>, std::string> list_vaults_cmd(const AppState& state, SecretStore& pad_keys) {
  const auto drive = reading_drive(state);
  if (!drive) return std::vector<VaultListEntry>{};
  KeyFile key = KeyFile::open(drive->key_path, pad_keys);
  auto vaults = list_vdir_vaults(key, drive->log_path);
  if (!vaults) return fail("list vaults: " + vaults.error().text);
  return std::move(*vaults);
}

std::expected<std::vector<LocationInfo>, std::string> list_locations_cmd(const AppState& state, SecretStore& pad_keys,
                                                                         std::optional<std::uint64_t> vault_id) {
  const auto drive = reading_drive(state);
  // This test has to stay above the vaultId test: without a drive, a request that lacks its
  // vaultId still gets an empty list and not "missing parameter".
  if (!drive) return std::vector<LocationInfo>{};
  if (!vault_id) return missing_parameter(kVaultIdKey);
  KeyFile key = KeyFile::open(drive->key_path, pad_keys);
  auto rows = vault_locations_from_vdir(key, drive->log_path, *vault_id);
  if (!rows) return fail("list locations: " + rows.error().text);
  return std::move(*rows);
}

// Creates the catalogue entry first and then prepares its locations on disk. The new vault's entry
// is returned even if no folder could be made.
std::expected<VaultListEntry, std::string> create_vault_cmd(AppState& state, SecretStore& pad_keys,
                                                            const CreateVaultRequest& req) {
  const auto drive = first_master_dongle(state.dongles);
  if (!drive) return fail(std::string(kNoMasterDongle));
  // All locations are checked before the key file is opened, so one bad entry among several
  // refuses the whole request with nothing created.
  auto locations = new_locations_of(req.locations);
  if (!locations) return fail(std::move(locations.error()));
  DriveKey master = open_drive_key(*drive, pad_keys);
  auto created = create_vdir_vault(master.file, drive->log_path, req.name, std::move(*locations));
  if (!created) return fail("create vault: " + created.error().text);
  // The id is copied out now because the entry itself is moved into the return value at the end.
  const std::uint64_t id = created->vault_id;

  // The locations were moved into create_vdir_vault, so the loop works from the rows read back
  // from the catalogue. If that read fails, folders and root nodes are skipped and the command
  // still succeeds.
  if (auto rows = vault_locations_from_vdir(master.file, drive->log_path, id)) {
    // Sealed once and written to each location, so the copies of the root node are byte for byte
    // the same. When sealing fails, the folders are still made, without the node.
    const auto root = root_node_bytes(master, id);
    for (const auto& row : *rows) {
      make_vault_folders(row.locator, id);
      // The folders are made just before, so that the node file has a place to go. The absolute
      // test is needed here too, because make_vault_folders passes over a relative row without
      // saying so. A failed write is dropped on purpose and does not stop the next location.
      if (root && locator_is_native_absolute(row.locator))
        (void)atomic_write_file(node_path(vault_folder(fs::path(row.locator), id), kRootDirId), *root, kTagRootNode);
    }
  }
  resync_vault_metadata(&master, id);
  return std::move(*created);
}

// The new name reaches the catalogue as given; this command checks only that it is present.
std::expected<VaultChangeResult, std::string> rename_vault_cmd(AppState& state, SecretStore& pad_keys,
                                                               std::optional<std::uint64_t> vault_id,
                                                               std::optional<std::string> new_name) {
  const auto drive = first_master_dongle(state.dongles);
  if (!drive) return fail(std::string(kNoMasterDongle));
  if (!vault_id) return missing_parameter(kVaultIdKey);
  if (!new_name) return missing_parameter("newName");
  DriveKey master = open_drive_key(*drive, pad_keys);
  auto renamed = rename_vdir_vault(master.file, drive->log_path, *vault_id, *new_name);
  if (!renamed) return fail("rename vault: " + renamed.error().text);
  // By now the catalogue holds the new name, so ok is true whatever the sync reports. Unlike the
  // create, add and delete-location commands, this one hands the sync result to the page.
  return VaultChangeResult{true, std::move(*renamed), sync_vault_metadata(&master, *vault_id)};
}

// The catalogue entry goes first. If that fails, the command ends with the unlocks and the folders
// untouched; once it succeeds, leftovers on disk are only reported. The result's ok keeps its
// default of true even when fs_errors is filled.
std::expected<DeleteVaultResult, std::string> delete_vault_cmd(AppState& state, SecretStore& pad_keys,
                                                               std::optional<std::uint64_t> vault_id) {
  const auto master = first_master_dongle(state.dongles);
  if (!master) return fail(std::string(kNoMasterDongle));
  if (!vault_id) return missing_parameter(kVaultIdKey);
  KeyFile key = KeyFile::open(master->key_path, pad_keys);
  auto deleted = delete_vdir_vault(key, master->log_path, *vault_id);
  if (!deleted) return fail("delete vault from VDIR: " + deleted.error().text);
  forget_vault_unlocks(state, *vault_id);

  DeleteVaultResult out;
  out.vault_id = deleted->vault_id;
  out.vault_name = deleted->vault_name;
  // Counts the locations taken out of the catalogue, not the folders removed from disk: with three
  // locations, one of them offline, the count is 3 and fs_errors names the offline one.
  out.deleted_location_count = static_cast<std::uint16_t>(deleted->removed_locations.size());
  // The loop has to use the locations handed back by the deletion, since the catalogue no longer
  // lists them for this vault.
  for (const auto& l : deleted->removed_locations) {
    // An offline location is noted, yet its removal is still attempted, so a single location may
    // add more than one entry to fs_errors.
    if (!location_is_online(l.locator)) out.fs_errors.push_back("location offline or unreachable: " + l.locator);
    MirrorRemoval removal = remove_vault_mirror_dirs(l.locator, *vault_id);
    append(out.removed_dirs, std::move(removal.removed_dirs));
    append(out.fs_errors, std::move(removal.fs_errors));
  }
  if (!out.fs_errors.empty())
    out.message =
        fmt::format("Some encrypted folders could not be deleted automatically: {}", fmt::join(out.fs_errors, " | "));
  return out;
}

std::expected<std::vector<LocationInfo>, std::string> add_vault_locations_cmd(
    AppState& state, SecretStore& pad_keys, std::optional<std::uint64_t> vault_id,
    const std::vector<CreateLocationDto>& locations) {
  const auto drive = first_master_dongle(state.dongles);
  if (!drive) return fail(std::string(kNoMasterDongle));
  if (!vault_id) return missing_parameter(kVaultIdKey);
  // An empty list is answered like an absent one, so a request that would add nothing never
  // reaches the catalogue.
  if (locations.empty()) return missing_parameter("locations");
  auto added = new_locations_of(locations);
  if (!added) return fail(std::move(added.error()));
  DriveKey master = open_drive_key(*drive, pad_keys);
  // The checked list is passed on without a move because the folder loop below needs it again.
  // That loop covers only the new locations, whatever rows the catalogue returns.
  auto rows = add_vdir_locations(master.file, drive->log_path, *vault_id, *added);
  if (!rows) return fail("add locations: " + rows.error().text);
  for (const auto& l : *added) make_vault_folders(l.locator, *vault_id);
  resync_vault_metadata(&master, *vault_id);
  return std::move(*rows);
}

std::expected<DeleteLocationResult, std::string> delete_vault_location_cmd(
    AppState& state, SecretStore& pad_keys, std::optional<std::uint64_t> vault_id,
    std::optional<std::uint16_t> target_id, std::optional<std::string> locator,
    std::optional<std::string> location_locator) {
  const auto drive = first_master_dongle(state.dongles);
  if (!drive) return fail(std::string(kNoMasterDongle));
  if (!vault_id) return missing_parameter(kVaultIdKey);
  DriveKey master = open_drive_key(*drive, pad_keys);

  // Presence, not content, picks the field. With locator "  ", location_locator "D:/x" and
  // target_id 3, the blank locator is chosen, trims to nothing, and location 3 is deleted. Both
  // names below refer into the parameters without copying, so these must not be moved from before
  // the lambda has run.
  const std::optional<std::string>& chosen = locator ? locator : location_locator;
  const std::string_view trimmed = chosen ? trim_ws(*chosen) : std::string_view{};
  // Called on the spot, so that both ways of naming a location end in one RemovedLocation, and
  // each keeps an error text that tells which way failed.
  auto removed = [&]() -> std::expected<RemovedLocation, std::string> {
    if (!trimmed.empty()) {
      auto r = delete_vdir_location_by_locator(master.file, drive->log_path, *vault_id, trimmed);
      if (!r) return fail("delete location from VDIR (by locator): " + r.error().text);
      return std::move(*r);
    }
    if (!target_id) return missing_parameter("targetId (or provide locator)");
    auto r = delete_vdir_location(master.file, drive->log_path, *vault_id, *target_id);
    if (!r) return fail("delete location from VDIR: " + r.error().text);
    return std::move(*r);
  }();
  if (!removed) return fail(std::move(removed.error()));

  // Uses the locator from the deleted record rather than the page's text, since a deletion by
  // target_id has no path in the request.
  MirrorRemoval removal = remove_vault_mirror_dirs(removed->locator, *vault_id);
  // The message reads both lists of the removal, so it must be built before they are moved into
  // the result.
  auto message = location_removal_message(removal);
  resync_vault_metadata(&master, *vault_id);
  // The values are matched to the fields of DeleteLocationResult by position, so a change in the
  // order of that struct must be repeated here.
  return DeleteLocationResult{true,
                              std::move(message),
                              removed->locator,
                              removed->display_name,
                              removed->kind,
                              removed->active,
                              std::move(removal.removed_dirs),
                              std::move(removal.fs_errors)};
}

// The readers in keys(...) stand in the same order as the handler's parameters after App, and the
// two must be changed together. An opt_ reader pairs with an optional parameter, which lets the
// command choose the answer for a missing value. Each handler dereferences app.platform.secrets,
// so it must be set before a command runs.
void register_vault_catalog_commands(Dispatcher& d) {
  d.add("list_vaults_cmd", [](App& app) { return list_vaults_cmd(app.state, *app.platform.secrets); });
  d.add("create_vault_cmd", keys(req_record<CreateVaultRequest>("req")),
        [](App& app, CreateVaultRequest req) { return create_vault_cmd(app.state, *app.platform.secrets, req); });
  d.add("rename_vault_cmd", keys(opt_u64("vaultId"), opt_name("newName")),
        [](App& app, std::optional<std::uint64_t> id, std::optional<std::string> name) {
          return rename_vault_cmd(app.state, *app.platform.secrets, id, std::move(name));
        });
  d.add("delete_vault_cmd", keys(opt_u64("vaultId")), [](App& app, std::optional<std::uint64_t> id) {
    return delete_vault_cmd(app.state, *app.platform.secrets, id);
  });
  d.add("list_locations_cmd", keys(opt_u64("vaultId")), [](App& app, std::optional<std::uint64_t> id) {
    return list_locations_cmd(app.state, *app.platform.secrets, id);
  });
  d.add("add_vault_locations_cmd", keys(opt_u64("vaultId"), req_records<CreateLocationDto>("locations")),
        [](App& app, std::optional<std::uint64_t> id, std::vector<CreateLocationDto> locations) {
          return add_vault_locations_cmd(app.state, *app.platform.secrets, id, locations);
        });
  // Two path keys are accepted for the same purpose; the command itself decides between them and
  // targetId.
  d.add("delete_vault_location_cmd",
        keys(opt_u64("vaultId"), opt_u16("targetId"), opt_path("locator"), opt_path("locationLocator")),
        [](App& app, std::optional<std::uint64_t> id, std::optional<std::uint16_t> target,
           std::optional<std::string> locator, std::optional<std::string> location_locator) {
          return delete_vault_location_cmd(app.state, *app.platform.secrets, id, target, std::move(locator),
                                           std::move(location_locator));
        });
}

}  // namespace qs
