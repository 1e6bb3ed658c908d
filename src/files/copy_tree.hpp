#pragma once
// A folder copied with everything in it, for moves between file systems.

#include <filesystem>

#include "base/io_error.hpp"

namespace qs {

// Copies the source folder into the target folder (created with its parents
// when missing). Folders are copied recursively; regular files are written to
// a new temporary file in their target folder, flushed and moved over the
// target file (a file already there is replaced whole, never left partial).
// Symbolic links, FIFOs, sockets and devices are skipped: never followed,
// never opened. Nothing is removed. The first error ends the copy, with the
// path it met in front of the cause.
IoResult<void> copy_tree(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace qs
