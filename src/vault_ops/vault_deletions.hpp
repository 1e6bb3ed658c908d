#pragma once
// The deletion records of a vault as the changes meet them: a deletion is
// recorded at every location before its first file goes, and any change that
// finds a record still pending (a deletion that was cut short) finishes it
// before it reads the vault. Every change holds the vault's lock meanwhile.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "vault/objects/deletion_record.hpp"
#include "vault_ops/vault_context.hpp"

namespace qs {

// Under the vault's lock, before the change reads a node: every record at
// the context's locations that opens as one of this vault; one still pending
// at any of them is written where it is missing, every node and blob it
// covers is removed at every location, and it is marked settled everywhere.
// Answers the ids that the records cover (read once per context).
const CoveredIds& settle_deletions(VaultContext& ctx);

// Records the deletion of these ids at the primary (its failure: "record
// deletion: {}") and then at every mirror (failures dropped), before
// anything is removed. Answers the record's id.
std::expected<std::uint64_t, std::string> record_deletion(const VaultContext& ctx,
                                                          const std::vector<std::uint64_t>& ids);

// Marks the record settled at every location once its removal is done.
void mark_deletion_settled(const VaultContext& ctx, std::uint64_t record_id);

}  // namespace qs
