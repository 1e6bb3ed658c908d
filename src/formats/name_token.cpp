/*
 * Turns file names into the tokens that encrypted files are named by, and back. Writing seals the
 * name and encodes the seal as text, or replaces the seal with a keyed digest when the text would
 * grow too long. A reader takes the token bytes from its caller or decodes them from the path. The
 * same bytes are the last input of an OCV2 file's tag, so writer and reader must hold them
 * identically.
 */
#include "formats/name_token.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "crypto/base64.hpp"
#include "crypto/hmac.hpp"
#include "crypto/labels.hpp"
#include "formats/sealed_record.hpp"

namespace qs {

std::expected<NameToken, std::string> make_name_token(const IntegrityKeys& keys, const KeyUid& key_uid,
                                                      std::uint64_t prefix_reserved, std::string_view file_name) {
  const auto ad = name_aad(key_uid, prefix_reserved, kAadKindName);
  auto sealed = seal_record(keys.name_key(), ad, text_bytes(file_name));
  if (!sealed) return std::unexpected("SIV name encrypt: " + sealed.error().text);
  NameToken token{std::move(*sealed), {}};
  token.text = base64url_encode(token.bytes);
  // Unpadded base64 writes 3 bytes as 4 characters: 180 sealed bytes give exactly 240 and stay in
  // full form, while 181 give 242 and go on to the compact form.
  if (token.text.size() <= kMaxFullTokenText) return token;

  HmacSha256 mac(keys.file_mac_key());
  mac.update(labels::bytes(labels::kCompactToken));
  mac.update(token.bytes);
  const HmacSha256Tag digest = mac.finish();
  // The digest covers the full seal, so the MAC has to be finished before these bytes are
  // replaced.
  token.bytes.assign(1, kCompactTokenMarker);
  token.bytes.insert(token.bytes.end(), digest.begin(), digest.end());
  token.text = base64url_encode(token.bytes);
  return token;
}

std::expected<std::vector<std::uint8_t>, TokenNameError> token_from_file_name(const std::filesystem::path& path) {
  const std::string stem = path.filename().stem().native();
  if (!is_valid_utf8(stem))
    return std::unexpected(TokenNameError{TokenNameError::Kind::NotUtf8, "encrypted file name not utf8"});
  // With no "=" in the stem, find gives npos and substr keeps all of it; "QUJD=2.orvx" yields
  // "QUJD".
  const std::string_view text = std::string_view(stem).substr(0, stem.find('='));
  auto bytes = base64url_decode_checked(text);
  if (!bytes) return std::unexpected(TokenNameError{TokenNameError::Kind::Decode, bytes.error().text});
  return std::move(*bytes);
}

std::expected<std::vector<std::uint8_t>, std::string> binding_token(
    const std::optional<std::vector<std::uint8_t>>& given, const std::filesystem::path& path,
    std::string_view decode_prefix) {
  // A given token wins without a look at the path, so a renamed file can still be bound.
  if (given) return *given;
  auto token = token_from_file_name(path);
  if (token) return std::move(*token);
  if (token.error().kind == TokenNameError::Kind::NotUtf8) return std::unexpected(token.error().text);
  return std::unexpected(fmt::format("{}: {}", decode_prefix, token.error().text));
}

std::expected<std::string, std::string> decrypt_name_token(std::span<const std::uint8_t> token,
                                                           const IntegrityKeys& keys,
                                                           std::span<const std::uint8_t> name_ad) {
  auto plain = open_record(keys.name_key(), name_ad, token);
  if (!plain) return std::unexpected("SIV name decrypt: " + plain.error().text);
  std::string name(reinterpret_cast<const char*>(plain->data()), plain->size());
  // The seal vouches for the bytes, not for their being text: make_name_token seals a name without
  // checking its encoding.
  if (std::string fault = utf8_fault(name); !fault.empty()) return std::unexpected("name utf8: " + fault);
  return name;
}

Sha256Digest name_token_digest(std::span<const std::uint8_t> bytes) { return sha256(bytes); }

// Steps through the text by the shortest valid piece of 1 to 4 bytes. For "ab" followed by the
// byte 0xFF, positions 0 and 1 pass and no length works at 2, so byte 2 is reported.
std::string utf8_fault(std::string_view text) {
  constexpr std::size_t kMaxCharLen = 4;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t len = 1;
    while (len <= kMaxCharLen && at + len <= text.size() && !is_valid_utf8(text.substr(at, len))) ++len;
    if (len > kMaxCharLen || at + len > text.size()) return fmt::format("invalid utf-8 sequence at byte {}", at);
    at += len;
  }
  return {};
}

}  // namespace qs
