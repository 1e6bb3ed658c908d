// A minisign signature as a release description carries it: the signature
// file's four lines (untrusted comment, signature line, trusted comment,
// global signature), or that text in base64. The two forms read alike; a
// signature that reads is checked against the release key and over a fixed
// message without harm; and its trusted comment, read as a release's
// ("version: <version> file: <name>"), writes back to itself.

#include <string>
#include <string_view>

#include "shell/updater/minisign.hpp"
#include "shell/updater/signed_release.hpp"
#include "support/fuzz_support.hpp"

using namespace qs;

namespace {

bool same(const MinisignSignature& a, const MinisignSignature& b) {
  return a.prehashed == b.prehashed && a.key_id == b.key_id && a.signature == b.signature &&
         a.trusted_comment == b.trusted_comment && a.global_signature == b.global_signature;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto signature = parse_minisign_signature(text);
  if (text.starts_with("untrusted comment:")) {
    const auto encoded = parse_minisign_signature(fuzz::base64(text));
    fuzz::check(encoded.has_value() == signature.has_value(), "a signature reads alike in base64");
    if (signature) fuzz::check(same(*encoded, *signature), "a signature in base64 reads the same");
  }
  if (!signature) return 0;

  const auto& key = fuzz::fuzz_release_key();
  const auto comment = verify_minisign_comment(key, *signature);
  const std::string_view message = "#!/bin/sh\necho release\n";
  const auto whole = verify_minisign(key, *signature, text_bytes(message));
  fuzz::check(!whole || comment, "a signature that verifies has a signed trusted comment");

  const auto release = read_release_comment(signature->trusted_comment);
  if (release) {
    fuzz::check(parse_version(release->version).has_value(), "a signed version parses");
    fuzz::check(release_trusted_comment(*release) == signature->trusted_comment,
                "a release's trusted comment writes back to itself");
  }
  const auto bound = check_release_signature(key, text, release ? release->version : "1.0.6", "1.0.5");
  fuzz::check(!bound || (comment && release), "a release's signature binds only a signed version");
  return 0;
}
