/*
 * Parses and orders version numbers and reads release descriptions from JSON. parse_version splits
 * a text into its parts and refuses malformed ones, and compare_versions relies on the form it
 * guarantees. parse_release_description uses parse_version only to validate, and keeps the version
 * as the original text. Problems in the input come back as nullopt or an error text, without JSON
 * parse exceptions.
 */
#include "shell/updater/release.hpp"

#include <charconv>

#include <nlohmann/json.hpp>

namespace qs {
namespace {

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// A number too large for 64 bits is refused, not wrapped: 18446744073709551615 passes, and one
// more gives nullopt.
std::optional<std::uint64_t> numeric_part(std::string_view s) {
  // No leading zeros, except the number 0 itself.
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

bool identifier_chars(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
  return true;
}

// Keeps empty pieces, and an empty text gives one empty piece. That is how "1..2" and the
// pre-release of "1.0.0-" reach the checks that refuse them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    const auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

int compare_identifiers(std::string_view a, std::string_view b) {
  const bool an = is_digits(a), bn = is_digits(b);
  if (an && bn) {
    // Without leading zeros the longer number is the larger, so no conversion is needed: "9" sorts
    // before "10". parse_version refuses such zeros; identifiers from elsewhere must keep to that
    // too.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
  if (an != bn) return an ? -1 : 1;  // numeric identifiers sort first
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  Version v;
  // The build part is cut off first because it may contain a dash: "1.2.3+a-b" has the build "a-b"
  // and no pre-release.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    for (auto part : split(v.build, '.'))
      if (!identifier_chars(part)) return std::nullopt;
    text = text.substr(0, plus);
  }
  // Only the first dash separates; later ones belong to the identifiers, so "1.0.0-rc-1.2" gives
  // "rc-1" and "2".
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    for (auto part : split(text.substr(dash + 1), '.')) {
      if (!identifier_chars(part) || (is_digits(part) && !numeric_part(part))) return std::nullopt;
      v.pre_release.emplace_back(part);
    }
    text = text.substr(0, dash);
  }
  const auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  auto major = numeric_part(core[0]), minor = numeric_part(core[1]), patch = numeric_part(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

int compare_versions(const Version& a, const Version& b) {
  for (auto [x, y] : {std::pair{a.major, b.major}, {a.minor, b.minor}, {a.patch, b.patch}})
    if (x != y) return x < y ? -1 : 1;
  // A pre-release is older than its release.
  if (a.pre_release.empty() || b.pre_release.empty())
    return a.pre_release.empty() == b.pre_release.empty() ? 0 : (a.pre_release.empty() ? 1 : -1);
  // The first differing identifier decides: "beta.2" against "beta.11" ties on "beta", then 2 is
  // older than 11.
  for (std::size_t i = 0; i < a.pre_release.size() && i < b.pre_release.size(); ++i)
    if (int c = compare_identifiers(a.pre_release[i], b.pre_release[i]); c != 0) return c;
  if (a.pre_release.size() == b.pre_release.size()) return 0;
  // When all shared identifiers are equal, the shorter list is older: "alpha" comes before
  // "alpha.1".
  return a.pre_release.size() < b.pre_release.size() ? -1 : 1;
}

std::expected<ReleaseDescription, std::string> parse_release_description(std::string_view json_text,
                                                                         std::string_view platform_key) {
  // The last argument turns parse exceptions off; malformed text yields a discarded value, which
  // the next check catches.
  const auto json = nlohmann::json::parse(json_text, nullptr, false);
  if (json.is_discarded() || !json.is_object())
    return std::unexpected(std::string("release description: not a JSON object"));
  ReleaseDescription out;
  const auto version = json.find("version");
  if (version == json.end() || !version->is_string())
    return std::unexpected(std::string("release description: no version"));
  out.version = version->get<std::string>();
  if (!parse_version(out.version))
    return std::unexpected("release description: the version '" + out.version + "' is not a version number");
  // A value of another type counts as absent, so odd notes or dates do not make the description
  // fail.
  auto optional_text = [&](const char* key) -> std::optional<std::string> {
    const auto it = json.find(key);
    if (it == json.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  out.notes = optional_text("notes");
  out.pub_date = optional_text("pub_date");

  const auto platforms = json.find("platforms");
  // A release without this platform is still a success, with url and signature left empty. Once an
  // entry exists it must hold both, so callers find either both set or neither.
  if (platforms == json.end() || !platforms->is_object()) return out;
  const auto entry = platforms->find(std::string(platform_key));
  if (entry == platforms->end()) return out;
  if (!entry->is_object())
    return std::unexpected("release description: the entry of " + std::string(platform_key) + " is not an object");
  const auto url = entry->find("url");
  const auto signature = entry->find("signature");
  if (url == entry->end() || !url->is_string() || signature == entry->end() || !signature->is_string())
    return std::unexpected("release description: the entry of " + std::string(platform_key) +
                           " needs a url and a signature");
  out.url = url->get<std::string>();
  out.signature = signature->get<std::string>();
  return out;
}

}  // namespace qs
