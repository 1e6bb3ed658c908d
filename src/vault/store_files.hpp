#pragma once
// The node and blob files of a vault folder as the repairs see them: listed,
// read, copied in and removed without ever going through a symbolic link
// below the vault folder. (The vault folder itself may be reached through
// links: a locator is the user's to choose.)

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "base/fd.hpp"
#include "base/io_error.hpp"

namespace qs {

// Paths relative to the vault folder, each folder's entries in byte order.
// Only plain files count, and only folders that are not links are entered;
// folders and entries that cannot be read, and names that are not UTF-8,
// are skipped without a word.
struct StoreListing {
  std::vector<std::filesystem::path> nodes;  // n/{folder}/{file}: nothing deeper, nothing directly in n
  std::vector<std::filesystem::path> blobs;  // o/.../{file}, at any depth
};
StoreListing list_store_files(const std::filesystem::path& vault_folder);

// The folder `rel_folder` under the vault folder, opened one component at a
// time without following links; with `create`, missing folders are made on
// the way. A link anywhere on the way is refused: "not following symbolic
// link '{}'" with the link's path.
IoResult<UniqueFd> open_store_folder(const std::filesystem::path& vault_folder,
                                     const std::filesystem::path& rel_folder, bool create);

// Copies the source file into the open folder under `name`: a new temporary
// file there (created exclusively, not following links, mode 0600), flushed,
// then renamed over `name` in one rename(2). On failure the temporary file is
// removed and `name` is as it was. The source is opened without following a
// link at its last component.
IoResult<void> copy_into_folder(const std::filesystem::path& source, int folder_fd, std::string_view name);

// Whether anything (a dangling link included) stands at `name` in the folder.
IoResult<bool> entry_exists(int folder_fd, std::string_view name);

// Opens a listed store file for reading; a link at its name is refused.
IoResult<UniqueFd> open_store_file(const std::filesystem::path& path);

}  // namespace qs
