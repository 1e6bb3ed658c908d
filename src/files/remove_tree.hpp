#pragma once
// Removing a folder with everything in it, without ever leaving it through a
// symbolic link.

#include <expected>
#include <filesystem>

namespace qs {

// Removes the path: a folder with all its content, or any other entry (a
// link included) by unlinking it. Every folder is opened with O_NOFOLLOW |
// O_DIRECTORY relative to its parent's descriptor and emptied with
// unlinkat(2), so a symbolic link met anywhere, even one that replaces a
// folder while the walk runs, is unlinked and never entered: what it points
// to is never touched. Stops at the first failure, whose errno it returns.
std::expected<void, int> remove_tree_nofollow(const std::filesystem::path& path);

}  // namespace qs
