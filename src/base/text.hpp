#pragma once
// Small text helpers shared by every layer.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qs {

// The bytes of a text.
inline std::span<const std::uint8_t> text_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Trims the Unicode White_Space characters from both ends of UTF-8 text.
std::string_view trim_ws(std::string_view text);
bool is_blank(std::string_view text);

// Valid UTF-8 stays as it is; every invalid sequence becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// The longest prefix of at most max_bytes bytes that does not end inside a
// character: a cut never leaves the continuation bytes of a split character
// behind (UTF-8 continuation bytes are 10xxxxxx).
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

// The text without the dots at either end.
std::string_view trim_dots(std::string_view text);

// A text in the debug form of error values: double quotes, backslash escapes.
std::string debug_quoted(std::string_view text);

// ASCII-only case folding, which is exact for comparisons with ASCII targets.
bool iequals_ascii(std::string_view a, std::string_view b);

// RFC 3986 escaping of every byte that is not unreserved: ASCII letters and
// digits and "-", ".", "_", "~" stay, every other byte (space included)
// becomes "%" and two upper-case hex digits ("My Vault" -> "My%20Vault").
std::string percent_encode(std::string_view text);

// Writes one diagnostic line, and its line break, to standard error.
void diag_line(std::string_view line);

}  // namespace qs
