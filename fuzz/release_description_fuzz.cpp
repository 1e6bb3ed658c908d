// A release description as an update endpoint serves it: JSON {version, notes,
// pub_date, platforms → {url, signature}}, read for this platform. A
// description that reads writes back into one that reads the same; its
// version writes back to its own text and orders consistently against this
// program's; and a release newer than this program's is offered only when its
// signature, made with the release key, names exactly the described version.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/updater/release.hpp"
#include "shell/updater/signed_release.hpp"
#include "support/fuzz_support.hpp"

using namespace qs;

namespace {

constexpr std::string_view kCurrent = "1.0.5";

std::string version_text(const Version& v) {
  std::string out = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  for (std::size_t i = 0; i < v.pre_release.size(); ++i) out += (i == 0 ? "-" : ".") + v.pre_release[i];
  if (!v.build.empty()) out += "+" + v.build;
  return out;
}

int sign_of(int c) { return (c > 0) - (c < 0); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto release = parse_release_description(text, kUpdatePlatformKey);
  if (!release) return 0;

  const auto version = parse_version(release->version);
  fuzz::check(version.has_value(), "a described version parses");
  fuzz::check(version_text(*version) == release->version, "a version writes back to its own text");
  const Version current = *parse_version(kCurrent);
  const int newer = compare_versions(*version, current);
  fuzz::check(compare_versions(*version, *version) == 0, "a version is as new as itself");
  fuzz::check(sign_of(newer) == -sign_of(compare_versions(current, *version)), "versions order both ways alike");

  nlohmann::json back = {{"version", release->version}};
  if (release->notes) back["notes"] = *release->notes;
  if (release->pub_date) back["pub_date"] = *release->pub_date;
  if (release->url)
    back["platforms"][kUpdatePlatformKey] = {{"url", *release->url}, {"signature", *release->signature}};
  const auto again = parse_release_description(back.dump(), kUpdatePlatformKey);
  fuzz::check(again.has_value(), "a description written back reads");
  fuzz::check(again->version == release->version && again->notes == release->notes &&
                  again->pub_date == release->pub_date && again->url == release->url &&
                  again->signature == release->signature,
              "a description reads back as written");

  // What the updater offers of it.
  if (newer <= 0 || !release->url) return 0;
  fuzz::check(release->signature.has_value(), "a download comes with its signature");
  const auto signature =
      check_release_signature(fuzz::fuzz_release_key(), *release->signature, release->version, kCurrent);
  if (!signature) return 0;
  const auto signed_release = read_release_comment(signature->trusted_comment);
  fuzz::check(signed_release && signed_release->version == release->version,
              "an offered release is signed as the described version");
  fuzz::check(verify_minisign_comment(fuzz::fuzz_release_key(), *signature).has_value(),
              "an offered release's trusted comment is the release key's");
  return 0;
}
