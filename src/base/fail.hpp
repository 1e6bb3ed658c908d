#pragma once
// The failure of a step whose error is one text: the text itself,
// "step: cause" or "step 'path': cause".

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/io_error.hpp"

namespace qs {

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }
std::unexpected<std::string> fail(std::string_view step, const IoError& e);
std::unexpected<std::string> fail(std::string_view step, const std::filesystem::path& path, const IoError& e);

}  // namespace qs
