// free_tier_login_cmd: the log-in and the session it keeps.
#include <utility>

#include <fmt/format.h>

#include "account/account_call.hpp"
#include "account/account_cmds.hpp"
#include "demo_mode/local_pad.hpp"
#include "drives/rescan.hpp"

namespace qs {
namespace {

constexpr AccountEndpoint kLogin{"[free_tier_login]", "POST", "/auth/login", TokenRule::None};
constexpr long kUnauthorized = 401;

void login_log(std::string_view what) { account_log(fmt::format("{} {}", kLogin.log_prefix, what)); }

// A user without a key drive works with the local pad: with none listed and
// the pad not turned on yet, it is turned on here, so that the rescan after
// the log-in publishes it. A pad that can't be turned on fails the log-in
// with its cause, as the gate would otherwise wait for a key that never comes.
std::expected<void, std::string> turn_on_local_pad_without_drives(const AppState& state, SecretStore& pad_keys) {
  const bool listed = state.dongles.read([](const std::vector<DongleRecord>& l) { return !l.empty(); }).value_or(false);
  if (listed) return {};
  std::expected<void, std::string> on;
  {
    LocalPadLock lock;
    auto config = load_demo_config();
    if (!config)
      on = std::unexpected(std::move(config.error()));
    else if (!config->enabled)
      if (auto enabled = enable_demo_mode(pad_keys); !enabled) on = std::unexpected(std::move(enabled.error()));
  }
  if (!on) {
    login_log(fmt::format("could not turn on the local pad: {}", on.error()));
    return std::unexpected(fmt::format("{}: {}", kLocalPadUnavailable, on.error()));
  }
  return {};
}

}  // namespace

std::expected<AccountProfile, std::string> free_tier_login_cmd(App& app, const std::string& email,
                                                               const std::string& password) {
  auto answer = send_account_request(kLogin, request_body(LoginRequest{email, password}), std::nullopt,
                                     [](long status) { return status != kUnauthorized; });
  if (!answer) {
    login_log(fmt::format("Network error: {}", answer.error()));
    return std::unexpected(network_error_text(answer.error()));
  }
  login_log(fmt::format("HTTP {} {} for email={}", answer->status, http_reason_phrase(answer->status), email));
  if (answer->status == kUnauthorized) {
    login_log("INVALID_CREDENTIALS");
    return std::unexpected(std::string("INVALID_CREDENTIALS"));
  }
  if (!is_success_status(answer->status)) {
    std::string text = api_error_text(*answer);
    login_log(fmt::format("Error: {}", text));
    return std::unexpected(std::move(text));
  }
  if (!answer->body) return std::unexpected(fmt::format("Parse error: {}", answer->body.error()));
  auto response = read_login_response(*answer->body);
  if (!response) return std::unexpected(fmt::format("Parse error: {}", response.error()));

  login_log(fmt::format("OK email_verified={}", response->email_verified));
  if (!response->email_verified) {
    login_log("ACCOUNT_NOT_VERIFIED");
    return std::unexpected(std::string("ACCOUNT_NOT_VERIFIED"));
  }
  // Before the session is kept: a log-in that fails here leaves an earlier session as it was.
  if (auto pad = turn_on_local_pad_without_drives(app.state, *app.platform.secrets); !pad)
    return std::unexpected(pad.error());
  set_session_field(app.state.session_access_token, std::move(response->access_token));
  set_session_field(app.state.session_refresh_token, std::move(response->refresh_token));

  (void)rescan_and_emit(app, true, true);
  return AccountProfile{std::move(response->name), email, response->email_verified, std::move(response->key_uid_hex)};
}

}  // namespace qs
