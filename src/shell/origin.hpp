#pragma once
// Which pages are the program's own, and what the view does with every other
// address.
//
// The page is served by the asset scheme under one origin, quillstave://app.
// A development build may load it instead from the loopback development
// server, http://127.0.0.1:1430. Only a page of these origins reaches the
// bridge; the view never shows another (http and https go to the browser).

#include <string>
#include <string_view>

namespace qs {

inline constexpr std::string_view kAssetScheme = "quillstave";
inline constexpr std::string_view kAssetOrigin = "quillstave://app";
inline constexpr std::string_view kAssetStartUri = "quillstave://app/index.html";
inline constexpr std::string_view kDevServerOrigin = "http://127.0.0.1:1430";
inline constexpr std::string_view kDevServerStartUri = "http://127.0.0.1:1430/index.html";

// "scheme://host[:port]" of an address, scheme and host in lower case, the
// port left out when it is the scheme's default; empty when the address has
// no such origin (about:blank, data:, mailto:...).
std::string origin_of(std::string_view uri);

// The address's scheme in lower case ("https", "mailto"); empty without one.
std::string scheme_of(std::string_view uri);

// The program's own page: the asset origin, or the development server's in a
// development build.
bool is_trusted_origin(std::string_view uri, bool development);

enum class NavigationVerdict : std::uint8_t {
  Allow,
  // Not shown; http and https addresses go to the desktop's browser instead.
  HandToDesktop,
  Refuse,
};

// What the view does with a navigation of the main frame (or of a frame
// inside the page) to this address.
NavigationVerdict navigation_verdict(std::string_view uri, bool development);

// Schemes that a link click may hand to the desktop.
bool is_desktop_link_scheme(std::string_view uri);

// A click on a link, as the view reports it.
struct LinkClick {
  std::string_view uri;
  // 1: the primary button; 0: no button (the keyboard).
  unsigned button = 1;
  bool ctrl = false;
  bool shift = false;
  bool alt = false;
  bool meta = false;
  // The link asks for a new window (target="_blank").
  bool new_window = false;
};

// Whether the click goes to the desktop's handler instead of the view: the
// primary button without Meta or Alt, on a link that opens a new window or
// with Ctrl or Shift held, to an http, https, mailto or tel address.
bool hands_link_to_desktop(const LinkClick& click);

}  // namespace qs
