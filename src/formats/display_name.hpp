#pragma once
// The display name that sealed OCV3 and OCV2 headers store beside the
// payload: the input's file name reduced to safe ASCII.

#include <cstddef>
#include <string>
#include <string_view>

namespace qs {

inline constexpr std::size_t kHeaderNameLen = 120;
// An OCV2 name above 120 bytes keeps its first 95 and last 20 bytes.
inline constexpr std::size_t kV2NameHeadLen = 95;
inline constexpr std::size_t kV2NameTailLen = 20;
static_assert(kV2NameHeadLen + kV2NameTailLen <= kHeaderNameLen);

// ASCII letters, digits and "(", ")", "_", "-", "." are kept; every other
// character (ASCII or not; an invalid byte counts as one) becomes one "_".
std::string safe_file_name(std::string_view name);

// safe_file_name, then white space and "." trimmed at both ends.
std::string trimmed_safe_name(std::string_view name);

// OCV3: the trimmed safe name cut to its first 120 bytes.
std::string display_name_v3(std::string_view file_name);
// OCV2: the trimmed safe name; above 120 bytes its first 95 and last 20.
std::string display_name_v2(std::string_view file_name);

}  // namespace qs
