#pragma once
// Records described once by their fields, for every layer: a description
// names each field and its member, and the readers and writers follow from
// it (the request reader in bridge/request_record.hpp, the reply writer
// here), so the names and their order are written down once.
//
//   struct VaultListEntry { std::uint64_t vault_id; std::string name; ... };
//   constexpr auto record_description(RecordTag<VaultListEntry>) {
//     return describe_record<VaultListEntry>("VaultListEntry",
//         field("vault_id", &VaultListEntry::vault_id), field("name", &VaultListEntry::name), ...);
//   }
//
// A described record is written as a JSON object with its fields in the
// order of its description: an absent optional as null, lists as arrays,
// enumerations as their number, nested records by their own writer, u64
// values exact.

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace qs {

template <class R>
struct RecordTag {};

template <class R, class M>
struct RecordField {
  std::string_view name;
  M R::*member;
};

template <class R, class M>
constexpr RecordField<R, M> field(std::string_view name, M R::*member) {
  return {name, member};
}

template <class R, class... M>
struct RecordDescription {
  std::string_view name;
  std::tuple<RecordField<R, M>...> fields;
};

template <class R, class... M>
constexpr RecordDescription<R, M...> describe_record(std::string_view name, RecordField<R, M>... fields) {
  return {name, {fields...}};
}

template <class R>
concept DescribedRecord = requires {
  record_description(RecordTag<R>{});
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
inline constexpr bool is_plain = std::same_as<T, bool> || std::same_as<T, std::string> ||
                                 (std::is_arithmetic_v<T> && !std::same_as<T, char> && !std::same_as<T, char8_t>);

}  // namespace reply_detail

// One reply value as JSON: plain values as they are, an absent optional as
// null, a list as an array, an enumeration as its number, and a record by
// the `to_json(const Record&)` found beside it (for a described record, the
// one below).
template <class T>
nlohmann::ordered_json reply_json(const T& value) {
  using Json = nlohmann::ordered_json;
  if constexpr (std::same_as<T, Json>) {
    return value;
  } else if constexpr (reply_detail::is_plain<T>) {
    return Json(value);
  } else if constexpr (std::is_enum_v<T>) {
    return Json(static_cast<std::underlying_type_t<T>>(value));
  } else if constexpr (reply_detail::is_optional<T>) {
    return value ? reply_json(*value) : Json(nullptr);
  } else if constexpr (reply_detail::is_vector<T>) {
    Json out = Json::array();
    for (const auto& element : value) out.push_back(reply_json(element));
    return out;
  } else {
    return to_json(value);
  }
}

// A described record as an object of its fields, in described order.
template <DescribedRecord R>
nlohmann::ordered_json to_json(const R& record) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  const auto d = record_description(RecordTag<R>{});
  std::apply([&](const auto&... f) { ((out[std::string(f.name)] = reply_json(record.*f.member)), ...); }, d.fields);
  return out;
}

}  // namespace qs
