#pragma once
// Who the program is: its names and its one window. Its version is the
// build's (app_version(), shell/window/shell_options.hpp).

#include <string_view>

namespace qs {

inline constexpr std::string_view kApplicationId = "com.orvunesolutions.quillstave";
inline constexpr std::string_view kProductName = "Orvune Quillstave";
inline constexpr std::string_view kWindowLabel = "main";
inline constexpr int kWindowWidth = 1200;
inline constexpr int kWindowHeight = 800;
// The page's three columns, the toolbar and the inspector fit from this size on.
inline constexpr int kWindowMinWidth = 1000;
inline constexpr int kWindowMinHeight = 640;

static_assert(kApplicationId.size() == 30);

}  // namespace qs
