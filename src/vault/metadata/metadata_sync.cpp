/*
 * Turns one vault's catalogue entry and location rows into a single metadata value and writes that
 * value into each location's folder. Everything comes from the MASTER drive's open key file and
 * log path: the pad tail for the writes, then the key that opens the catalogue, then the entry
 * itself. Failures before the write loop return at once with nothing written; failures inside it
 * are collected per location.
 */
#include "vault/metadata/metadata_sync.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "key_pad/dongle_pick.hpp"
#include "key_pad/pad_reader.hpp"
#include "vault/catalogue/locator_path.hpp"
#include "vault/catalogue/vdir_file.hpp"
#include "vault/catalogue/vdir_ops.hpp"
#include "vault/metadata/metadata_file.hpp"
#include "vault/objects/vault_texts.hpp"

namespace qs {

using Json = nlohmann::ordered_json;

namespace {

MetadataSyncResult whole_vault_failure(std::string text) {
  return MetadataSyncResult{false, {MetadataSyncError{"", "", std::move(text)}}};
}

}  // namespace

MetadataSyncResult sync_vault_metadata(DriveKey* master_key, std::uint64_t vault_id) {
  if (!master_key) return whole_vault_failure(std::string(kNoMasterDongle));
  const DongleRecord* master = &master_key->drive;
  auto tail = master_key->file.tail();
  if (!tail) return whole_vault_failure("read pad tail: " + tail.error());
  auto key = derive_vdir_key(master_key->file);
  if (!key) return whole_vault_failure(step_text(kLeadDeriveVdirMacKey, key.error().text));
  auto dir = load_vdir(master->log_path, key->key.span());
  if (!dir) return whole_vault_failure(step_text(kLeadLoadVdir, dir.error().text));
  // A deleted entry with the same id does not match, so a deleted vault ends as not found instead
  // of getting fresh metadata files.
  const auto entry = std::find_if(dir->vaults.begin(), dir->vaults.end(),
                                  [&](const VaultEntry& v) { return !v.deleted && v.vault_id == vault_id; });
  if (entry == dir->vaults.end())
    return whole_vault_failure(fmt::format("vault id {:016x} not found in VDIR", vault_id));

  // The trailing empty braces are the location list. It is filled completely before the first
  // write, so each copy names all the rows, even those whose own write then fails.
  VaultMetadata metadata{
      vault_id, master->key_uid, dir->generation, entry->name, entry->requires_pin, entry->requires_totp, {}};
  const auto rows = location_infos_for_vault(dir->locations, vault_id);
  for (const auto& row : rows)
    metadata.locations.push_back(MetadataLocation{row.target_id, static_cast<std::uint8_t>(row.kind), row.priority,
                                                  row.active, row.locator, row.display_name});

  MetadataSyncResult result;
  for (const auto& row : rows) {
    if (!locator_is_native_absolute(row.locator)) {
      result.errors.push_back({row.locator, row.display_name, std::string(kUnsupportedLocatorPath)});
      continue;
    }
    if (auto written = write_metadata_dat(row.locator, (*tail)->span(), metadata); !written)
      result.errors.push_back({row.locator, row.display_name, std::move(written.error())});
  }
  result.ok = result.errors.empty();
  return result;
}

// The cast discards the result, errors included.
void resync_vault_metadata(DriveKey* master, std::uint64_t vault_id) { (void)sync_vault_metadata(master, vault_id); }

}  // namespace qs
