/*
 * Turns bytes into hex text and back. The two encoders differ only in the digit table they pass to
 * encode. The two decoders share nibble, whose -1 marks a character that is no hex digit, and
 * differ in their failure report: hex_decode gives nothing, decode_key_uid_pairs the index of the
 * bad byte.
 */
#include "base/hex.hpp"

namespace qs {

namespace {
std::string encode(std::span<const std::uint8_t> bytes, const char* digits) {
  std::string out;
  out.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 0x0f];
  }
  return out;
}

int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string bytes_to_hex(std::span<const std::uint8_t> bytes) { return encode(bytes, "0123456789abcdef"); }

std::string bytes_to_hex_upper(std::span<const std::uint8_t> bytes) { return encode(bytes, "0123456789ABCDEF"); }

std::expected<KeyUid, std::size_t> decode_key_uid_pairs(std::string_view hex32) {
  KeyUid uid{};
  for (std::size_t i = 0; i < uid.size(); ++i) {
    // The bound makes a short text fail at its first incomplete pair: with 5 characters, byte 2
    // would need index 5, so the result is the error 2. Characters after the 32nd are not looked
    // at.
    const int hi = 2 * i + 1 < hex32.size() ? nibble(hex32[2 * i]) : -1;
    const int lo = 2 * i + 1 < hex32.size() ? nibble(hex32[2 * i + 1]) : -1;
    if (hi < 0 || lo < 0) return std::unexpected(i);
    uid[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return uid;
}

std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = nibble(text[2 * i]);
    int lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return out;
}

}  // namespace qs
