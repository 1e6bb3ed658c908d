#pragma once
// Path expansion: the files under the paths a user picked or dropped, as one
// flat list of regular files with their sizes, sorted by the bytes of their
// path text.
//
// A given path is followed when it is a link. A given folder is walked to any
// depth with a stack of its own (no recursion); inside it links are skipped
// with whatever they point to, and so is everything that is neither a folder
// nor a regular file (FIFOs, sockets, devices), which is never opened. A
// folder reached twice (a bind mount of a parent inside its own tree) is
// listed once. Whatever fails below a given folder only leaves that item out.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.hpp"
#include "quick/file_entry.hpp"

namespace qs {

// Which files an expansion keeps, by the encrypted extension "orvx" (any
// ASCII case; ".orvx" alone has no extension).
enum class EncryptedFiles : std::uint8_t { Drop, Only };

// One path. A path that cannot be read fails with "metadata: " and the
// system's text; a given path that is not a folder or a regular file gives
// no entry. Entries below a folder are named by the folder's text, "/"
// unless it already ends with one, and the name.
IoResult<std::vector<FileEntry>> expand_path(std::string_view path, EncryptedFiles filter);

// Several paths, in order: the first path that fails fails the whole call;
// a path met again (a file inside a folder also given) keeps its first entry.
IoResult<std::vector<FileEntry>> expand_paths(const std::vector<std::string>& paths, EncryptedFiles filter);

}  // namespace qs
