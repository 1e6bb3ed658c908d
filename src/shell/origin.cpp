/*
 * Reduces addresses to a lower-case scheme and a normalised origin, then decides what the view
 * does with them. scheme_of feeds origin_of, and the navigation and link decisions compare their
 * results with fixed strings. The functions share no state. An address that yields no scheme or
 * origin gives an empty string, which matches none of those strings and so ends in refusal.
 */
#include "shell/origin.hpp"

#include <cctype>
#include <cstdint>

namespace qs {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool scheme_char(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  return !first && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
}

}  // namespace

std::string scheme_of(std::string_view uri) {
  const auto colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  for (std::size_t i = 0; i < colon; ++i)
    if (!scheme_char(uri[i], i == 0)) return {};
  return lower(uri.substr(0, colon));
}

std::string origin_of(std::string_view uri) {
  const std::string scheme = scheme_of(uri);
  if (scheme.empty()) return {};
  // Lower-casing keeps the length, so the scheme's size still measures the original text; the 1
  // skips the colon.
  std::string_view rest = uri.substr(scheme.size() + 1);
  if (!rest.starts_with("//")) return {};
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Credentials are no part of the origin.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty()) return {};
  std::string host(authority), port;
  // A colon followed by a "]" lies inside an IPv6 literal: "[::1]:8080" splits into "[::1]" and
  // "8080", while "[::1]" stays whole.
  if (const auto colon = authority.rfind(':');
      colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    host = std::string(authority.substr(0, colon));
    port = std::string(authority.substr(colon + 1));
  }
  if ((scheme == "http" && port == "80") || (scheme == "https" && port == "443")) port.clear();
  return scheme + "://" + lower(host) + (port.empty() ? "" : ":" + port);
}

bool is_trusted_origin(std::string_view uri, bool development) {
  const std::string origin = origin_of(uri);
  if (origin == kAssetOrigin) return true;
  return development && origin == kDevServerOrigin;
}

NavigationVerdict navigation_verdict(std::string_view uri, bool development) {
  // Must come before the scheme test: the development server is an http address and would
  // otherwise be handed to the desktop.
  if (is_trusted_origin(uri, development)) return NavigationVerdict::Allow;
  const std::string scheme = scheme_of(uri);
  if (scheme == "http" || scheme == "https") return NavigationVerdict::HandToDesktop;
  return NavigationVerdict::Refuse;
}

bool is_desktop_link_scheme(std::string_view uri) {
  const std::string scheme = scheme_of(uri);
  return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
}

bool hands_link_to_desktop(const LinkClick& click) {
  // Button 0: the link was activated from the keyboard.
  if (click.button > 1 || click.meta || click.alt) return false;
  if (!click.new_window && !click.ctrl && !click.shift) return false;
  return is_desktop_link_scheme(click.uri);
}

}  // namespace qs
