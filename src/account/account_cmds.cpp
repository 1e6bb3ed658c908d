// The account commands beside the log-in, and the registration of all five.
#include "account/account_cmds.hpp"

#include <fmt/format.h>

#include "account/account_call.hpp"
#include "bridge/dispatcher.hpp"
#include "demo_mode/local_pad.hpp"
#include "drives/rescan.hpp"

namespace qs {
namespace {

constexpr AccountEndpoint kUpdateProfile{"[update_profile]", "PATCH", "/auth/profile", TokenRule::Required};
constexpr AccountEndpoint kChangeEmail{"[change_email]", "POST", "/auth/change-email", TokenRule::Required};
// TokenRule::None is what lets the overload without a state send this request; with Required,
// forgot_password_cmd would answer "NOT_LOGGED_IN" every time.
constexpr AccountEndpoint kForgotPassword{"[forgot_password]", "POST", "/auth/forgot-password", TokenRule::None};
constexpr AccountEndpoint kDeleteAccount{"[delete_account]", "DELETE", "/auth/account", TokenRule::Required};

}  // namespace

std::expected<void, std::string> update_profile_cmd(const AppState& state, const std::string& name) {
  return null_unless_refused(account_call(state, kUpdateProfile, request_body(UpdateProfileRequest{name})));
}

std::expected<void, std::string> change_email_cmd(const AppState& state, const std::string& new_email,
                                                  const std::string& password) {
  return null_unless_refused(account_call(state, kChangeEmail, request_body(ChangeEmailRequest{new_email, password})));
}

std::expected<void, std::string> forgot_password_cmd(const std::string& email) {
  return null_unless_refused(account_call(kForgotPassword, request_body(ForgotPasswordRequest{email})));
}

std::expected<void, std::string> delete_account_cmd(App& app, const std::string& password, const std::string& confirm) {
  // The answer is kept here instead of going straight to null_unless_refused, because a refusal
  // gets a log line and a success has local work to follow. Nothing local is touched until the
  // service has answered with 200 to 299.
  auto answer = account_call(app.state, kDeleteAccount, request_body(DeleteAccountRequest{password, confirm}));
  // No status exists in this case: the token was missing or unreadable, or the request itself
  // failed.
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (!is_success_status(answer->status)) {
    std::string text = api_error_text(*answer);
    account_log(fmt::format("{} Error: {}", kDeleteAccount.log_prefix, text));
    return std::unexpected(std::move(text));
  }
  // The account is already gone at this point, so a failed cleanup must not turn the answer into
  // an error. It has to run before the rescan below, which would otherwise still find the pad.
  if (auto cleaned = delete_demo_files(*app.platform.secrets); !cleaned)
    account_log(fmt::format("{} warn: local cleanup incomplete: {}", kDeleteAccount.log_prefix, cleaned.error()));
  // Cleared whether or not the cleanup worked, since the tokens belong to a deleted account.
  set_session_field(app.state.session_access_token, std::nullopt);
  set_session_field(app.state.session_refresh_token, std::nullopt);
  // The erased local pad leaves the key-drive list.
  (void)rescan_and_emit(app, true, false);
  account_log(fmt::format("{} Account deleted, local state cleared", kDeleteAccount.log_prefix));
  return {};
}

// The keys of each command stand in the order of its handler's parameters. Where both are text,
// swapping two of them would still compile and would, for instance, send the password as the
// e-mail address.
void register_account_commands(Dispatcher& d) {
  d.add("free_tier_login_cmd", keys(req_text("email"), req_text("password")),
        [](App& app, std::string email, std::string password) { return free_tier_login_cmd(app, email, password); });
  d.add("update_profile_cmd", keys(req_text("name")),
        [](App& app, std::string name) { return update_profile_cmd(app.state, name); });
  // The page's key is "newEmail", while the body sent to the service names the field "new_email";
  // the two spellings are independent.
  d.add("change_email_cmd", keys(req_text("newEmail"), req_text("password")),
        [](App& app, std::string new_email, std::string password) {
          return change_email_cmd(app.state, new_email, password);
        });
  d.add("forgot_password_cmd", keys(req_text("email")),
        [](App&, std::string email) { return forgot_password_cmd(email); });
  d.add("delete_account_cmd", keys(req_text("password"), req_text("confirm")),
        [](App& app, std::string password, std::string confirm) { return delete_account_cmd(app, password, confirm); });
}

}  // namespace qs
