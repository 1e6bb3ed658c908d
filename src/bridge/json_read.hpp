#pragma once
// Typed reading of JSON values for command arguments and request records.
//
// Failures explain themselves in the words of a strict JSON reader: "invalid
// type: string \"7\", expected u64", "invalid value: integer `-1`, expected
// u64", "invalid type: null, expected a string", "missing field `kind`".
// JsonReader<T>::read is defined for text, booleans, unsigned integers,
// optionals (null reads as absent), lists, raw JSON values and the records
// that describe themselves (shell/request_record.hpp).

#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qs {

using Json = nlohmann::ordered_json;

template <class T>
using JsonReadResult = std::expected<T, std::string>;

// What was found, for the explanations: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe_json_value(const Json& value);
std::string invalid_type_text(const Json& value, std::string_view expected);
std::string invalid_length_text(std::size_t found, std::string_view expected);

// Reads a JSON integer that fits 0..max; `expected` names the type ("u64").
JsonReadResult<std::uint64_t> read_json_unsigned(const Json& value, std::uint64_t max, std::string_view expected);

template <class T>
struct JsonReader;

template <>
struct JsonReader<std::string> {
  static JsonReadResult<std::string> read(const Json& value);
};

template <>
struct JsonReader<bool> {
  static JsonReadResult<bool> read(const Json& value);
};

template <>
struct JsonReader<Json> {
  static JsonReadResult<Json> read(const Json& value) { return value; }
};

template <std::unsigned_integral T>
requires(!std::same_as<T, bool>) struct JsonReader<T> {
  static constexpr std::string_view type_name() {
    if constexpr (sizeof(T) == 1)
      return "u8";
    else if constexpr (sizeof(T) == 2)
      return "u16";
    else if constexpr (sizeof(T) == 4)
      return "u32";
    else
      return "u64";
  }
  static JsonReadResult<T> read(const Json& value) {
    auto v = read_json_unsigned(value, std::numeric_limits<T>::max(), type_name());
    if (!v) return std::unexpected(std::move(v.error()));
    return static_cast<T>(*v);
  }
};

template <class T>
struct JsonReader<std::optional<T>> {
  static JsonReadResult<std::optional<T>> read(const Json& value) {
    if (value.is_null()) return std::optional<T>{};
    auto v = JsonReader<T>::read(value);
    if (!v) return std::unexpected(std::move(v.error()));
    return std::optional<T>(std::move(*v));
  }
};

// A list must be an array; the first element that does not read fails it.
template <class T>
struct JsonReader<std::vector<T>> {
  static JsonReadResult<std::vector<T>> read(const Json& value) {
    if (!value.is_array()) return std::unexpected(invalid_type_text(value, "a sequence"));
    std::vector<T> out;
    out.reserve(value.size());
    for (const Json& element : value) {
      auto v = JsonReader<T>::read(element);
      if (!v) return std::unexpected(std::move(v.error()));
      out.push_back(std::move(*v));
    }
    return out;
  }
};

}  // namespace qs
