/*
 * Parses minisign public keys and signatures and verifies them with libsodium. Both parsers pass
 * their input through file_text, which accepts plain or base64 text, then split it into lines and
 * copy fixed byte ranges out of the decoded ones. The verifiers take the parsed structures and
 * compare key ids before checking a signature. verify_minisign checks the message first and then
 * calls verify_minisign_comment, so its success covers both. Errors are returned as texts.
 */
#include "shell/updater/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "crypto/sodium_ready.hpp"

namespace qs {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";
constexpr std::size_t kKeyLineBytes = 2 + 8 + 32;
constexpr std::size_t kSignatureLineBytes = 2 + 8 + 64;

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  ensure_sodium_ready();
  // Four characters carry three bytes, and the extra 3 leaves room for an incomplete last group. A
  // key line of 56 characters gets 45 bytes of room for its 42.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  // No characters to ignore and no end pointer are given, so decoding fails on any character
  // outside the alphabet, even a trailing newline.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

// The lines of a text, "\r\n" or "\n" ended; blank trailing lines dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// The text itself when it looks like a minisign file, else its base64 decoding.
std::optional<std::string> file_text(std::string_view text) {
  if (text.starts_with(kUntrusted)) return std::string(text);
  auto decoded = base64_decode(text);
  if (!decoded) return std::nullopt;
  std::string out(decoded->begin(), decoded->end());
  if (!out.starts_with(kUntrusted)) return std::nullopt;
  return out;
}

// Matching ids prove nothing about the signature itself; this turns the use of a wrong key into a
// clear error before the signature is checked.
std::expected<void, std::string> same_key(const MinisignPublicKey& key, const MinisignSignature& signature) {
  if (signature.key_id == key.key_id) return {};
  return std::unexpected(fmt::format("update signature: made with another key ({}, expected {})",
                                     minisign_key_id_text(signature.key_id), minisign_key_id_text(key.key_id)));
}

// Does no bounds check: the caller must have made sure that `from` holds at least offset + N
// bytes.
template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& to, const std::vector<std::uint8_t>& from, std::size_t offset) {
  std::copy_n(from.begin() + static_cast<std::ptrdiff_t>(offset), N, to.begin());
}

}  // namespace

std::string minisign_key_id_text(const std::array<std::uint8_t, 8>& key_id) {
  std::string out;
  // Walks the bytes backwards: an id stored as 01 02 03 04 05 06 07 08 prints as
  // "0807060504030201".
  for (auto it = key_id.rbegin(); it != key_id.rend(); ++it) out += fmt::format("{:02X}", *it);
  return out;
}

std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view setting) {
  // Stays as it is for a bare key line: its decoded bytes do not begin with the untrusted comment,
  // so file_text returns nothing.
  std::string key_line(setting);
  if (auto text = file_text(setting)) {
    const auto lines = lines_of(*text);
    if (lines.size() != 2) return std::unexpected(std::string("update public key: expected a comment and a key line"));
    key_line = std::string(lines[1]);
  }
  auto bytes = base64_decode(key_line);
  // The exact size is checked before any byte is read, which also keeps the copies below in range:
  // bytes 0 and 1 are the algorithm, 2 to 9 the key id, 10 to 41 the key.
  if (!bytes || bytes->size() != kKeyLineBytes || (*bytes)[0] != 'E' || (*bytes)[1] != 'd')
    return std::unexpected(std::string("update public key: not a minisign Ed25519 public key"));
  MinisignPublicKey key;
  copy_into(key.key_id, *bytes, 2);
  copy_into(key.key, *bytes, 10);
  return key;
}

std::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view text) {
  auto fail = [](std::string_view why) { return std::unexpected(fmt::format("update signature: {}", why)); };
  auto file = file_text(text);
  if (!file) return fail("not a minisign signature");
  // The lines are views into `file`, which therefore has to outlive them.
  const auto lines = lines_of(*file);
  if (lines.size() != 4) return fail("expected four lines");
  if (!lines[2].starts_with(kTrusted)) return fail("the trusted comment is missing");

  auto sig = base64_decode(lines[1]);
  if (!sig || sig->size() != kSignatureLineBytes || (*sig)[0] != 'E') return fail("malformed signature line");
  MinisignSignature out;
  // "D" selects the hashed form; "d" passes with prehashed left false, and other letters are
  // refused.
  if ((*sig)[1] == 'D')
    out.prehashed = true;
  else if ((*sig)[1] != 'd')
    return fail("unknown signature algorithm");
  copy_into(out.key_id, *sig, 2);
  copy_into(out.signature, *sig, 10);
  // The prefix is cut off because the global signature covers only the comment's text; keeping it
  // would make verification fail.
  out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));

  auto global = base64_decode(lines[3]);
  if (!global || global->size() != out.global_signature.size()) return fail("malformed global signature");
  copy_into(out.global_signature, *global, 0);
  return out;
}

std::expected<void, std::string> verify_minisign_comment(const MinisignPublicKey& key,
                                                         const MinisignSignature& signature) {
  ensure_sodium_ready();
  if (auto same = same_key(key, signature); !same) return same;
  // Rebuilds the signed bytes in their fixed order: the 64 signature bytes, then the comment. A
  // comment of 20 bytes gives a message of 84.
  std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(), key.key.data()) != 0)
    return std::unexpected(std::string("update signature: the trusted comment's signature does not match"));
  return {};
}

std::expected<void, std::string> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                                                 std::span<const std::uint8_t> message) {
  ensure_sodium_ready();
  if (auto same = same_key(key, signature); !same) return same;
  int verified;
  if (signature.prehashed) {
    // The signature was made over the full 64-byte unkeyed hash, so a shorter digest would not
    // verify.
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), message.data(), message.size(), nullptr, 0);
    verified = crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(), key.key.data());
  } else {
    verified = crypto_sign_verify_detached(signature.signature.data(), message.data(), message.size(), key.key.data());
  }
  if (verified != 0) return std::unexpected(std::string("update signature: the signature does not match the file"));
  // The file's signature does not cover the trusted comment, so that needs its own check before
  // the whole is accepted.
  return verify_minisign_comment(key, signature);
}

}  // namespace qs
