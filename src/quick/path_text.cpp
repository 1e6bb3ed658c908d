/*
 * Finds a name's extension by searching for its last dot, and reads a path's metadata with a
 * system call whose failures come back as IoError.
 */
#include "quick/path_text.hpp"

#include <cerrno>
#include <string>

#include "base/paths.hpp"

namespace qs {

std::optional<std::string_view> name_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  // "a.tar.gz" passes with its last dot at 5 and gives "gz".
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

IoResult<struct stat> stat_text(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return io_fail(IoError::from_errno(EINVAL));
  const fs::path p = to_long_path(fs::path(std::string(path)));
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return io_fail(IoError::from_errno(errno));
  return st;
}

}  // namespace qs
