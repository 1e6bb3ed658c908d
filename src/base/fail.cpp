/*
 * Builds error texts from a step, an optional path and the IoError's text, ready to return from
 * any function whose error is a string.
 */
#include "base/fail.hpp"

#include <fmt/format.h>

#include "base/paths.hpp"

namespace qs {

std::unexpected<std::string> fail(std::string_view step, const IoError& e) {
  return std::unexpected(fmt::format("{}: {}", step, e.text));
}

std::unexpected<std::string> fail(std::string_view step, const std::filesystem::path& path, const IoError& e) {
  return std::unexpected(fmt::format("{} '{}': {}", step, path_display(path), e.text));
}

}  // namespace qs
