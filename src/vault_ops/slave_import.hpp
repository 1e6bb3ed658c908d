#pragma once
// A vault brought into a backup (SLAVE) key drive's own catalogue from the
// metadata.dat that each of its locations keeps: a scan of a folder for the
// files this key opens and owns, and the import of one of them. Nothing is
// written into the vault folders or onto a MASTER drive.
//
// Soft failures are replies with ok false and a message for the user; hard
// failures are error texts.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/record_fields.hpp"
#include "platform/secret_store.hpp"
#include "state/app_state.hpp"
#include "vault/metadata/vault_summary.hpp"

namespace qs {

struct VaultImportScanResult {
  bool ok = false;
  std::optional<std::string> message;
  std::uint64_t scanned_candidates = 0;
  std::vector<VaultSummary> matches;

  friend bool operator==(const VaultImportScanResult&, const VaultImportScanResult&) = default;
};

constexpr auto record_description(RecordTag<VaultImportScanResult>) {
  return describe_record<VaultImportScanResult>("VaultImportScanResult", field("ok", &VaultImportScanResult::ok),
                                                field("message", &VaultImportScanResult::message),
                                                field("scanned_candidates", &VaultImportScanResult::scanned_candidates),
                                                field("matches", &VaultImportScanResult::matches));
}

struct SlaveVaultImportResult {
  bool ok = false;
  std::optional<std::string> message;
  std::optional<std::string> vault_id_hex;
  std::optional<std::string> vault_name;

  friend bool operator==(const SlaveVaultImportResult&, const SlaveVaultImportResult&) = default;
};

constexpr auto record_description(RecordTag<SlaveVaultImportResult>) {
  return describe_record<SlaveVaultImportResult>("SlaveVaultImportResult", field("ok", &SlaveVaultImportResult::ok),
                                                 field("message", &SlaveVaultImportResult::message),
                                                 field("vault_id_hex", &SlaveVaultImportResult::vault_id_hex),
                                                 field("vault_name", &SlaveVaultImportResult::vault_name));
}

inline constexpr std::string_view kNoSlaveDongle = "No SLAVE dongle detected.";

// The first SLAVE drive (also beside a MASTER). Soft: "No SLAVE dongle
// detected.", "No folder selected.", "Selected path is not a folder.", "No
// matching vault metadata.dat was found under the selected folder for this
// SLAVE key.". Hard: "stat selected folder '{}': {}", the pad tail's texts.
// Every metadata.dat candidate below the folder is counted; the ones that
// open under the SLAVE's tail and record its key uid are the matches.
std::expected<VaultImportScanResult, std::string> scan_vault_import_folder(const AppState& state, SecretStore& pad_keys,
                                                                           const std::string& folder_path);

// Soft: "No SLAVE dongle detected.", "Missing metadata_path.", the two key
// uid texts. Hard: the pad tail's and read_metadata_dat's texts, "derive VDIR
// mac key: {}", "load VDIR from SLAVE .otpl: {}", "invalid location kind {}",
// "save VDIR to SLAVE .otpl: {}". The SLAVE's log is held under its
// exclusive lock from the load of its catalogue to the save, and every
// recorded location's kind is checked before anything changes: a failure
// leaves the catalogue as it was.
std::expected<SlaveVaultImportResult, std::string> import_vault_to_slave_cmd(const AppState& state,
                                                                             SecretStore& pad_keys,
                                                                             const std::string& metadata_path);

}  // namespace qs
