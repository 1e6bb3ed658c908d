#pragma once
// Rewriting a vault's metadata.dat at every one of its locations after a
// change of its catalogue entry or of its locations.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/record_fields.hpp"
#include "key_pad/drive_keys.hpp"

namespace qs {

// One failure: the location's locator and display name, both empty for a
// failure that concerns the whole vault.
struct MetadataSyncError {
  std::string locator;
  std::string display_name;
  std::string error;

  friend bool operator==(const MetadataSyncError&, const MetadataSyncError&) = default;
};

constexpr auto record_description(RecordTag<MetadataSyncError>) {
  return describe_record<MetadataSyncError>("MetadataSyncError", field("locator", &MetadataSyncError::locator),
                                            field("display_name", &MetadataSyncError::display_name),
                                            field("error", &MetadataSyncError::error));
}

struct MetadataSyncResult {
  bool ok = true;  // errors is empty
  std::vector<MetadataSyncError> errors;
};

constexpr auto record_description(RecordTag<MetadataSyncResult>) {
  return describe_record<MetadataSyncResult>("MetadataSyncResult", field("ok", &MetadataSyncResult::ok),
                                             field("errors", &MetadataSyncResult::errors));
}

// With the first MASTER drive (null: none) and its open key file: its pad
// tail, its catalogue, the live vault entry; each failure there ends the sync with one whole-vault error ("no
// MASTER key dongle available", "read pad tail: {}", "derive VDIR mac key:
// {}", "load VDIR: {}", "vault id {:016x} not found in VDIR"). Then the file
// (version 2, the MASTER's key uid, the catalogue generation) is written at
// each live location, active or not, in location order; a location that
// fails is recorded and the others go on. A locator this system cannot use
// as a folder path (not absolute here) is recorded as "unsupported locator
// path on this OS". The online state is not consulted.
MetadataSyncResult sync_vault_metadata(DriveKey* master, std::uint64_t vault_id);
// The same, for callers whose change stands whatever the sync did.
void resync_vault_metadata(DriveKey* master, std::uint64_t vault_id);

}  // namespace qs
