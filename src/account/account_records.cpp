/*
 * Turns the bodies the account service answers with into records, or into a text saying why that
 * failed. Both readers start at parse_json, which reports bad JSON as a value; read_api_error then
 * uses the described-record reader and drops the cause, while read_login_response walks the fields
 * through LoginFields to keep it. Error texts are built from kinds, field names and positions, so
 * a new one must not quote the value it complains about.
 */
#include "account/account_records.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace qs {
namespace {

// The kind of a value, never the value itself.
std::string_view kind_of(const Json& value) {
  // The JSON library stores a parsed 5 as unsigned and -5 as signed, so both count as "integer".
  // The default covers the remaining kinds, binary and discarded.
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer";
    case Json::value_t::number_float:
      return "floating point";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

// The line and column (from 1) of a byte position (from 1) of the body.
std::string position_text(std::string_view body, std::size_t byte) {
  const std::size_t at = std::min(byte == 0 ? 0 : byte - 1, body.size());
  const std::string_view before = body.substr(0, at);
  const auto line = 1 + std::count(before.begin(), before.end(), '\n');
  const std::size_t line_start = before.rfind('\n') == std::string_view::npos ? 0 : before.rfind('\n') + 1;
  return fmt::format("line {} column {}", line, at - line_start + 1);
}

// Where the reader stopped and why, for a body that does not read.
class ParseFailure : public nlohmann::json_sax<Json> {
 public:
  // Each value event answers true and drops its value, because false would stop the reader before
  // it reaches the failure.
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  // The token and the exception's message can quote the body, so only the position and the error
  // number are taken from them.
  bool parse_error(std::size_t byte, const std::string&, const nlohmann::detail::exception& e) override {
    byte_ = byte;
    // 406: a number beyond what a double holds, valid JSON that no field can take.
    out_of_range_ = e.id == 406;
    return false;
  }

  std::string text(std::string_view body) const {
    return fmt::format("{} at {}", out_of_range_ ? "number out of range" : "malformed JSON",
                       position_text(body, byte_));
  }

 private:
  std::size_t byte_ = 0;
  bool out_of_range_ = false;
};

// Never throws: a body that does not read, however it fails, is told by its
// position alone.
std::expected<Json, std::string> parse_json(std::string_view body) {
  // With exceptions off, a body that does not parse comes back as a discarded value. Only then is
  // it read a second time, through ParseFailure, to learn where it stopped.
  Json json = Json::parse(body, nullptr, false);
  if (!json.is_discarded()) return json;
  ParseFailure failure;
  Json::sax_parse(body, &failure);
  return std::unexpected(failure.text(body));
}

std::string wrong_type(const Json& value, std::string_view expected, std::string_view name) {
  return fmt::format("invalid type: {}, expected {} for field `{}`", kind_of(value), expected, name);
}

// Reads the members of LoginResponse one by one in its order; the first that
// is missing or of the wrong kind ends it.
class LoginFields {
 public:
  // Keeps a reference, so the object must outlive the reader.
  explicit LoginFields(const Json& object) : object_(object) {}

  bool text(std::string_view name, std::string& out) {
    const Json* v = find(name, true);
    // The error text is already set by find, so false is enough.
    if (v == nullptr) return false;
    if (!v->is_string()) return fail(wrong_type(*v, "a string", name));
    out = v->get<std::string>();
    return true;
  }
  bool optional_text(std::string_view name, std::optional<std::string>& out) {
    const Json* v = find(name, false);
    // A missing field and an explicit null both succeed and leave out untouched, which is empty
    // for a fresh LoginResponse.
    if (v == nullptr || v->is_null()) return true;
    if (!v->is_string()) return fail(wrong_type(*v, "a string or null", name));
    out = v->get<std::string>();
    return true;
  }
  bool boolean(std::string_view name, bool& out) {
    const Json* v = find(name, true);
    if (v == nullptr) return false;
    if (!v->is_boolean()) return fail(wrong_type(*v, "a boolean", name));
    out = v->get<bool>();
    return true;
  }
  bool signed64(std::string_view name, std::int64_t& out) {
    const Json* v = find(name, true);
    if (v == nullptr) return false;
    // Signed and unsigned integers both pass; 3600.0 is a float and is refused.
    if (!v->is_number_integer()) return fail(wrong_type(*v, "i64", name));
    // Only the unsigned form can exceed the signed range: 9223372036854775808 would turn negative
    // in the conversion below, so it is refused. Negative numbers are stored as signed 64-bit
    // already.
    if (v->is_number_unsigned() && v->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
      return fail(fmt::format("invalid value: integer out of range, expected i64 for field `{}`", name));
    out = v->get<std::int64_t>();
    return true;
  }

  const std::string& error() const { return error_; }

 private:
  // Records an error only for a required field, so a null result means failure to some callers and
  // mere absence to optional_text.
  const Json* find(std::string_view name, bool required) {
    auto it = object_.find(name);
    if (it != object_.end()) return &*it;
    if (required) fail(fmt::format("missing field `{}`", name));
    return nullptr;
  }
  bool fail(std::string text) {
    error_ = std::move(text);
    return false;
  }

  const Json& object_;
  std::string error_;
};

}  // namespace

std::optional<ApiError> read_api_error(std::string_view body) {
  auto json = parse_json(body);
  // All failures look alike to the caller, which then shows the HTTP status instead.
  if (!json) return std::nullopt;
  auto error = JsonReader<ApiError>::read(*json);
  if (!error) return std::nullopt;
  return std::move(*error);
}

std::expected<LoginResponse, std::string> read_login_response(std::string_view body) {
  auto json = parse_json(body);
  if (!json) return std::unexpected(std::move(json.error()));
  // Without this check an array or a text would be reported as a missing `access_token`, since a
  // lookup in a non-object finds nothing.
  if (!json->is_object())
    return std::unexpected(fmt::format("invalid type: {}, expected struct LoginResponse", kind_of(*json)));
  LoginResponse r;
  LoginFields f(*json);
  // The && chain stops at the first failure, so error() describes that field, and the half-filled
  // record is dropped.
  const bool ok = f.text("access_token", r.access_token) && f.text("refresh_token", r.refresh_token) &&
                  f.signed64("expires_in", r.expires_in) && f.boolean("email_verified", r.email_verified) &&
                  f.optional_text("key_uid_hex", r.key_uid_hex) && f.optional_text("name", r.name);
  if (!ok) return std::unexpected(f.error());
  return r;
}

}  // namespace qs
