#pragma once
// Replies as JSON. A reply record has one writer found by argument-dependent
// lookup, `Json to_json(const Record&)`, which writes an object with the
// record's fields in record order, snake_case, an absent optional as null and
// u64 values exact. Lists become arrays; booleans, texts and numbers pass
// through; an absent optional reply is null.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "bridge/json_read.hpp"

namespace qs {

template <class T>
concept ReplyRecord = requires(const T& r) {
  { to_json(r) } -> std::same_as<Json>;
};

namespace reply_detail {

template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;
template <class T>
inline constexpr bool is_vector = false;
template <class T, class A>
inline constexpr bool is_vector<std::vector<T, A>> = true;

template <class T>
inline constexpr bool is_plain =
    std::same_as<T, bool> || std::same_as<T, std::string> ||
    (std::is_arithmetic_v<T> && !std::same_as<T, char> && !std::same_as<T, char8_t>);

}  // namespace reply_detail

template <class T>
Json reply_json(const T& value) {
  if constexpr (std::same_as<T, Json>) {
    return value;
  } else if constexpr (reply_detail::is_plain<T>) {
    return Json(value);
  } else if constexpr (reply_detail::is_optional<T>) {
    return value ? reply_json(*value) : Json(nullptr);
  } else if constexpr (reply_detail::is_vector<T>) {
    Json out = Json::array();
    for (const auto& element : value) out.push_back(reply_json(element));
    return out;
  } else {
    static_assert(ReplyRecord<T>, "a reply record needs `Json to_json(const T&)` beside it");
    return to_json(value);
  }
}

}  // namespace qs
