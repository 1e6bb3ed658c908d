#pragma once
// The check's repair of a vault's tree: every chain of parents that never
// reaches the root (a file or folder whose folder is gone, folders that
// hold one another in a loop) is given a place in it again.

#include <cstdint>

#include "vault/check/integrity_result.hpp"
#include "vault/check/integrity_scan.hpp"

namespace qs {

// After the copies were checked: the node at the top of each broken chain
// at the primary (tree_links.hpp) is sealed again with the root as its
// parent and written to every usable location, with the summary
// "Integrity repair: '{}' lay outside the vault's tree and was put at its
// top level." (the node's display name). A failure to write adds
// "Integrity repair: failed to write '{}' for location '{}': {}" and
// clears `ok`.
void repair_detached_nodes(const ObjectScan& scan, std::uint64_t vault_id, IntegrityRunResult& result);

}  // namespace qs
