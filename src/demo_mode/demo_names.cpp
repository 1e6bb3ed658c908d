/*
 * Turns configuration text into the fixed-size byte arrays that the pad's headers carry. Both
 * parsers trim white space, settle the length before looking at single characters, and return
 * either a complete value or an error that quotes the input. The uid parser leaves the digits to
 * decode_key_uid_pairs, whose error is the index of the failing pair.
 */
#include "demo_mode/demo_names.hpp"

#include <tuple>

#include <fmt/format.h>

#include "base/hex.hpp"
#include "base/parse_int.hpp"
#include "base/text.hpp"

namespace qs {

namespace {

bool is_upper_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The pair at `at` for a message: when it cuts through a multi-byte
// character, widened to the whole characters it touches.
std::string pair_for_message(std::string_view text, std::size_t at) {
  // Positions count bytes, not characters: in "aé" (61 C3 A9) the pair at 0 ends inside the é, so
  // `end` moves from 2 to 3 and the message shows "aé".
  std::size_t begin = at;
  std::size_t end = at + 2;
  while (begin > 0 && is_continuation(text[begin])) --begin;
  while (end < text.size() && is_continuation(text[end])) ++end;
  return utf8_lossy(text.substr(begin, end - begin));
}

}  // namespace

std::expected<Name8, std::string> parse_key_name8(std::string_view text) {
  std::string name(trim_ws(text));
  for (char& c : name)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  Name8 out{};
  bool ok = name.size() == out.size();
  // `ok` is tested first, so a name longer than 8 bytes never reaches the write to `out`.
  for (std::size_t i = 0; ok && i < name.size(); ++i) {
    ok = is_upper_alnum(name[i]);
    out[i] = static_cast<std::uint8_t>(name[i]);
  }
  if (!ok) return std::unexpected(fmt::format("expected 8 chars [A-Z0-9], got '{}'", text));
  return out;
}

std::expected<KeyUid, std::string> parse_key_uid_hex(std::string_view text) {
  std::string_view hex = trim_ws(text);
  if (hex.starts_with("0x")) hex.remove_prefix(2);
  if (hex.starts_with("0X")) hex.remove_prefix(2);
  if (hex.size() != 2 * std::tuple_size_v<KeyUid>)
    return std::unexpected(fmt::format("invalid key_uid_hex length (expected 32 hex chars): '{}'", hex));
  auto decoded = decode_key_uid_pairs(hex);
  // The error counts pairs, so it is doubled to a byte offset: pair 3 starts at byte 6.
  if (!decoded)
    return std::unexpected(fmt::format("invalid key_uid_hex byte '{}': {}", pair_for_message(hex, 2 * decoded.error()),
                                       int_parse_text(IntParseError::InvalidDigit)));
  return *decoded;
}

}  // namespace qs
