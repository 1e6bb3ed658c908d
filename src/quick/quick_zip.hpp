#pragma once
// Quick zip: the archive that quick encryption packs loose files into before
// it encrypts them as one file, and its removal afterwards.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/io_error.hpp"
#include "quick/file_entry.hpp"

namespace qs {

// Writes the given files, flat, into a new archive and returns its path and
// length. Blank texts, folders and whatever is not a regular file are
// skipped; a source that cannot be read fails the call. The archive goes in
// `dest_dir` (created when missing) or beside the first source, under the
// name of zip_names.hpp, or "<name> (n).zip" with the first n from 2 that is
// free. It is created exclusively (mode 0600: it holds plaintext), so nothing
// that stands at a name, not even a dangling link, is ever replaced; an
// archive that fails once created is removed again.
IoResult<FileEntry> create_quick_zip(const std::vector<std::string>& paths, const std::optional<std::string>& dest_dir,
                                     const std::optional<std::string>& zip_name);

// Removes the file at `path` when it is a ".zip" file (lower case): nothing
// there is success; any other extension fails with
// "delete_temp_file only removes .zip files"; a folder is never removed.
IoResult<void> delete_temp_file(const std::string& path);

}  // namespace qs
