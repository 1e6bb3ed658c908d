#pragma once
// A release's version, bound to its download's signature.
//
// The release tooling (scripts/sign-release) signs each download with the
// trusted comment
//
//   version: 1.2.3 file: quillstave
//
// which the signature's global signature covers. The description that offers
// a release is not signed, so whoever serves or replays one could announce a
// high version and point it at an older signed build; the updater therefore
// takes a release only when its signature names exactly the described
// version, and that version is newer than its own.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "shell/updater/minisign.hpp"
#include "shell/updater/release.hpp"

namespace qs {

// What a release's trusted comment says.
struct SignedRelease {
  std::string version;
  std::string file_name;

  friend bool operator==(const SignedRelease&, const SignedRelease&) = default;
};

// "version: <version> file: <file name>"
std::string release_trusted_comment(const SignedRelease& release);

// The trusted comment read back: exactly the form above, with a version that
// parses and a file name that is not empty; nullopt otherwise.
std::optional<SignedRelease> read_release_comment(std::string_view trusted_comment);

// The signature of a download offered as `described_version`, checked before
// anything is fetched: readable, made with `key`, its trusted comment signed
// and naming exactly the described version, which is newer than this
// program's `current_version`. The signature returned then verifies the
// downloaded bytes (verify_minisign).
std::expected<MinisignSignature, std::string> check_release_signature(const MinisignPublicKey& key,
                                                                      std::string_view signature_text,
                                                                      std::string_view described_version,
                                                                      std::string_view current_version);

}  // namespace qs
