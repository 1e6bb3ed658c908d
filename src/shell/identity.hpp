#pragma once
// Who the program is: its names, its version and its one window.

#include <string_view>

namespace qs {

inline constexpr std::string_view kApplicationId = "com.orvunesolutions.quillstave";
inline constexpr std::string_view kProductName = "Orvune Quillstave";
inline constexpr std::string_view kAppVersion = "1.0.5";
inline constexpr std::string_view kWindowLabel = "main";
inline constexpr std::string_view kWindowTitle = "Orvune Quillstave 1.0";
inline constexpr int kWindowWidth = 1200;
inline constexpr int kWindowHeight = 800;

static_assert(kApplicationId.size() == 30);

}  // namespace qs
