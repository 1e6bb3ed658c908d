#pragma once
// What every call to the account service shares: the session token check,
// the URL and its log line, the request, and the reading of an error answer.
//
// A call writes one line to standard error, its prefix, the method and the
// URL (without user name and password); never the token, the password or the
// body. A failed call changes no state.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "account/http_client.hpp"
#include "state/app_state.hpp"

namespace qs {

enum class TokenRule { None, Required };

// One row of the call table.
struct AccountEndpoint {
  std::string_view log_prefix;  // "[update_profile]"
  std::string_view method;      // "PATCH"
  std::string_view path;        // "/auth/profile"
  TokenRule token;
};

// One line on standard error.
void account_log(std::string_view line);

bool is_success_status(long status);

// A copy of the session's access token; "NOT_LOGGED_IN" without one, "Lock
// error: <mark>" when its lock carries the failure mark.
std::expected<std::string, std::string> session_access_token(const AppState& state);

// Replaces a session field (session_access_token, session_refresh_token)
// unless its lock carries the failure mark, which leaves it as it was.
void set_session_field(Guarded<std::optional<std::string>>& field, std::optional<std::string> value);

// URL, log line, request and send. The error is the client's own text, which
// callers answer as network_error_text.
std::expected<HttpAnswer, std::string> send_account_request(const AccountEndpoint& endpoint, std::string json_body,
                                                            std::optional<std::string> token,
                                                            std::function<bool(long status)> wants_body);

// "Network error: <client text>"
std::string network_error_text(std::string_view client_text);

// The text of an answer outside 200 to 299: the `message` of its ApiError
// body exactly as sent, else "API error (HTTP <status>)".
std::string api_error_text(const HttpAnswer& answer);

// The whole call: the session's token (for TokenRule::Required), then the
// request, whose answer comes with any status. The body is received only for
// a status outside 200 to 299 (for api_error_text).
std::expected<HttpAnswer, std::string> account_call(const AppState& state, const AccountEndpoint& endpoint,
                                                    std::string json_body);
// The same for an endpoint of TokenRule::None, which needs no state.
std::expected<HttpAnswer, std::string> account_call(const AccountEndpoint& endpoint, std::string json_body);

// Null for an answer in 200 to 299, else api_error_text; a call that failed
// keeps its text.
std::expected<void, std::string> null_unless_refused(const std::expected<HttpAnswer, std::string>& answer);

}  // namespace qs
