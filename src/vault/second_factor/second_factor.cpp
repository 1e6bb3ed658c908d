#include "vault/second_factor/second_factor.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/fail.hpp"
#include "base/text.hpp"
#include "crypto/base32.hpp"
#include "crypto/random.hpp"
#include "key_pad/dongle_pick.hpp"
#include "key_pad/drive_keys.hpp"
#include "vault/catalogue/vdir_file.hpp"
#include "vault/catalogue/vdir_ops.hpp"
#include "vault/metadata/metadata_sync.hpp"
#include "vault/objects/vault_texts.hpp"
#include "vault/second_factor/auth_replication.hpp"
#include "vault/second_factor/unlock_set.hpp"

namespace qs {

namespace {

constexpr std::string_view kPendingPoisoned = "pending_totp lock poisoned";
constexpr std::string_view kVaultNotFound = "vault id not found";
constexpr std::string_view kRequiresPin = "vault requires PIN authentication (not supported)";
constexpr std::string_view kInvalidCode = "invalid TOTP code";
constexpr std::string_view kMalformedCode = "missing or invalid TOTP code";

BeginUnlockResult locked_result() {
  BeginUnlockResult r;
  r.requires_totp = true;
  return r;
}

// What a failed read of the auth blob means for the unlocking and for the
// removal.
constexpr std::string_view kStaysLocked = "the second factor cannot be checked, so the vault stays locked";
constexpr std::string_view kCannotCheck = "the second factor cannot be checked";

// The vault's auth blob through the drive's own tail; a failure says what
// follows from it and why.
std::expected<FoundAuthBlob, std::string> read_vault_auth_blob(DriveKey& key, std::uint64_t vault_id,
                                                               std::string_view consequence) {
  auto found = read_auth_blob_any(key, vault_id);
  if (!found) return fail(fmt::format("{}: {}: {}", kLeadReadAuthBlob, consequence, found.error()));
  return found;
}

// The secret of the blob, checked against the code with the blob's skew
// (never more than one step).
std::expected<void, std::string> check_code(DriveKey& key, std::uint64_t vault_id, const AuthBlob& blob,
                                            std::string_view code, const UnixClock& clock) {
  auto tail = auth_tail(key);
  if (!tail) return fail(std::move(tail.error()));
  auto secret = unseal_totp_secret(blob, *tail, vault_id);
  if (!secret) return fail("unseal TOTP secret: " + secret.error());
  if (!verify_totp_code(secret->span(), code, verification_skew(blob), clock())) return fail(std::string(kInvalidCode));
  return {};
}

// The code of the unlock and removal commands: trimmed, then six digits.
std::expected<std::string_view, std::string> trimmed_code(std::string_view code) {
  const std::string_view t = trim_ws(code);
  if (!is_totp_code_format(t)) return fail(std::string(kMalformedCode));
  return t;
}

// Takes the vault's pending secret out of the map.
std::expected<SecretBytes, std::string> take_pending(AppState& state, std::uint64_t vault_id) {
  auto taken = state.pending_totp.write([&](PendingTotp& pending) -> std::optional<SecretBytes> {
    auto it = pending.find(vault_id);
    if (it == pending.end()) return std::nullopt;
    SecretBytes secret = std::move(it->second);
    pending.erase(it);
    return secret;
  });
  if (!taken) return fail(std::string(kPendingPoisoned));
  if (!*taken) return fail("no pending TOTP secret for this vault; call setup_2fa_start first");
  return std::move(**taken);
}

// Puts a taken secret back; a newer one, or a marked lock, wins.
void put_back_pending(AppState& state, std::uint64_t vault_id, SecretBytes secret) {
  (void)state.pending_totp.write([&](PendingTotp& pending) { pending.try_emplace(vault_id, std::move(secret)); });
}

std::expected<std::optional<VaultListEntry>, std::string> live_vault(DriveKey& key, std::uint64_t vault_id) {
  auto vaults = list_vdir_vaults(key.file, key.drive.log_path);
  if (!vaults) return fail("list vaults: " + vaults.error().text);
  const auto it =
      std::find_if(vaults->begin(), vaults->end(), [&](const VaultListEntry& v) { return v.vault_id == vault_id; });
  if (it == vaults->end()) return std::optional<VaultListEntry>();
  return std::optional<VaultListEntry>(*it);
}

}  // namespace

std::expected<BeginUnlockResult, std::string> begin_vault_unlock(AppState& state, SecretStore& pad_keys,
                                                                 std::uint64_t vault_id) {
  auto drive = require_key_dongle(state.dongles);
  if (!drive) return fail(std::move(drive.error()));
  if (is_vault_unlocked(state.unlocked_vaults, drive->key_uid, vault_id)) return BeginUnlockResult{};
  DriveKey key = open_drive_key(*drive, pad_keys);
  return begin_vault_unlock_on(state, key, vault_id);
}

std::expected<BeginUnlockResult, std::string> begin_vault_unlock_on(AppState& state, DriveKey& key,
                                                                    std::uint64_t vault_id) {
  const DongleRecord* drive = &key.drive;
  if (is_vault_unlocked(state.unlocked_vaults, drive->key_uid, vault_id)) return BeginUnlockResult{};
  auto vdir_key = derive_vdir_key(key.file);
  if (!vdir_key) return fail(step_text(kLeadDeriveVdirMacKey, vdir_key.error().text));
  auto dir = load_vdir(drive->log_path, vdir_key->key.span());
  if (!dir) return fail(step_text(kLeadLoadVdir, dir.error().text));
  const auto entry = std::find_if(dir->vaults.begin(), dir->vaults.end(),
                                  [&](const VaultEntry& v) { return !v.deleted && v.vault_id == vault_id; });
  if (entry == dir->vaults.end()) return fail(std::string(kVaultNotFound));
  if (entry->requires_pin) return fail(std::string(kRequiresPin));

  if (entry->requires_totp) {
    if (auto found = read_vault_auth_blob(key, vault_id, kStaysLocked); !found) return fail(std::move(found.error()));
    return locked_result();
  }
  // A catalogue of format 1 carries no flags: a readable blob, through the
  // MASTER or a backup alike, is what says the vault is protected.
  if (dir->version == kVdirVersion1 && read_auth_blob_any(key, vault_id)) return locked_result();
  mark_vault_unlocked(state.unlocked_vaults, drive->key_uid, vault_id);
  return BeginUnlockResult{};
}

std::expected<UnlockResult, std::string> complete_vault_unlock(AppState& state, SecretStore& pad_keys,
                                                               std::uint64_t vault_id, std::string_view code,
                                                               const UnixClock& clock) {
  auto drive = require_key_dongle(state.dongles);
  if (!drive) return fail(std::move(drive.error()));
  DriveKey key = open_drive_key(*drive, pad_keys);
  auto found = read_vault_auth_blob(key, vault_id, kStaysLocked);
  if (!found) return fail(std::move(found.error()));
  auto trimmed = trimmed_code(code);
  if (!trimmed) return fail(std::move(trimmed.error()));
  if (auto ok = check_code(key, vault_id, found->blob, *trimmed, clock); !ok) return fail(std::move(ok.error()));
  mark_vault_unlocked(state.unlocked_vaults, drive->key_uid, vault_id);
  return UnlockResult{};
}

std::expected<Setup2faStartResult, std::string> start_totp_setup(AppState& state, std::uint64_t vault_id,
                                                                 std::optional<std::string> issuer,
                                                                 std::optional<std::string> label) {
  SecretBytes secret = os_random_secret(kTotpSecretLen);
  std::string secret_base32 = base32_encode(secret.span());
  auto stored =
      state.pending_totp.write([&](PendingTotp& pending) { pending.insert_or_assign(vault_id, std::move(secret)); });
  if (!stored) return fail(std::string(kPendingPoisoned));
  const std::string issuer_text = issuer ? std::move(*issuer) : std::string(kDefaultTotpIssuer);
  const std::string label_text = label ? std::move(*label) : fmt::format("vault-{:016x}", vault_id);
  std::string url = totp_uri(issuer_text, label_text, secret_base32);
  return Setup2faStartResult{std::move(url), std::move(secret_base32)};
}

std::expected<Setup2faConfirmResult, std::string> confirm_totp_setup(AppState& state, SecretStore& pad_keys,
                                                                     std::uint64_t vault_id, std::string_view code,
                                                                     bool replicate_all, const UnixClock& clock) {
  auto secret = take_pending(state, vault_id);
  if (!secret) return fail(std::move(secret.error()));
  auto refuse = [&](std::string text) {
    put_back_pending(state, vault_id, std::move(*secret));
    return fail(std::move(text));
  };
  if (!verify_totp_code(secret->span(), code, kSealedSkew, clock())) return refuse(std::string(kInvalidCode));

  auto master = require_master_dongle(state.dongles);
  if (!master) return refuse(std::move(master.error()));
  DriveKey key = open_drive_key(*master, pad_keys);
  auto entry = live_vault(key, vault_id);
  if (!entry) return refuse(std::move(entry.error()));
  const bool protected_now = *entry && (*entry)->requires_totp;
  if (protected_now && !is_vault_unlocked(state.unlocked_vaults, master->key_uid, vault_id))
    return refuse("vault is already protected by 2FA; unlock it or remove 2FA first");
  auto tail = auth_tail(key);
  if (!tail) return refuse(std::move(tail.error()));
  // A protected vault keeps a copy at every location, old or new, while the
  // new secret goes in: the old one, if one opens, goes back wherever the
  // change stops.
  std::optional<AuthBlob> previous;
  if (protected_now)
    if (auto found = read_auth_blob_any(key, vault_id); found && unseal_totp_secret(found->blob, *tail, vault_id))
      previous = std::move(found->blob);
  const AuthBlob* replaced = previous ? &*previous : nullptr;
  // The copies undone when the change cannot be finished: the old blob
  // back; for a vault that was open, the new copies removed (the flag stays
  // clear). A protected vault without a readable old copy keeps the new
  // ones, the only copies that can still be checked.
  auto undo_copies = [&] {
    if (replaced)
      (void)restore_auth_blob(key, vault_id, *replaced);
    else if (!protected_now)
      (void)delete_auth_blob_strict(key, vault_id);
  };

  auto blob = seal_totp_secret(secret->span(), *tail, vault_id, replicate_all);
  if (!blob) return refuse(std::move(blob.error()));
  // Every copy is written and flushed before the flag is set, so a crash
  // leaves a vault that is open or one that every location can check.
  auto written = replicate_auth_blob_strict(key, vault_id, *blob, replaced);
  if (!written) return refuse(std::move(written.error()));

  if (!first_master_dongle(state.dongles)) {
    undo_copies();
    return refuse(std::string(kNoMasterDongle));
  }
  if (auto flags = set_vdir_auth_flags(key.file, key.drive.log_path, vault_id, false, true); !flags) {
    undo_copies();
    return refuse(step_text(kLeadUpdateVdirFlags, flags.error().text));
  }
  resync_vault_metadata(&key, vault_id);
  return Setup2faConfirmResult{true, std::move(*written)};
}

std::expected<Remove2faResult, std::string> remove_totp_factor(AppState& state, SecretStore& pad_keys,
                                                               std::uint64_t vault_id, std::string_view code,
                                                               const UnixClock& clock) {
  auto master = require_master_dongle(state.dongles);
  if (!master) return fail(std::move(master.error()));
  DriveKey key = open_drive_key(*master, pad_keys);
  auto entry = live_vault(key, vault_id);
  if (!entry) return fail(std::move(entry.error()));
  if (!*entry) return fail(std::string(kVaultNotFound));
  if ((*entry)->requires_pin) return fail(std::string(kRequiresPin));
  if (!(*entry)->requires_totp) return fail("vault is not protected by 2FA");
  auto trimmed = trimmed_code(code);
  if (!trimmed) return fail(std::move(trimmed.error()));

  auto found = read_vault_auth_blob(key, vault_id, kCannotCheck);
  if (!found) return fail(std::move(found.error()));
  if (!found->blob.requires_totp) return fail("vault auth blob does not require TOTP");
  if (auto ok = check_code(key, vault_id, found->blob, *trimmed, clock); !ok) return fail(std::move(ok.error()));

  // The flag goes first, in the catalogue and then in metadata.dat: from
  // then on the vault opens without a code, and the copies left are inert,
  // so a crash at any later point cannot leave a flag that nothing checks.
  if (auto flags = set_vdir_auth_flags(key.file, key.drive.log_path, vault_id, false, false); !flags)
    return fail(step_text(kLeadUpdateVdirFlags, flags.error().text));
  resync_vault_metadata(&key, vault_id);
  auto removed = delete_auth_blob_strict(key, vault_id);
  if (removed) return Remove2faResult{true, std::move(*removed)};

  // Back to the protected vault: every copy again, then the flag.
  auto restored = restore_auth_blob(key, vault_id, found->blob);
  if (!restored)
    return fail(fmt::format("{} (the second factor stays removed: {})", removed.error(), restored.error()));
  if (auto flags = set_vdir_auth_flags(key.file, key.drive.log_path, vault_id, false, true); !flags)
    return fail(fmt::format("{} (the second factor stays removed: update VDIR flags: {})", removed.error(),
                            flags.error().text));
  resync_vault_metadata(&key, vault_id);
  return fail(std::move(removed.error()));
}

}  // namespace qs
