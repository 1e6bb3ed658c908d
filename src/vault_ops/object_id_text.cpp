/*
 * Turns hex text from the page into 64-bit object ids. The blank-refusing reading of a parent
 * leans on the general named reading, while the two that can fall back to the root parse for
 * themselves, because they treat missing text, repeated prefixes and zero differently. A failed
 * parse comes back as an error text, not as the root.
 */
#include "vault_ops/object_id_text.hpp"

#include <fmt/format.h>

#include "base/parse_int.hpp"
#include "base/text.hpp"
#include "vault/objects/stage1_nodes.hpp"

namespace qs {

std::expected<std::uint64_t, std::string> parse_hex_u64_named(std::string_view text, std::string_view field) {
  const std::string_view trimmed = trim_ws(text);
  if (trimmed.empty()) return std::unexpected(fmt::format("{}: empty hex string", field));
  const std::string_view digits = trimmed.starts_with("0x") ? trimmed.substr(2) : trimmed;
  auto id = parse_uint<std::uint64_t>(digits, 16);
  if (!id) return std::unexpected(fmt::format("invalid {} '{}': {}", field, trimmed, int_parse_text(id.error())));
  return *id;
}

std::expected<std::uint64_t, std::string> parse_parent_hex_blank_refused(std::string_view text) {
  return parse_hex_u64_named(text, kParentObjectIdField);
}

std::expected<std::uint64_t, std::string> parse_parent_hex_blank_or_zero_is_root(
    const std::optional<std::string>& text) {
  if (!text) return kRootDirId;
  const std::string_view trimmed = trim_ws(*text);
  if (trimmed.empty()) return kRootDirId;
  // Only blank text and the value 0 reach the root: " 0x0 " trims to "0x0", parses to 0 and gives
  // kRootDirId, but a bare "0x" leaves no digits and is an error.
  const std::string_view digits = trimmed.starts_with("0x") ? trimmed.substr(2) : trimmed;
  auto id = parse_uint<std::uint64_t>(digits, 16);
  if (!id)
    return std::unexpected(
        fmt::format("invalid {} '{}': {}", kParentObjectIdHexKey, trimmed, int_parse_text(id.error())));
  return *id == 0 ? kRootDirId : *id;
}

std::expected<std::uint64_t, std::string> parse_parent_hex_every_0x_dropped(const std::optional<std::string>& text) {
  if (!text) return kRootDirId;
  // Nothing is trimmed here, and present but empty text goes on to the parser and fails; "0x0x1f"
  // loses both prefixes and reads as 31.
  std::string_view digits = *text;
  while (digits.starts_with("0x")) digits.remove_prefix(2);
  auto id = parse_uint<std::uint64_t>(digits, 16);
  if (!id)
    return std::unexpected(
        fmt::format("invalid {} '{}': {}", kParentObjectIdHexKey, *text, int_parse_text(id.error())));
  return *id;
}

}  // namespace qs
