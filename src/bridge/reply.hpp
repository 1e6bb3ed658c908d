#pragma once
// Replies as JSON. A reply record has one writer found by argument-dependent
// lookup, `Json to_json(const Record&)`, which writes an object with the
// record's fields in record order, snake_case, an absent optional as null and
// u64 values exact: for a record described by its fields
// (base/record_fields.hpp) it follows from the description. Lists become
// arrays; booleans, texts and numbers pass through; an absent optional reply
// is null (reply_json).

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/record_fields.hpp"
#include "bridge/json_read.hpp"

namespace qs {

template <class T>
concept ReplyRecord = requires(const T& r) {
  { to_json(r) } -> std::same_as<Json>;
};

}  // namespace qs
