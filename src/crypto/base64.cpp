#include "crypto/base64.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include "crypto/sodium_ready.hpp"

namespace qs {
namespace {

constexpr int kVariant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;

bool in_alphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Why libsodium refused a text: the first character outside the alphabet,
// else a length that no byte string encodes to, else stray trailing bits.
std::string describe_fault(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!in_alphabet(text[i])) {
      if (c >= 0x21 && c < 0x7f) return fmt::format("invalid base64 character '{}' at offset {}", text[i], i);
      return fmt::format("invalid base64 byte 0x{:02x} at offset {}", c, i);
    }
  }
  if (text.size() % 4 == 1) return fmt::format("invalid base64 length {}", text.size());
  return "invalid base64 trailing bits";
}

}  // namespace

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
  ensure_sodium_ready();
  const std::size_t cap = sodium_base64_encoded_len(bytes.size(), kVariant);  // counts the final NUL
  std::string out(cap, '\0');
  sodium_bin2base64(out.data(), cap, bytes.data(), bytes.size(), kVariant);
  out.resize(cap - 1);
  return out;
}

IoResult<std::vector<std::uint8_t>> base64url_decode_checked(std::string_view text) {
  ensure_sodium_ready();
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  // No ignored characters and no end pointer: libsodium then refuses any
  // text it cannot consume whole.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr, kVariant) != 0)
    return io_fail(IoError::invalid_data(describe_fault(text)));
  out.resize(len);
  return out;
}

std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text) {
  auto r = base64url_decode_checked(text);
  if (!r) return std::nullopt;
  return std::move(*r);
}

}  // namespace qs
