#pragma once
// A reply written straight as JSON text, without building the document first:
// byte for byte what reply_json(value).dump() gives, several times faster for
// large replies (a vault's tree of many thousand entries). Plain values,
// optionals, lists, enumerations and described records are written here; any
// other value (a record with a writer of its own, a JSON document, a
// floating-point number) goes through reply_json and its dump. Text that is
// not UTF-8 makes the whole reply go that way too, so that it fails exactly
// as the document's writer fails.

#include <array>
#include <concepts>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "base/record_fields.hpp"
#include "base/text.hpp"
#include "bridge/json_read.hpp"

namespace qs {

namespace reply_text_detail {

// Thrown inside the writer for text the document's writer would refuse.
struct NotUtf8 : std::exception {};

// The bytes a JSON string cannot hold as they are: the quote, the backslash and
// the control characters.
inline constexpr auto kNeedsEscape = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = t['\\'] = true;
  return t;
}();

inline void append_string(std::string& out, std::string_view s) {
  if (!is_valid_utf8(s)) throw NotUtf8{};
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes that need no escape
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (!kNeedsEscape[c]) continue;
    out.append(s.substr(run, i - run));
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
    }
    run = i + 1;
  }
  out.append(s.substr(run));
  out.push_back('"');
}

template <class T>
void append_value(std::string& out, const T& value);

template <DescribedRecord R>
void append_record(std::string& out, const R& record) {
  const auto d = record_description(RecordTag<R>{});
  // The keys of the record's fields, quoted with their separators, made once.
  static const std::vector<std::string> keys = [&] {
    std::vector<std::string> k;
    bool first = true;
    std::apply(
        [&](const auto&... f) {
          ((k.emplace_back(first ? "{" : ","), first = false, append_string(k.back(), f.name), k.back().push_back(':')),
           ...);
        },
        d.fields);
    return k;
  }();
  std::size_t at = 0;
  std::apply([&](const auto&... f) { ((out.append(keys[at++]), append_value(out, record.*f.member)), ...); }, d.fields);
  out.append(at == 0 ? "{}" : "}");
}

template <class T>
void append_value(std::string& out, const T& value) {
  using reply_detail::is_optional;
  using reply_detail::is_vector;
  if constexpr (std::same_as<T, bool>) {
    out.append(value ? "true" : "false");
  } else if constexpr (std::same_as<T, std::string>) {
    append_string(out, value);
  } else if constexpr (std::is_integral_v<T> && !std::same_as<T, char> && !std::same_as<T, char8_t>) {
    const fmt::format_int text(value);
    out.append(text.data(), text.size());
  } else if constexpr (std::is_enum_v<T>) {
    fmt::format_to(std::back_inserter(out), "{}", static_cast<std::underlying_type_t<T>>(value));
  } else if constexpr (is_optional<T>) {
    if (value)
      append_value(out, *value);
    else
      out.append("null");
  } else if constexpr (is_vector<T>) {
    out.push_back('[');
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i) out.push_back(',');
      append_value(out, value[i]);
    }
    out.push_back(']');
  } else if constexpr (DescribedRecord<T>) {
    append_record(out, value);
  } else {
    out.append(reply_json(value).dump());
  }
}

}  // namespace reply_text_detail

template <class T>
std::string reply_text(const T& value) {
  std::string out;
  try {
    reply_text_detail::append_value(out, value);
  } catch (const reply_text_detail::NotUtf8&) {
    return reply_json(value).dump();  // throws, as that writer does
  }
  return out;
}

}  // namespace qs
