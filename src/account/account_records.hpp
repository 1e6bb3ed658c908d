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
#include <tuple>

#include "bridge/json_read.hpp"
#include "bridge/reply.hpp"
#include "bridge/request_record.hpp"

namespace qs {

// An object of the described fields in their order, each written as a reply
// value (an absent optional as null).
template <DescribedRecord R>
Json described_json(const R& record) {
  const auto d = record_description(RecordTag<R>{});
  Json out = Json::object();
  std::apply([&](const auto&... f) { ((out[std::string(f.name)] = reply_json(record.*f.member)), ...); }, d.fields);
  return out;
}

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

constexpr auto record_description(RecordTag<LoginRequest>) {
  return describe_record<LoginRequest>("LoginRequest", field("email", &LoginRequest::email),
                                       field("password", &LoginRequest::password));
}
constexpr auto record_description(RecordTag<ForgotPasswordRequest>) {
  return describe_record<ForgotPasswordRequest>("ForgotPasswordRequest", field("email", &ForgotPasswordRequest::email));
}
constexpr auto record_description(RecordTag<UpdateProfileRequest>) {
  return describe_record<UpdateProfileRequest>("UpdateProfileRequest", field("name", &UpdateProfileRequest::name));
}
constexpr auto record_description(RecordTag<ChangeEmailRequest>) {
  return describe_record<ChangeEmailRequest>("ChangeEmailRequest", field("new_email", &ChangeEmailRequest::new_email),
                                             field("password", &ChangeEmailRequest::password));
}
constexpr auto record_description(RecordTag<DeleteAccountRequest>) {
  return describe_record<DeleteAccountRequest>("DeleteAccountRequest",
                                               field("password", &DeleteAccountRequest::password),
                                               field("confirm", &DeleteAccountRequest::confirm));
}

// The body as sent: compact JSON.
template <DescribedRecord Request>
std::string request_body(const Request& request) {
  return described_json(request).dump();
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
// field `expires_in`", "malformed JSON at line 1 column 7", "number out of
// range at line 1 column 20"), so that no token can reach a text that the page
// shows.
std::expected<LoginResponse, std::string> read_login_response(std::string_view body);

// What the page learns of the user at log-in.
struct AccountProfile {
  std::optional<std::string> name;
  std::string email;
  bool email_verified = false;
  std::optional<std::string> key_uid_hex;
};

constexpr auto record_description(RecordTag<AccountProfile>) {
  return describe_record<AccountProfile>(
      "AccountProfile", field("name", &AccountProfile::name), field("email", &AccountProfile::email),
      field("email_verified", &AccountProfile::email_verified), field("key_uid_hex", &AccountProfile::key_uid_hex));
}

inline Json to_json(const AccountProfile& p) { return described_json(p); }

}  // namespace qs
