#pragma once
// The vaults that passed (or did not need) the second factor in this run,
// remembered per key uid. Every vault is locked again when the process starts
// and when its key drive goes away.
//
// A marked lock makes every vault read as locked, and changes do nothing.

#include <cstdint>

#include "base/hex.hpp"
#include "state/app_state.hpp"

namespace qs {

bool is_vault_unlocked(const Guarded<UnlockedVaults>& unlocked, const KeyUid& key_uid, std::uint64_t vault_id);
void mark_vault_unlocked(Guarded<UnlockedVaults>& unlocked, const KeyUid& key_uid, std::uint64_t vault_id);
// For a deleted vault: its unlock pairs, its pending TOTP secret and its
// registered edit sessions go, one lock after the other (three fields of the
// state, so it takes the state).
void forget_vault_unlocks(AppState& state, std::uint64_t vault_id);
// For a key drive that went away or now carries another key.
void drop_unlocks_for_key(Guarded<UnlockedVaults>& unlocked, const KeyUid& key_uid);

}  // namespace qs
