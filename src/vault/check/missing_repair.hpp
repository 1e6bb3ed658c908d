#pragma once
// The cheap counterpart of the integrity check: every node and blob file
// that one usable location of the vault holds and another lacks is copied
// there byte for byte, from the first location (in index order) that holds
// it. No object is opened with a key, nothing is verified, a damaged file is
// neither found nor replaced, and no event is pushed. The blobs' paths go in
// order and then the nodes', a batch of copies at a time: written and
// flushed side by side, put in place in order, then each folder they went
// into flushed once; no node is put in place before the blobs' batches are
// on the device.

#include <cstdint>

#include "key_pad/drive_keys.hpp"
#include "vault/check/integrity_result.hpp"

namespace qs {

// The locations come from the catalogue of the MASTER drive (null: none):
// "no MASTER key dongle available", "list locations: {}", "No active and
// online storage locations are available for this vault.", "No usable
// storage locations available for missing repair."; a location that cannot
// be prepared, a folder or a copy that fails adds its line and clears ok. A
// target where anything stands already (a dangling link included) is left
// as it is; a target below which a folder is a link is refused.
// unrecoverable_objects stays 0.
IntegrityRunResult repair_vault_missing(DriveKey* master, std::uint64_t vault_id);

}  // namespace qs
