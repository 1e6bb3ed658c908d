#pragma once
// Records that the page sends inside command arguments, described once by
// their fields (base/record_fields.hpp) so the reader follows from the
// description:
//
//   struct CreateLocationDto { std::uint8_t kind; std::string locator; ... };
//   constexpr auto record_description(RecordTag<CreateLocationDto>) {
//     return describe_record<CreateLocationDto>("CreateLocationDto",
//         field("kind", &CreateLocationDto::kind), field("locator", &CreateLocationDto::locator), ...);
//   }
//
// A record reads from an object with its fields (members not described are
// ignored; a std::optional field may be absent or null; every other field is
// required) or from an array of exactly its field values in declared order.
// Type errors come first, then the first absent required field in declared
// order; arrays fail on a short or long length.

#include <cstddef>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "base/record_fields.hpp"
#include "bridge/json_read.hpp"

namespace qs {

namespace record_detail {

template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;

template <class R, class M>
JsonReadResult<void> read_member(const RecordField<R, M>& f, const Json& value, R& out) {
  auto v = JsonReader<M>::read(value);
  if (!v) return std::unexpected(std::move(v.error()));
  out.*f.member = std::move(*v);
  return {};
}

template <class R, class... M>
JsonReadResult<R> read_object(const RecordDescription<R, M...>& d, const Json& object) {
  R out{};
  std::string failure;
  std::string_view first_missing;
  auto one = [&](const auto& f) {
    auto it = object.find(f.name);
    if (it == object.end()) {
      using Member = std::remove_cvref_t<decltype(out.*f.member)>;
      if (!is_optional<Member> && first_missing.empty()) first_missing = f.name;
      return true;
    }
    auto r = read_member(f, *it, out);
    if (!r) failure = std::move(r.error());
    return r.has_value();
  };
  bool ok = std::apply([&](const auto&... f) { return (one(f) && ...); }, d.fields);
  if (!ok) return std::unexpected(std::move(failure));
  if (!first_missing.empty()) return std::unexpected(fmt::format("missing field `{}`", first_missing));
  return out;
}

template <class R, class... M>
JsonReadResult<R> read_array(const RecordDescription<R, M...>& d, const Json& array) {
  constexpr std::size_t count = sizeof...(M);
  R out{};
  std::string failure;
  std::size_t index = 0;
  auto one = [&](const auto& f) {
    if (index >= array.size()) {
      failure = invalid_length_text(array.size(),
                                    fmt::format("struct {} with {} element{}", d.name, count, count == 1 ? "" : "s"));
      return false;
    }
    auto r = read_member(f, array[index++], out);
    if (!r) failure = std::move(r.error());
    return r.has_value();
  };
  bool ok = std::apply([&](const auto&... f) { return (one(f) && ...); }, d.fields);
  if (!ok) return std::unexpected(std::move(failure));
  if (array.size() > count) return std::unexpected(invalid_length_text(array.size(), "fewer elements in array"));
  return out;
}

}  // namespace record_detail

template <DescribedRecord R>
struct JsonReader<R> {
  static JsonReadResult<R> read(const Json& value) {
    const auto d = record_description(RecordTag<R>{});
    if (value.is_object()) return record_detail::read_object(d, value);
    if (value.is_array()) return record_detail::read_array(d, value);
    return std::unexpected(invalid_type_text(value, fmt::format("struct {}", d.name)));
  }
};

}  // namespace qs
