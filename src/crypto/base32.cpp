/*
 * Converts between bytes and base32 text with a bit accumulator: input is shifted in at the low
 * end, and output is taken from the highest bits still pending.
 */
#include "crypto/base32.hpp"

namespace qs {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
static_assert(kAlphabet.size() == 32);
constexpr unsigned kBitsPerChar = 5;

int char_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

}  // namespace

std::string base32_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() * 8 + kBitsPerChar - 1) / kBitsPerChar);
  std::uint32_t acc = 0;
  unsigned bits = 0;
  for (std::uint8_t b : bytes) {
    // Used bits stay in acc and fall off its top; at most 12 pending bits matter, so the overflow
    // loses nothing.
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= kBitsPerChar) {
      bits -= kBitsPerChar;
      out.push_back(kAlphabet[(acc >> bits) & 0x1F]);
    }
  }
  // Zero bits fill the last character: 0xFF gives '7' and leaves 111, which becomes 11100, or 28,
  // so the text is "74".
  if (bits > 0) out.push_back(kAlphabet[(acc << (kBitsPerChar - bits)) & 0x1F]);
  return out;
}

std::optional<std::vector<std::uint8_t>> base32_decode(std::string_view text) {
  // A final group of 1, 3 or 6 characters leaves a whole character unused.
  const std::size_t rest = text.size() % 8;
  if (rest == 1 || rest == 3 || rest == 6) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * kBitsPerChar / 8);
  std::uint32_t acc = 0;
  unsigned bits = 0;
  for (char c : text) {
    const int v = char_value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << kBitsPerChar) | static_cast<std::uint32_t>(v);
    bits += kBitsPerChar;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  // The leftover bits must be zero: "74" decodes to 0xFF, while "75" leaves 01 and is refused.
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace qs
