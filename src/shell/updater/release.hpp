#pragma once
// Release descriptions and their versions.
//
// A release description is JSON: {version, notes, pub_date, platforms}, where
// platforms maps a platform key ("linux-x86_64") to {url, signature}; the
// signature is the minisign signature file of the download (its text, or the
// text in base64).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qs {

inline constexpr std::string_view kUpdatePlatformKey = "linux-x86_64";

// A version of the form MAJOR.MINOR.PATCH, with an optional "-" pre-release
// and "+" build part, ordered as semantic versioning orders them (the build
// part takes no part in the order).
struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;
  std::string build;
};

std::optional<Version> parse_version(std::string_view text);
// <0, 0, >0 as a is older than, the same as, or newer than b.
int compare_versions(const Version& a, const Version& b);

struct ReleaseDescription {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  // The download for this platform; absent when the release has none.
  std::optional<std::string> url;
  std::optional<std::string> signature;
};

// Reads the description and this platform's entry; a text saying what is
// wrong otherwise (no version, a version that does not parse, a platform
// entry without url or signature).
std::expected<ReleaseDescription, std::string> parse_release_description(std::string_view json_text,
                                                                         std::string_view platform_key);

}  // namespace qs
