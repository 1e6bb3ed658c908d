#pragma once
// Object ids given as hex text by the page.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace qs {

// Trims Unicode white space ("{field}: empty hex string" when nothing is
// left), drops one leading "0x" (lower-case x only), then reads unsigned
// 64-bit hex digits of either case after one optional "+"; leading zeros are
// allowed. Failures: "invalid {field} '{trimmed text}': {reason}" with
// "cannot parse integer from empty string", "invalid digit found in string"
// or "number too large to fit in target type".
std::expected<std::uint64_t, std::string> parse_hex_u64_named(std::string_view text, std::string_view field);

inline constexpr std::string_view kFileObjectIdField = "file_object_id_hex";
inline constexpr std::string_view kParentObjectIdField = "parent_object_id_hex";

}  // namespace qs
