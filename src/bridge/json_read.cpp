/*
 * Reads single JSON values into strict C++ types and words the reason when one does not fit. No
 * kind is converted into another: the text "7" is not a number and 1 is not a boolean. The error
 * texts share one description of the value found.
 */
#include "bridge/json_read.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace qs {
namespace {

// The shortest text that reads back as the same double, with an exponent
// written "1e19" rather than "1e+19".
std::string float_text(double v) {
  std::string text = Json(v).dump();
  // For 1e19 the dump is "1e+19"; the match is at index 1, so erasing index 2 leaves "1e19".
  // Negative exponents keep their sign.
  if (auto at = text.find("e+"); at != std::string::npos) text.erase(at + 1, 1);
  return text;
}

}  // namespace

std::string describe_json_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", float_text(value.get<double>()));
    case Json::value_t::string:
      return "string " + debug_quoted(value.get_ref<const std::string&>());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    case Json::value_t::binary:
      return "byte array";
    case Json::value_t::discarded:
      break;
  }
  return "discarded value";
}

std::string invalid_type_text(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected);
}

std::string invalid_length_text(std::size_t found, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", found, expected);
}

JsonReadResult<std::uint64_t> read_json_unsigned(const Json& value, std::uint64_t max, std::string_view expected) {
  // This test comes first because is_number_integer is also true for unsigned values, and reading
  // one above the signed 64-bit maximum as signed would turn it negative.
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v > max) return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", v, expected));
    return v;
  }
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    // The sign is checked before the cast: -1 would become 18446744073709551615 and pass when max
    // is the full 64-bit range.
    if (v < 0 || static_cast<std::uint64_t>(v) > max)
      return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", v, expected));
    return static_cast<std::uint64_t>(v);
  }
  // Floating-point numbers end here too, so 5.0 is a wrong type even though its value is whole.
  return std::unexpected(invalid_type_text(value, expected));
}

JsonReadResult<std::string> JsonReader<std::string>::read(const Json& value) {
  if (!value.is_string()) return std::unexpected(invalid_type_text(value, "a string"));
  return value.get<std::string>();
}

JsonReadResult<bool> JsonReader<bool>::read(const Json& value) {
  if (!value.is_boolean()) return std::unexpected(invalid_type_text(value, "a boolean"));
  return value.get<bool>();
}

}  // namespace qs
