#pragma once
// Fitting UTF-8 text into a bounded field.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qs {

// The longest prefix of at most max_bytes bytes that does not end inside a
// character: a cut never leaves the continuation bytes of a split character
// behind (UTF-8 continuation bytes are 10xxxxxx).
inline std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t n = max_bytes;
  while (n > 0 && (static_cast<std::uint8_t>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

}  // namespace qs
