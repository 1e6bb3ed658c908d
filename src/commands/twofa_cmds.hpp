#pragma once
// The second-factor commands: set-up (start, confirm), removal, and the two
// steps of unlocking a vault. Each checks its vault id ("missing parameter:
// vaultId") and hands over to the second-factor operations, whose texts
// reach the page unchanged. The key files are read with the pad keys of the
// given store. Codes are checked against the system clock.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "platform/secret_store.hpp"
#include "state/app_state.hpp"
#include "vault/second_factor/second_factor.hpp"

namespace qs {

class Dispatcher;

std::expected<Setup2faStartResult, std::string> setup_2fa_start(AppState& state, std::optional<std::uint64_t> vault_id,
                                                                std::optional<std::string> issuer,
                                                                std::optional<std::string> label);
// replicate_all absent: true.
std::expected<Setup2faConfirmResult, std::string> setup_2fa_confirm(AppState& state, SecretStore& pad_keys,
                                                                    std::optional<std::uint64_t> vault_id,
                                                                    const std::string& code,
                                                                    std::optional<bool> replicate_all);
std::expected<Remove2faResult, std::string> remove_2fa(AppState& state, SecretStore& pad_keys,
                                                       std::optional<std::uint64_t> vault_id, const std::string& code);
std::expected<BeginUnlockResult, std::string> begin_unlock(AppState& state, SecretStore& pad_keys,
                                                           std::optional<std::uint64_t> vault_id);
std::expected<UnlockResult, std::string> complete_unlock(AppState& state, SecretStore& pad_keys,
                                                         std::optional<std::uint64_t> vault_id,
                                                         const std::string& code);

void register_twofa_commands(Dispatcher& dispatcher);

}  // namespace qs
