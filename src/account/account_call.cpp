/*
 * Carries one call to the account service from the session's token to a value or an error text.
 * account_call applies the endpoint's token rule, call_with sends through send_account_request,
 * and null_unless_refused reduces the answer to nothing or a text. A transport failure travels as
 * the error of the expected, while a refusal by the service is still an answer, so callers have to
 * look at the status as well.
 */
#include "account/account_call.hpp"

#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "account/account_records.hpp"
#include "account/account_url.hpp"
#include "account/api_base_url.hpp"

namespace qs {

void account_log(std::string_view line) { fmt::print(stderr, "{}\n", line); }

bool is_success_status(long status) { return status >= 200 && status <= 299; }

// Two layers are unpacked: the outer one fails when the lock could not be read, the inner one is
// empty when nobody is logged in. The lambda copies the token, so the final move empties only that
// local copy and the session keeps its own.
std::expected<std::string, std::string> session_access_token(const AppState& state) {
  auto token = state.session_access_token.read([](const std::optional<std::string>& t) { return t; });
  if (!token) return std::unexpected("Lock error: " + token.error().text());
  if (!*token) return std::unexpected(std::string("NOT_LOGGED_IN"));
  return std::move(**token);
}

void set_session_field(Guarded<std::optional<std::string>>& field, std::optional<std::string> value) {
  (void)field.write([&](std::optional<std::string>& t) { t = std::move(value); });
}

std::expected<HttpAnswer, std::string> send_account_request(const AccountEndpoint& endpoint, std::string json_body,
                                                            std::optional<std::string> token,
                                                            std::function<bool(long status)> wants_body) {
  std::string url = api_base_url() + std::string(endpoint.path);
  // Logged before the send, so a request that then fails has its line too, and before url is moved
  // into the request.
  account_log(fmt::format("{} {} {}", endpoint.log_prefix, endpoint.method, url_for_log(url)));
  return send_http_request(
      HttpRequest{endpoint.method, std::move(url), std::move(json_body), std::move(token), std::move(wants_body)});
}

std::string network_error_text(std::string_view client_text) { return fmt::format("Network error: {}", client_text); }

std::string api_error_text(const HttpAnswer& answer) {
  // Falls through to the status when there is no body or it does not read as an ApiError: an HTML
  // page with status 502 gives "API error (HTTP 502)".
  if (answer.body)
    if (auto error = read_api_error(*answer.body)) return std::move(error->message);
  return fmt::format("API error (HTTP {})", answer.status);
}

namespace {

std::expected<HttpAnswer, std::string> call_with(const AccountEndpoint& endpoint, std::string json_body,
                                                 std::optional<std::string> token) {
  // The predicate asks for the body by status: 204 gives false, 404 gives true.
  auto answer = send_account_request(endpoint, std::move(json_body), std::move(token),
                                     [](long status) { return !is_success_status(status); });
  if (!answer) return std::unexpected(network_error_text(answer.error()));
  return answer;
}

}  // namespace

std::expected<HttpAnswer, std::string> account_call(const AppState& state, const AccountEndpoint& endpoint,
                                                    std::string json_body) {
  if (endpoint.token == TokenRule::None) return call_with(endpoint, std::move(json_body), std::nullopt);
  // Checked before anything is sent, so a call without a token leaves no log line and no request.
  auto token = session_access_token(state);
  if (!token) return std::unexpected(std::move(token.error()));
  return call_with(endpoint, std::move(json_body), std::move(*token));
}

std::expected<HttpAnswer, std::string> account_call(const AccountEndpoint& endpoint, std::string json_body) {
  // Without a state there is no token to attach, so a Required endpoint is refused here rather
  // than sent without one.
  if (endpoint.token == TokenRule::Required) return std::unexpected(std::string("NOT_LOGGED_IN"));
  return call_with(endpoint, std::move(json_body), std::nullopt);
}

std::expected<void, std::string> null_unless_refused(const std::expected<HttpAnswer, std::string>& answer) {
  if (!answer) return std::unexpected(answer.error());
  if (!is_success_status(answer->status)) return std::unexpected(api_error_text(*answer));
  return {};
}

}  // namespace qs
