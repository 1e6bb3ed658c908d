#pragma once
// The integrity check's part in a protected vault's auth blob: a location
// that lost its copy gets one again from a location whose copy opens, so
// that no single location decides whether the vault can still be unlocked.

#include <cstdint>
#include <vector>

#include "key_pad/drive_keys.hpp"
#include "vault/check/integrity_result.hpp"
#include "vault/check/integrity_scan.hpp"

namespace qs {

// For a vault whose catalogue entry (in the MASTER's catalogue) asks for the
// second factor: the copy of each usable location is good when it parses and
// its secret opens under the MASTER's pad tail. The good copy of the lowest
// index is copied (flushed, never through a link) to every location where no
// file of the blob's name stands, counted in the tally as a missing file
// restored from that location. A copy that is there but fails is named on
// standard error and left as it is. Summaries, each clearing `ok`:
// "Integrity check: could not check the auth blob: {}" (the catalogue or the
// pad tail could not be read),
// "Integrity check: no readable auth blob found on any active and online
// location; the second factor cannot be checked, so the vault stays
// locked.", "Integrity repair: failed to restore the auth blob '{}' for
// location '{}': {}". A vault without the flag is left alone, whatever
// copies an interrupted removal left behind.
void restore_missing_auth_blob(DriveKey& master, std::uint64_t vault_id, const std::vector<UsableLocation>& locations,
                               IntegrityRunResult& result, RepairTally& tally);

}  // namespace qs
