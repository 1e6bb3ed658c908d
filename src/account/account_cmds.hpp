#pragma once
// The account commands: the log-in, the profile's name, the e-mail address, a
// password reset and the deletion of the account, and their registration.

#include <expected>
#include <string>
#include <string_view>

#include "account/account_records.hpp"
#include "state/app.hpp"

namespace qs {

class Dispatcher;

// Logs in with the arguments unchanged. On success both tokens replace those
// of an earlier session (a marked lock leaves its field as it was), the key
// drives are rescanned with events (with the local pad turned on first when
// no key drive is listed and it is not on yet, so that it is published) and
// the profile answers; `email` is the argument as received. Failures:
// "Network error: {}", "INVALID_CREDENTIALS" (401), the service's message or
// "API error (HTTP {})", "Parse error: {}", "ACCOUNT_NOT_VERIFIED", and
// "LOCAL_PAD_UNAVAILABLE: {}" with the cause when the local pad was due and
// could not be turned on (its key could not be stored); none of them changes
// the session.
inline constexpr std::string_view kLocalPadUnavailable = "LOCAL_PAD_UNAVAILABLE";
std::expected<AccountProfile, std::string> free_tier_login_cmd(App& app, const std::string& email,
                                                               const std::string& password);

// Each answers null, or the texts of account_call; the session stays as it is.
std::expected<void, std::string> update_profile_cmd(const AppState& state, const std::string& name);
std::expected<void, std::string> change_email_cmd(const AppState& state, const std::string& new_email,
                                                  const std::string& password);
// Needs no session and never sends one.
std::expected<void, std::string> forgot_password_cmd(const std::string& email);

// Once the service has deleted the account: the local pad is removed (a
// failure is only logged), the session cleared, and the key drives rescanned
// with events. A refusal of the service is logged and changes nothing.
std::expected<void, std::string> delete_account_cmd(App& app, const std::string& password, const std::string& confirm);

void register_account_commands(Dispatcher& dispatcher);

}  // namespace qs
