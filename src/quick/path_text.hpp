#pragma once
// The small path rules that expansion and quick zip share, read from the
// text of a path (Linux: "/" alone separates; its last component is
// base/paths.hpp's) and from stat(2).

#include <sys/stat.h>

#include <optional>
#include <string_view>

#include "base/io_error.hpp"

namespace qs {

// The part of a name after its last dot; none when the name has no dot or
// its only dot is its first character (".orvx"). A name ending in a dot has
// an empty extension.
std::optional<std::string_view> name_extension(std::string_view name);

// stat(2) of a path text, following links. A text holding a NUL names no
// file (the system calls would cut it short): EINVAL.
IoResult<struct stat> stat_text(std::string_view path);

}  // namespace qs
