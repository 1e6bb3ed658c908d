/*
 * Lets a SLAVE key drive take over vaults described by metadata files. The scan lists the files
 * under a folder that the drive's tail can read and whose key uid matches; the import then takes
 * one path, repeats those checks and merges the vault into the catalogue in the drive's log. Both
 * use the first SLAVE dongle in the state. Conditions the user can put right come back as a result
 * with a message, while failures of reading, keys or storage come back as the error value.
 */
#include "vault_ops/slave_import.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/paths.hpp"
#include "base/text.hpp"
#include "key_pad/dongle_pick.hpp"
#include "key_pad/drive_keys.hpp"
#include "vault/catalogue/vdir_file.hpp"
#include "vault/catalogue/vdir_ops.hpp"
#include "vault/metadata/metadata_file.hpp"
#include "vault/metadata/metadata_scan.hpp"
#include "vault/objects/store_layout.hpp"

namespace qs {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoFolder = "No folder selected.";
constexpr std::string_view kNotAFolder = "Selected path is not a folder.";
constexpr std::string_view kNoMatch =
    "No matching vault metadata.dat was found under the selected folder for this SLAVE key.";
constexpr std::string_view kMissingPath = "Missing metadata_path.";
constexpr std::string_view kNoKeyUid =
    "Selected vault metadata is missing key UID (old metadata format). Please update the vault metadata using the "
    "paired MASTER key.";
constexpr std::string_view kOtherKeyUid =
    "Selected vault metadata belongs to a different key UID. Please select a vault created with the paired MASTER key "
    "for this SLAVE dongle.";

// A refusal is still a value of the expected, not its error, so callers have to look at the
// result's first field as well.
VaultImportScanResult scan_refused(std::string_view message, std::uint64_t scanned = 0) {
  return VaultImportScanResult{false, std::string(message), scanned, {}};
}

SlaveVaultImportResult import_refused(std::string_view message) {
  return SlaveVaultImportResult{false, std::string(message), std::nullopt, std::nullopt};
}

// The vault's entry and locations in the catalogue, as the metadata records
// them: its live rows soft-deleted, its entry revived (keeping its first
// creation time) or appended, the recorded rows appended.
void merge_vault(VaultDirectory& dir, const MetadataFile& file, std::uint64_t now) {
  const VaultMetadata& m = file.metadata;
  // Taking the larger value keeps the catalogue's generation from going backwards when older
  // metadata is imported.
  dir.generation = std::max(dir.generation, m.directory_version);
  // Without this, importing the same vault again would leave two live sets of locations. With two
  // live rows and three in the metadata, the catalogue ends with five rows, three of them live. It
  // must run before the new rows are appended, or it would delete them too.
  for (LocationEntry& l : dir.locations)
    if (l.vault_id == m.vault_id && !l.deleted) {
      l.deleted = true;
      l.updated_unix = now;
    }
  const auto storage_count = static_cast<std::uint16_t>(std::min<std::size_t>(m.locations.size(), kVdirMaxEntries));
  const auto entry =
      std::find_if(dir.vaults.begin(), dir.vaults.end(), [&](const VaultEntry& v) { return v.vault_id == m.vault_id; });
  VaultEntry* v = nullptr;
  if (entry != dir.vaults.end()) {
    v = &*entry;
  } else {
    // The pointer stays valid because dir.vaults does not grow again in this function.
    v = &dir.vaults.emplace_back();
    v->vault_id = m.vault_id;
    // The smaller time here and the larger one for the update keep creation no later than update,
    // even if the clocks disagree: with now at 1000, a file written at 900 gives 900 and 1000, one
    // written at 1200 gives 1000 and 1200.
    v->created_unix = std::min(now, file.written_unix);
  }
  v->name = m.name;
  v->entry_version = 1;
  v->updated_unix = std::max(now, file.written_unix);
  v->storage_count = storage_count;
  v->requires_pin = m.requires_pin;
  v->requires_totp = m.requires_totp;
  // Revives an entry that was soft-deleted; for a live one it changes nothing.
  v->deleted = false;
  for (const MetadataLocation& l : m.locations) {
    LocationEntry row;
    row.vault_id = m.vault_id;
    row.target_id = l.target_id;
    // Dereferencing an empty optional is undefined, so any new caller of merge_vault must check
    // every location kind first, as import_vault_to_slave_cmd does.
    row.kind = *location_kind_from_byte(l.kind);  // checked before the merge
    row.priority = l.priority;
    row.active = l.active;
    row.locator = l.locator;
    row.display_name = l.display_name;
    row.created_unix = row.updated_unix = now;
    dir.locations.push_back(std::move(row));
  }
}

}  // namespace

