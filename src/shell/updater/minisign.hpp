#pragma once
// minisign signatures (Ed25519), as the release files are signed.
//
// A public key is the key line of a minisign public-key file: base64 of "Ed",
// an 8-byte key id and the 32-byte key. A signature file has four lines: an
// untrusted comment; base64 of the algorithm ("Ed" signs the file itself,
// "ED" its BLAKE2b-512 hash), the key id and the 64-byte signature; the
// trusted comment; base64 of the global signature, which signs the signature
// bytes followed by the trusted comment's text.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace qs {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// The key from a public-key setting: the public-key file's text (comment and
// key line), that text in base64 (as a release's configuration carries it),
// or the key line alone.
std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view setting);

// A signature from the signature file's text, or from that text in base64.
std::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view text);

// Succeeds only when the key ids match and the global signature holds for the
// signature and its trusted comment: the comment may then be believed before
// the signed file is at hand.
std::expected<void, std::string> verify_minisign_comment(const MinisignPublicKey& key,
                                                         const MinisignSignature& signature);

// Succeeds only when the key ids match, the signature holds for exactly these
// bytes and the global signature holds for the trusted comment.
std::expected<void, std::string> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                                                 std::span<const std::uint8_t> message);

// The key id as minisign prints it: 16 upper-case hex digits, last byte first.
std::string minisign_key_id_text(const std::array<std::uint8_t, 8>& key_id);

}  // namespace qs
