#pragma once
// Reading a folder's entries and opening a path beneath a folder without
// ever going through a symbolic link (Linux: getdents64 and openat2).

#include <fcntl.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.hpp"
#include "base/io_error.hpp"

namespace qs {

// open(2) flags of a folder that is entered, never through a link.
inline constexpr int kOpenFolderNoFollow = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

enum class FolderEntryKind : std::uint8_t { File, Folder, Other };

struct FolderEntry {
  std::string name;
  // File: a regular file; Folder: a folder; Other: links, devices and the
  // rest. An entry whose type the file system does not give is asked without
  // following a link.
  FolderEntryKind kind = FolderEntryKind::Other;
};

// Every entry of the folder open at `folder_fd` but "." and "..", from the
// descriptor's position to the end, in the file system's order. A read
// error ends the list quietly with what was read.
std::vector<FolderEntry> read_folder_entries(int folder_fd);

// Opens `rel` (components separated by "/") beneath the folder open at
// `folder_fd`, following no link on the way or at the end and never leaving
// the folder: a link gives ELOOP, "..", an absolute path or an empty
// component EXDEV. O_NOFOLLOW and O_CLOEXEC are added to `flags`. Uses
// openat2; where the kernel has none, open_beneath_by_walk.
IoResult<UniqueFd> open_beneath(int folder_fd, std::string_view rel, int flags);
// The same one component at a time, each folder opened with O_NOFOLLOW.
IoResult<UniqueFd> open_beneath_by_walk(int folder_fd, std::string_view rel, int flags);

}  // namespace qs
