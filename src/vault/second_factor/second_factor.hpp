#pragma once
// The per-vault TOTP second factor: setting it up (a pending secret, then a
// first code that seals it into the auth blob everywhere and sets the
// catalogue flag), removing it with a valid code, and unlocking a vault for
// the key drive in use. Pending secrets and the unlock set live in AppState
// only; no lock of it is held across file or catalogue work.
//
// The key drive of the unlock operations is the first MASTER record, else
// the first SLAVE record ("no key dongle available"); set-up and removal need
// the MASTER ("no MASTER key dongle available"). Each operation opens that
// drive's key file once, with the pad keys of the given store. Codes are
// checked against the given clock.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/record_fields.hpp"
#include "crypto/totp.hpp"
#include "key_pad/drive_keys.hpp"
#include "platform/secret_store.hpp"
#include "state/app_state.hpp"

namespace qs {

inline constexpr std::string_view kDefaultTotpIssuer = "Orvune Vault";

// Unlocking runs no integrity check: the four integrity fields are constants.
struct BeginUnlockResult {
  bool requires_totp = false;
  bool integrity_ok = true;
  bool integrity_had_repairs = false;
  std::uint64_t integrity_unrecoverable_objects = 0;
  std::vector<std::string> integrity_summaries;
};

constexpr auto record_description(RecordTag<BeginUnlockResult>) {
  return describe_record<BeginUnlockResult>(
      "BeginUnlockResult", field("requires_totp", &BeginUnlockResult::requires_totp),
      field("integrity_ok", &BeginUnlockResult::integrity_ok),
      field("integrity_had_repairs", &BeginUnlockResult::integrity_had_repairs),
      field("integrity_unrecoverable_objects", &BeginUnlockResult::integrity_unrecoverable_objects),
      field("integrity_summaries", &BeginUnlockResult::integrity_summaries));
}

struct UnlockResult {
  bool ok = true;
  bool integrity_ok = true;
  bool integrity_had_repairs = false;
  std::uint64_t integrity_unrecoverable_objects = 0;
  std::vector<std::string> integrity_summaries;
};

constexpr auto record_description(RecordTag<UnlockResult>) {
  return describe_record<UnlockResult>(
      "UnlockResult", field("ok", &UnlockResult::ok), field("integrity_ok", &UnlockResult::integrity_ok),
      field("integrity_had_repairs", &UnlockResult::integrity_had_repairs),
      field("integrity_unrecoverable_objects", &UnlockResult::integrity_unrecoverable_objects),
      field("integrity_summaries", &UnlockResult::integrity_summaries));
}

struct Setup2faStartResult {
  std::string otpauth_url;
  std::string secret_base32;
};

constexpr auto record_description(RecordTag<Setup2faStartResult>) {
  return describe_record<Setup2faStartResult>("Setup2faStartResult",
                                              field("otpauth_url", &Setup2faStartResult::otpauth_url),
                                              field("secret_base32", &Setup2faStartResult::secret_base32));
}

struct Setup2faConfirmResult {
  bool ok = true;
  std::vector<std::string> written_paths;
};

constexpr auto record_description(RecordTag<Setup2faConfirmResult>) {
  return describe_record<Setup2faConfirmResult>("Setup2faConfirmResult", field("ok", &Setup2faConfirmResult::ok),
                                                field("written_paths", &Setup2faConfirmResult::written_paths));
}

struct Remove2faResult {
  bool ok = true;
  std::vector<std::string> removed_paths;
};

constexpr auto record_description(RecordTag<Remove2faResult>) {
  return describe_record<Remove2faResult>("Remove2faResult", field("ok", &Remove2faResult::ok),
                                          field("removed_paths", &Remove2faResult::removed_paths));
}

// Whether the vault still needs its code. A vault already unlocked for the
// drive's key answers false at once; a vault without the factor is marked
// unlocked and answers false; a protected one answers true once its auth
// blob could be read ("read auth blob: the second factor cannot be checked,
// so the vault stays locked: {}", which names every copy looked at). For a
// catalogue of format 1, which has no flags, a readable auth blob means
// protected. "derive VDIR mac key: {}", "load VDIR: {}", "vault id not
// found", "vault requires PIN authentication (not supported)". Edit
// sessions ask this too.
std::expected<BeginUnlockResult, std::string> begin_vault_unlock(AppState& state, SecretStore& pad_keys,
                                                                 std::uint64_t vault_id);
// The same with the drive the command has already chosen and opened.
std::expected<BeginUnlockResult, std::string> begin_vault_unlock_on(AppState& state, DriveKey& key,
                                                                    std::uint64_t vault_id);

// Checks the code (trimmed) against the secret sealed in the vault's auth
// blob and marks the vault unlocked for the drive's key. The catalogue flags
// and the current unlock state are not consulted. "read auth blob: the
// second factor cannot be checked, so the vault stays locked: {}",
// "missing or invalid TOTP code", "unseal TOTP secret: {}", "invalid TOTP code".
std::expected<UnlockResult, std::string> complete_vault_unlock(AppState& state, SecretStore& pad_keys,
                                                               std::uint64_t vault_id, std::string_view code,
                                                               const UnixClock& clock);

// A fresh 20-byte secret waits as the vault's pending secret (replacing any
// earlier one); nothing on disk changes. Issuer absent: "Orvune Vault";
// label absent: "vault-{16 hex}". "pending_totp lock poisoned".
std::expected<Setup2faStartResult, std::string> start_totp_setup(AppState& state, std::uint64_t vault_id,
                                                                 std::optional<std::string> issuer,
                                                                 std::optional<std::string> label);

// Checks the code (as given, untrimmed) against the pending secret, seals it
// into the auth blob of every active location (each copy flushed), then sets
// the catalogue flag and rewrites metadata.dat: a crash at any point leaves
// the vault open or protected by a secret that every location holds. Every
// failure after the secret was taken puts it back, so the user can try
// again. A vault already protected and not unlocked for the MASTER's key is
// refused ("vault is already protected by 2FA; unlock it or remove 2FA
// first"): replacing its secret needs its code first. An open vault's set-up
// replaces whatever copies an interrupted removal left. When a protected
// vault takes a new secret and the change cannot be finished, its old blob
// is written back. "no pending TOTP secret for this vault; call
// setup_2fa_start first", "invalid TOTP code", "list vaults: {}", "update
// VDIR flags: {}" (the copies undone), and the texts of the pad tail, the
// seal and the replication.
std::expected<Setup2faConfirmResult, std::string> confirm_totp_setup(AppState& state, SecretStore& pad_keys,
                                                                     std::uint64_t vault_id, std::string_view code,
                                                                     bool replicate_all, const UnixClock& clock);

// After a valid code clears the catalogue flags, rewrites metadata.dat and
// then removes the blob from every active location: from the flag on the
// vault opens without a code, so a crash at any point leaves it protected as
// before or open. When a copy cannot be removed, the blob is written back
// everywhere and the flag set again, and the removal's text is the answer;
// "{} (the second factor stays removed: {})" when that fails too. The
// vault's unlock pairs stay. "list vaults: {}", "vault id not found", "vault
// is not protected by 2FA", "missing or invalid TOTP code", "read auth blob:
// the second factor cannot be checked: {}", "vault auth blob does not
// require TOTP", "unseal TOTP secret: {}", "invalid TOTP code", "update VDIR
// flags: {}" (nothing changed), and the texts of the strict deletion.
std::expected<Remove2faResult, std::string> remove_totp_factor(AppState& state, SecretStore& pad_keys,
                                                               std::uint64_t vault_id, std::string_view code,
                                                               const UnixClock& clock);

}  // namespace qs
