/*
 * Handles UTF-8 text without locale or wide strings. Trimming, validation and lossy conversion all
 * rest on decode_one, which accepts only well-formed sequences; invalid_len then tells the lossy
 * conversion how much of a bad one to skip. The views returned by the trimming and prefix
 * functions point into the caller's text and live no longer than it does. The remaining functions
 * work byte by byte and pay attention only to ASCII.
 */
#include "base/text.hpp"

#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace qs {

namespace {

// Decodes one UTF-8 sequence at the front of s. Returns its length and code
// point, or length 0 when the sequence is invalid.
struct Decoded {
  std::size_t len;
  char32_t cp;
};

// s must not be empty, as its first byte is read at once. The lead byte gives the length and the
// top bits, and each following byte adds six more: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
Decoded decode_one(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  std::uint8_t c0 = b(0);
  if (c0 < 0x80) return {1, c0};
  std::size_t len;
  char32_t cp;
  char32_t min;
  // C0 and C1 are left out because they could only begin an overlong form of an ASCII character.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    len = 2;
    cp = c0 & 0x1F;
    min = 0x80;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    len = 3;
    cp = c0 & 0x0F;
    min = 0x800;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    len = 4;
    cp = c0 & 0x07;
    min = 0x10000;
  } else
    return {0, 0};
  if (s.size() < len) return {0, 0};
  for (std::size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  // min rejects overlong forms: E0 80 80 decodes to 0, below the 0x800 that three bytes must
  // reach. Surrogates and values past U+10FFFF are no characters either.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {len, cp};
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Length of a maximal invalid prefix to replace by one U+FFFD, following the
// "substitution of maximal subparts" practice.
std::size_t invalid_len(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  std::uint8_t c0 = b(0);
  std::size_t need;
  // The range allowed for the second byte is narrower after some lead bytes: E0 and F0 would
  // otherwise start overlong forms, ED surrogates, and F4 values past U+10FFFF.
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (c0 >= 0xC2 && c0 <= 0xDF)
    need = 2;
  else if (c0 == 0xE0) {
    need = 3;
    lo = 0xA0;
  } else if (c0 == 0xED) {
    need = 3;
    hi = 0x9F;
  } else if (c0 >= 0xE1 && c0 <= 0xEF)
    need = 3;
  else if (c0 == 0xF0) {
    need = 4;
    lo = 0x90;
  } else if (c0 == 0xF4) {
    need = 4;
    hi = 0x8F;
  } else if (c0 >= 0xF1 && c0 <= 0xF3)
    need = 4;
  else
    return 1;
  // For E2 82 41 the result is 2, so one U+FFFD replaces the broken start and the "A" is kept. For
  // E0 80 it is 1, as 80 is below lo, and the 80 is then replaced on its own. The result is at
  // least 1, which keeps utf8_lossy moving.
  std::size_t i = 1;
  if (i < s.size() && b(i) >= lo && b(i) <= hi) {
    ++i;
    while (i < need && i < s.size() && (b(i) & 0xC0) == 0x80) ++i;
  }
  return i;
}

}  // namespace

std::string_view trim_ws(std::string_view text) {
  // Leading.
  while (!text.empty()) {
    Decoded d = decode_one(text);
    if (d.len == 0 || !is_white_space(d.cp)) break;
    text.remove_prefix(d.len);
  }
  // Trailing: step back over continuation bytes to the start of the last character.
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80 && text.size() - start < 4) --start;
    Decoded d = decode_one(text.substr(start));
    // The decoded character must reach exactly to the end of the text; stray continuation bytes or
    // a cut sequence stop the trimming and stay.
    if (d.len != text.size() - start || !is_white_space(d.cp)) break;
    text.remove_suffix(d.len);
  }
  return text;
}

bool is_blank(std::string_view text) { return trim_ws(text).empty(); }

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // text[n] is the first byte left out. While it is a continuation byte, the cut lies inside a
  // character and moves back: "é" (C3 A9) with a limit of 1 gives the empty text, not half a
  // character.
  std::size_t n = max_bytes;
  while (n > 0 && (static_cast<std::uint8_t>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

std::string_view trim_dots(std::string_view s) {
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    // Runs of ASCII, the bulk of most text, eight bytes at a time.
    std::size_t ascii = 0;
    for (std::uint64_t w; ascii + 8 <= bytes.size(); ascii += 8) {
      // memcpy reads the word from an address of any alignment. The mask tests the top bit of all
      // eight bytes, so byte order makes no difference, and the loop after this one finds the
      // exact byte that stopped it.
      std::memcpy(&w, bytes.data() + ascii, 8);
      if (w & 0x8080808080808080ULL) break;
    }
    while (ascii < bytes.size() && static_cast<std::uint8_t>(bytes[ascii]) < 0x80) ++ascii;
    bytes.remove_prefix(ascii);
    if (bytes.empty()) break;
    Decoded d = decode_one(bytes);
    if (d.len == 0) return false;
    bytes.remove_prefix(d.len);
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  // Only a first guess: a single bad byte grows to the three bytes of U+FFFD.
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    Decoded d = decode_one(bytes);
    if (d.len == 0) {
      out.append("\xEF\xBF\xBD");
      bytes.remove_prefix(invalid_len(bytes));
    } else {
      out.append(bytes.substr(0, d.len));
      bytes.remove_prefix(d.len);
    }
  }
  return out;
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        else
          out += c;
    }
  }
  return out + "\"";
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Only A to Z are folded, so "É" and "é" stay different and the locale plays no part.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Unsigned, so that c >> 4 stays between 0 and 15 as an index. Each byte of a longer character
    // is escaped by itself: "é" becomes %C3%A9. A "/" is escaped too, as %2F.
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

// The line is passed as an argument, not as the format, so braces in it are printed as they stand.
void diag_line(std::string_view line) { fmt::print(stderr, "{}\n", line); }

}  // namespace qs