std::expected<VaultImportScanResult, std::string> scan_vault_import_folder(const AppState& state, SecretStore& pad_keys,
                                                                           const std::string& folder_path) {
  const auto slave = first_slave_dongle(state.dongles);
  if (!slave) return scan_refused(kNoSlaveDongle);
  const std::string_view trimmed = trim_ws(folder_path);
  if (trimmed.empty()) return scan_refused(kNoFolder);
  const fs::path folder{std::string(trimmed)};
  struct stat st {};
  // stat follows links, so a link to a folder is accepted. A path that cannot be examined is an
  // error, while one that exists but is no folder is a refusal.
  if (::stat(to_long_path(folder).c_str(), &st) != 0)
    return std::unexpected(fmt::format("stat selected folder '{}': {}", trimmed, errno_text(errno)));
  if (!S_ISDIR(st.st_mode)) return scan_refused(kNotAFolder);

  DriveKey key = open_drive_key(*slave, pad_keys);
  // The tail is what read_metadata_dat needs to open each candidate, so it is fetched once, before
  // the search.
  auto tail = key.file.tail();
  if (!tail) return std::unexpected(std::move(tail.error()));
  const std::vector<fs::path> candidates = find_metadata_candidates(folder);
  VaultImportScanResult result{true, std::nullopt, candidates.size(), {}};
  for (const fs::path& path : candidates) {
    auto file = read_metadata_dat(path, (*tail)->span());
    // One unreadable or foreign file must not stop the scan, so it is passed over without a
    // message. It still counts as scanned: five candidates with one match report five.
    if (!file || !file->metadata.key_uid || *file->metadata.key_uid != slave->key_uid) continue;
    result.matches.push_back(vault_summary_of(path, *file));
  }
  // The count goes along with the refusal, so that a folder with no metadata files at all can be
  // told from one whose files did not match.
  if (result.matches.empty()) return scan_refused(kNoMatch, result.scanned_candidates);
  return result;
}

std::expected<SlaveVaultImportResult, std::string> import_vault_to_slave_cmd(const AppState& state,
                                                                             SecretStore& pad_keys,
                                                                             const std::string& metadata_path) {
  const auto slave = first_slave_dongle(state.dongles);
  if (!slave) return import_refused(kNoSlaveDongle);
  const std::string_view trimmed = trim_ws(metadata_path);
  if (trimmed.empty()) return import_refused(kMissingPath);

  DriveKey key = open_drive_key(*slave, pad_keys);
  auto tail = key.file.tail();
  if (!tail) return std::unexpected(std::move(tail.error()));
  auto file = read_metadata_dat(fs::path(std::string(trimmed)), (*tail)->span());
  // Here the caller chose this one file, so failing to read it is an error, unlike in the scan.
  if (!file) return std::unexpected(std::move(file.error()));
  const VaultMetadata& m = file->metadata;
  if (!m.key_uid) return import_refused(kNoKeyUid);
  // The path comes from the caller and need not be one the scan returned, so the key uid is
  // compared again before the catalogue is opened.
  if (*m.key_uid != slave->key_uid) return import_refused(kOtherKeyUid);
  // Read once, so that every row changed by this import carries the same time.
  const std::uint64_t now = unix_now();

  auto vdir_key = derive_vdir_key(key.file);
  if (!vdir_key) return std::unexpected("derive VDIR mac key: " + vdir_key.error().text);
  // Held under the log's exclusive lock until the save: no other writer of
  // this catalogue comes in between.
  auto cat = LockedCatalogue::open(slave->log_path, std::move(*vdir_key));
  if (!cat) return std::unexpected("load VDIR from SLAVE .otpl: " + cat.error().text);
  // All kinds are checked before the merge changes anything, so one bad location ends the import
  // with no row altered and nothing saved.
  for (const MetadataLocation& l : m.locations)
    if (!location_kind_from_byte(l.kind)) return std::unexpected(fmt::format("invalid location kind {}", l.kind));
  merge_vault(cat->dir(), *file, now);
  // Comes after the merge, so that it works on the generation the merge may have raised.
  touch_vdir(cat->dir());
  // Success is reported only once the save has gone through; until then the changes are made in
  // the opened catalogue's directory alone.
  if (auto saved = cat->save(); !saved) return std::unexpected("save VDIR to SLAVE .otpl: " + saved.error().text);
  return SlaveVaultImportResult{true, std::nullopt, object_id_hex(m.vault_id), m.name};
}

}  // namespace qs
