/*
 * Checks the in-memory record of which key uid has unlocked which vault, held in AppState as
 * pairs. Pairs can be dropped for one key across its vaults, or for one vault across its keys.
 * Forgetting a vault also clears its pending TOTP secret and its edit sessions, each behind a lock
 * of its own. A poisoned lock makes a vault read as locked.
 */
#include "vault/second_factor/unlock_set.hpp"

#include <gtest/gtest.h>

#include "support/test_ids.hpp"

#include <stdexcept>

namespace qs {
namespace {

using test::uid_filled;

// The map key repeats the vault and file ids of the session, and both have to agree. The function
// returns void so that ASSERT can be used.
void add_session(AppState& s, std::uint64_t vault, std::uint64_t file) {
  ASSERT_TRUE(s.edit_sessions.write([&](EditSessions& m) {
    EditSession e;
    e.vault_id = vault;
    e.file_id = file;
    m.emplace(EditSessionKey{vault, file}, std::move(e));
  }));
}

TEST(UnlockSet, MarkTestAndDropByKey) {
  AppState s;
  mark_vault_unlocked(s.unlocked_vaults, uid_filled(1), 7);
  mark_vault_unlocked(s.unlocked_vaults, uid_filled(1), 8);
  mark_vault_unlocked(s.unlocked_vaults, uid_filled(2), 7);
  EXPECT_TRUE(is_vault_unlocked(s.unlocked_vaults, uid_filled(1), 7));
  EXPECT_FALSE(is_vault_unlocked(s.unlocked_vaults, uid_filled(3), 7));

  drop_unlocks_for_key(s.unlocked_vaults, uid_filled(3));  // a uid without pairs changes nothing
  EXPECT_TRUE(is_vault_unlocked(s.unlocked_vaults, uid_filled(1), 8));

  // Drops both pairs of uid 1, for vaults 7 and 8. Uid 2 keeps its own unlock of vault 7.
  drop_unlocks_for_key(s.unlocked_vaults, uid_filled(1));
  EXPECT_FALSE(is_vault_unlocked(s.unlocked_vaults, uid_filled(1), 7));
  EXPECT_FALSE(is_vault_unlocked(s.unlocked_vaults, uid_filled(1), 8));
  EXPECT_TRUE(is_vault_unlocked(s.unlocked_vaults, uid_filled(2), 7));
}

TEST(UnlockSet, ForgetDeletedVaultClearsPairsPendingSecretAndSessions) {
  AppState s;
  mark_vault_unlocked(s.unlocked_vaults, uid_filled(1), 7);
  mark_vault_unlocked(s.unlocked_vaults, uid_filled(2), 7);
  mark_vault_unlocked(s.unlocked_vaults, uid_filled(1), 9);
  ASSERT_TRUE(s.pending_totp.write([](PendingTotp& p) {
    p.emplace(7, SecretBytes(kTotpSecretLen));
    p.emplace(9, SecretBytes(kTotpSecretLen));
  }));
  add_session(s, 7, 100);
  add_session(s, 7, 101);
  // Shares file id 100 with a session of vault 7, so a match on the file alone would wrongly
  // remove it.
  add_session(s, 9, 100);

  // Works by vault, so the pairs of both keys go, while uid 1 keeps vault 9.
  forget_vault_unlocks(s, 7);

  EXPECT_FALSE(is_vault_unlocked(s.unlocked_vaults, uid_filled(1), 7));
  EXPECT_FALSE(is_vault_unlocked(s.unlocked_vaults, uid_filled(2), 7));
  EXPECT_TRUE(is_vault_unlocked(s.unlocked_vaults, uid_filled(1), 9));
  EXPECT_EQ(s.pending_totp.read([](const PendingTotp& p) { return p.contains(7); }).value(), false);
  EXPECT_EQ(s.pending_totp.read([](const PendingTotp& p) { return p.contains(9); }).value(), true);
  auto keys = s.edit_sessions.read([](const EditSessions& m) {
    std::vector<EditSessionKey> k;
    for (auto& [key, _] : m) k.push_back(key);
    return k;
  });
  ASSERT_TRUE(keys);
  EXPECT_EQ(*keys, (std::vector<EditSessionKey>{{9, 100}}));
}

TEST(UnlockSet, MarkedLocksReadLockedAndSkipSilently) {
  AppState s;
  mark_vault_unlocked(s.unlocked_vaults, uid_filled(1), 7);
  ASSERT_TRUE(s.pending_totp.write([](PendingTotp& p) { p.emplace(7, SecretBytes(kTotpSecretLen)); }));
  add_session(s, 7, 1);
  // The exception leaves the callback and poisons this lock; the other two locks stay usable.
  EXPECT_THROW((void)s.unlocked_vaults.write([](UnlockedVaults&) { throw std::runtime_error("fault"); }),
               std::runtime_error);

  // The pair was stored before the fault, but a set that cannot be trusted counts as locked.
  EXPECT_FALSE(is_vault_unlocked(s.unlocked_vaults, uid_filled(1), 7));
  // Marking returns nothing, so the lost unlock shows only in the next check.
  mark_vault_unlocked(s.unlocked_vaults, uid_filled(1), 8);
  EXPECT_FALSE(is_vault_unlocked(s.unlocked_vaults, uid_filled(1), 8));
  drop_unlocks_for_key(s.unlocked_vaults, uid_filled(1));
  // The marked set is skipped; the other two steps still run.
  forget_vault_unlocks(s, 7);
  EXPECT_EQ(s.pending_totp.read([](const PendingTotp& p) { return p.size(); }).value(), 0u);
  EXPECT_EQ(s.edit_sessions.read([](const EditSessions& m) { return m.size(); }).value(), 0u);
}

}  // namespace
}  // namespace qs
