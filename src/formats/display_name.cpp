/*
 * Reduces a file name to safe ASCII for a sealed header. Both versions replace characters first,
 * trim next and cut last, so the length limits count bytes of the safe name, not of the original.
 */
#include "formats/display_name.hpp"

#include <cstdint>

#include "base/text.hpp"

namespace qs {

namespace {

bool kept(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '(' || c == ')' ||
         c == '_' || c == '-' || c == '.';
}

// The length of the character at the front: a whole UTF-8 sequence, or one
// byte where the sequence is not valid.
std::size_t char_len(std::string_view s) {
  // Meant for a non-ASCII front byte: the shortest valid prefix is then exactly one character, as
  // with the two bytes C3 A9. Two ASCII letters would also pass as a length of 2.
  for (std::size_t len = 2; len <= 4 && len <= s.size(); ++len)
    if (is_valid_utf8(s.substr(0, len))) return len;
  return 1;
}

}  // namespace

std::string safe_file_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  while (!name.empty()) {
    const bool ascii = static_cast<std::uint8_t>(name.front()) < 0x80;
    out.push_back(ascii && kept(name.front()) ? name.front() : '_');
    // At least one byte goes for each one added, so the loop ends and the reserved size suffices.
    // "é 1.txt" becomes "__1.txt".
    name.remove_prefix(ascii ? 1 : char_len(name));
  }
  return out;
}

std::string trimmed_safe_name(std::string_view name) {
  const std::string safe = safe_file_name(name);
  return std::string(trim_dots(trim_ws(safe)));
}

std::string display_name_v3(std::string_view file_name) {
  std::string name = trimmed_safe_name(file_name);
  if (name.size() > kHeaderNameLen) name.resize(kHeaderNameLen);
  return name;
}

std::string display_name_v2(std::string_view file_name) {
  std::string name = trimmed_safe_name(file_name);
  // A 130-byte name keeps bytes 0 to 94 and 110 to 129, 115 in all, so a short extension survives
  // the cut.
  if (name.size() > kHeaderNameLen) name = name.substr(0, kV2NameHeadLen) + name.substr(name.size() - kV2NameTailLen);
  return name;
}

}  // namespace qs
