/*
 * Remembers unlocked vaults as pairs of key uid and vault id. Lookup and insert use the whole
 * pair, while the two cleanups erase by one half of it: by vault across keys, or by key across
 * vaults. Forgetting a vault also clears two other guarded fields in separate write calls, so a
 * reader between them can see the job half done.
 */
#include "vault/second_factor/unlock_set.hpp"

#include <utility>

namespace qs {

bool is_vault_unlocked(const Guarded<UnlockedVaults>& unlocked, const KeyUid& key_uid, std::uint64_t vault_id) {
  auto r = unlocked.read([&](const UnlockedVaults& set) { return set.contains({key_uid, vault_id}); });
  return r.value_or(false);
}

void mark_vault_unlocked(Guarded<UnlockedVaults>& unlocked, const KeyUid& key_uid, std::uint64_t vault_id) {
  (void)unlocked.write([&](UnlockedVaults& set) { set.insert({key_uid, vault_id}); });
}

void forget_vault_unlocks(AppState& state, std::uint64_t vault_id) {
  (void)state.unlocked_vaults.write(
      [&](UnlockedVaults& set) { std::erase_if(set, [&](const UnlockedVault& p) { return p.second == vault_id; }); });
  (void)state.pending_totp.write([&](PendingTotp& pending) { pending.erase(vault_id); });
  (void)state.edit_sessions.write([&](EditSessions& sessions) {
    // The map key is itself a pair with the vault id first, so the vault's sessions go whatever
    // the second half holds.
    std::erase_if(sessions, [&](const auto& entry) { return entry.first.first == vault_id; });
  });
}

void drop_unlocks_for_key(Guarded<UnlockedVaults>& unlocked, const KeyUid& key_uid) {
  (void)unlocked.write(
      [&](UnlockedVaults& set) { std::erase_if(set, [&](const UnlockedVault& p) { return p.first == key_uid; }); });
}

}  // namespace qs
