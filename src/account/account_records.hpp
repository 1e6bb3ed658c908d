#pragma once
// The bodies the account service is sent and answers with.
//
// Requests are JSON objects of text fields in the order below, written
// compactly, each field the command's argument unchanged.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/json_read.hpp"
#include "bridge/request_record.hpp"

namespace qs {

struct LoginRequest {
  std::string email;
  std::string password;
};
struct ForgotPasswordRequest {
  std::string email;
};
struct UpdateProfileRequest {
  std::string name;
};
struct ChangeEmailRequest {
  std::string new_email;
  std::string password;
};
struct DeleteAccountRequest {
  std::string password;
  std::string confirm;
};

Json to_json(const LoginRequest& r);
Json to_json(const ForgotPasswordRequest& r);
Json to_json(const UpdateProfileRequest& r);
Json to_json(const ChangeEmailRequest& r);
Json to_json(const DeleteAccountRequest& r);

// The body as sent: compact JSON.
template <class Request>
std::string request_body(const Request& request) {
  return to_json(request).dump();
}

// The body of a failed answer: an object with both fields (others ignored),
// or the array [code, message].
struct ApiError {
  std::uint16_t code = 0;
  std::string message;
};

constexpr auto record_description(RecordTag<ApiError>) {
  return describe_record<ApiError>("ApiError", field("code", &ApiError::code), field("message", &ApiError::message));
}

// The error of a body that is not JSON, has no integer `code` from 0 to
// 65535 or no text `message`: nothing.
std::optional<ApiError> read_api_error(std::string_view body);

// The body of a successful log-in. Fields it does not name are ignored.
struct LoginResponse {
  std::string access_token;
  std::string refresh_token;
  std::int64_t expires_in = 0;
  bool email_verified = false;
  std::optional<std::string> key_uid_hex;
  std::optional<std::string> name;
};

// The answer, or what is wrong with it, told without any of its content
// ("missing field `refresh_token`", "invalid type: string, expected i64 for
// field `expires_in`", "malformed JSON at line 1 column 7"), so that no token
// can reach a text that the page shows.
std::expected<LoginResponse, std::string> read_login_response(std::string_view body);

// What the page learns of the user at log-in.
struct AccountProfile {
  std::optional<std::string> name;
  std::string email;
  bool email_verified = false;
  std::optional<std::string> key_uid_hex;
};

Json to_json(const AccountProfile& p);

}  // namespace qs
