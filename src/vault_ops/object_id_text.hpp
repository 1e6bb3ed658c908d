#pragma once
// Object ids given as hex text by the page.

#include <cstdint>
#include <expected>
#include <optional>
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
inline constexpr std::string_view kParentObjectIdHexKey = "parentObjectIdHex";

// The three readings of a parent folder's id that the page's commands have
// kept, side by side. Each reads unsigned 64-bit hex digits of either case
// after one optional "+".
//
// A new folder's parent (create_vault_folder): parse_hex_u64_named under
// "parent_object_id_hex", so blank text is refused and one "0x" is dropped.
// The new folder's own step takes an id below 2 for the root.
std::expected<std::uint64_t, std::string> parse_parent_hex_blank_refused(std::string_view text);

// A new entry's parent (encrypt_with_reservation into a vault): absent or
// blank (after trimming) is the root, one "0x" is dropped, and 0 is the
// root too. "invalid parentObjectIdHex '{trimmed text}': {reason}".
std::expected<std::uint64_t, std::string> parse_parent_hex_blank_or_zero_is_root(
    const std::optional<std::string>& text);

// An imported file's parent (import_into_vault, given trimmed): absent is
// the root, every leading "0x" is dropped, and 0 stays 0 (a parent that is
// never found). "invalid parentObjectIdHex '{text}': {reason}".
std::expected<std::uint64_t, std::string> parse_parent_hex_every_0x_dropped(const std::optional<std::string>& text);

}  // namespace qs
