/*
 * Carries the two-factor commands from the page to the code that does the work. Setup and
 * unlocking each take two calls, one to begin and one that brings the code, and both calls of a
 * pair are given the same application state. Each function first refuses a call without a vault
 * id, then passes on the state, the secret store where it is needed, and the system clock where a
 * code is to be checked.
 */
#include "commands/twofa_cmds.hpp"

#include <utility>

#include "bridge/dispatcher.hpp"
#include "commands/command_texts.hpp"

namespace qs {

std::expected<Setup2faStartResult, std::string> setup_2fa_start(AppState& state, std::optional<std::uint64_t> vault_id,
                                                                std::optional<std::string> issuer,
                                                                std::optional<std::string> label) {
  // The id is optional in the signature so that its absence is answered here with the usual
  // missing-parameter text; past this line it can be dereferenced.
  if (!vault_id) return missing_parameter(kVaultIdKey);
  return start_totp_setup(state, *vault_id, std::move(issuer), std::move(label));
}

std::expected<Setup2faConfirmResult, std::string> setup_2fa_confirm(AppState& state, SecretStore& pad_keys,
                                                                    std::optional<std::uint64_t> vault_id,
                                                                    const std::string& code,
                                                                    std::optional<bool> replicate_all) {
  if (!vault_id) return missing_parameter(kVaultIdKey);
  // Leaving out replicateAll means true; only an explicit false turns it off. The clock is passed
  // as a function, so the callee reads the time itself when it needs it.
  return confirm_totp_setup(state, pad_keys, *vault_id, code, replicate_all.value_or(true), system_unix_seconds);
}

std::expected<Remove2faResult, std::string> remove_2fa(AppState& state, SecretStore& pad_keys,
                                                       std::optional<std::uint64_t> vault_id, const std::string& code) {
  if (!vault_id) return missing_parameter(kVaultIdKey);
  // Removing the factor takes a code as well, so the vault id alone is not enough to ask for it.
  return remove_totp_factor(state, pad_keys, *vault_id, code, system_unix_seconds);
}

std::expected<BeginUnlockResult, std::string> begin_unlock(AppState& state, SecretStore& pad_keys,
                                                           std::optional<std::uint64_t> vault_id) {
  if (!vault_id) return missing_parameter(kVaultIdKey);
  // No code and no clock are passed at this stage; both come with the completing call.
  return begin_vault_unlock(state, pad_keys, *vault_id);
}

std::expected<UnlockResult, std::string> complete_unlock(AppState& state, SecretStore& pad_keys,
                                                         std::optional<std::uint64_t> vault_id,
                                                         const std::string& code) {
  if (!vault_id) return missing_parameter(kVaultIdKey);
  return complete_vault_unlock(state, pad_keys, *vault_id, code, system_unix_seconds);
}

// The vault id is registered as optional and the code as required, so a missing code is a matter
// for the dispatcher's key reading, while a missing id reaches the functions above.
void register_twofa_commands(Dispatcher& d) {
  using Id = std::optional<std::uint64_t>;
  using Text = std::optional<std::string>;
  d.add("setup_2fa_start", keys(opt_u64("vaultId"), opt_text("issuer"), opt_text("label")),
        [](App& app, Id id, Text issuer, Text label) {
          return setup_2fa_start(app.state, id, std::move(issuer), std::move(label));
        });
  d.add("setup_2fa_confirm", keys(opt_u64("vaultId"), req_text("code"), opt_bool("replicateAll")),
        [](App& app, Id id, std::string code, std::optional<bool> replicate_all) {
          return setup_2fa_confirm(app.state, *app.platform.secrets, id, code, replicate_all);
        });
  d.add("remove_2fa", keys(opt_u64("vaultId"), req_text("code")),
        [](App& app, Id id, std::string code) { return remove_2fa(app.state, *app.platform.secrets, id, code); });
  d.add("begin_unlock", keys(opt_u64("vaultId")),
        [](App& app, Id id) { return begin_unlock(app.state, *app.platform.secrets, id); });
  d.add("complete_unlock", keys(opt_u64("vaultId"), req_text("code")),
        [](App& app, Id id, std::string code) { return complete_unlock(app.state, *app.platform.secrets, id, code); });
}

}  // namespace qs
