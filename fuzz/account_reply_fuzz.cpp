// A body the account service answers with, read as the log-in reads a
// successful answer (LoginResponse) and as every account call reads a failed
// one (ApiError: an object with `code` and `message`, or [code, message]).
// A log-in answer that reads writes back into one that reads the same; one
// that does not is refused in words that quote nothing of the body (so no
// token can reach a text the page shows); an error body that reads gives its
// `message` exactly as sent.

#include <array>
#include <string>
#include <string_view>

#include "account/account_records.hpp"
#include "support/fuzz_support.hpp"

using namespace qs;

namespace {

template <std::size_t N>
bool one_of(std::string_view text, const std::array<std::string_view, N>& words) {
  for (auto w : words)
    if (text == w) return true;
  return false;
}

constexpr std::array<std::string_view, 6> kFields = {"access_token",   "refresh_token", "expires_in",
                                                     "email_verified", "key_uid_hex",   "name"};
constexpr std::array<std::string_view, 7> kKinds = {"null",   "boolean",  "integer", "floating point",
                                                    "string", "sequence", "map"};

bool digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// The refusal is one of the reader's fixed texts, filled in only with
// positions, kinds of value and field names.
bool quotes_nothing(std::string_view why) {
  auto take = [&](std::string_view prefix) {
    if (!why.starts_with(prefix)) return false;
    why.remove_prefix(prefix.size());
    return true;
  };
  auto field_then_end = [&] {
    if (!why.ends_with("`")) return false;
    return one_of(why.substr(0, why.size() - 1), kFields);
  };
  if (take("malformed JSON at line ") || take("number out of range at line ")) {
    const auto column = why.find(" column ");
    return column != std::string_view::npos && digits(why.substr(0, column)) && digits(why.substr(column + 8));
  }
  if (take("missing field `")) return field_then_end();
  if (take("invalid value: integer out of range, expected i64 for field `")) return field_then_end();
  if (!take("invalid type: ")) return false;
  const auto comma = why.find(", expected ");
  if (comma == std::string_view::npos || !one_of(why.substr(0, comma), kKinds)) return false;
  why.remove_prefix(comma + 11);
  if (why == "struct LoginResponse") return true;
  for (std::string_view expected : {"a string or null", "a string", "a boolean", "i64"})
    if (take(expected)) return take(" for field `") && field_then_end();
  return false;
}

Json optional_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  const auto login = read_login_response(body);
  if (login) {
    const Json back = {{"access_token", login->access_token},
                       {"refresh_token", login->refresh_token},
                       {"expires_in", login->expires_in},
                       {"email_verified", login->email_verified},
                       {"key_uid_hex", optional_json(login->key_uid_hex)},
                       {"name", optional_json(login->name)}};
    const auto again = read_login_response(back.dump());
    fuzz::check(again.has_value(), "a log-in answer written back reads");
    fuzz::check(again->access_token == login->access_token && again->refresh_token == login->refresh_token &&
                    again->expires_in == login->expires_in && again->email_verified == login->email_verified &&
                    again->key_uid_hex == login->key_uid_hex && again->name == login->name,
                "a log-in answer reads back as written");
  } else {
    fuzz::check(quotes_nothing(login.error()), "a refused log-in answer quotes nothing of the body");
  }

  const auto error = read_api_error(body);
  if (error) {
    const Json json = Json::parse(body, nullptr, false);
    const Json& message = json.is_array() ? json.at(1) : json.at("message");
    const Json& code = json.is_array() ? json.at(0) : json.at("code");
    fuzz::check(message.is_string() && message.get<std::string>() == error->message,
                "an error answer gives its message as sent");
    fuzz::check(code.is_number_integer() && code.get<std::int64_t>() == error->code,
                "an error answer's code is its own");
  }
  return 0;
}
