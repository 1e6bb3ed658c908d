#pragma once
// Removing a file whose bytes must not stay readable: its content is
// overwritten with random bytes, flushed and truncated before the file is
// unlinked.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace qs {

// A missing file succeeds at once, silently. A regular file is overwritten in
// 1 MiB blocks of fresh random bytes, flushed, truncated to 0 and removed;
// each step that fails writes one "[secure_delete_file] warn: ..." line on
// standard error and the removal is still tried. A symbolic link (or anything
// else that is not a regular file) is removed itself and never written
// through. The error is "remove '<path>': <cause>".
std::expected<void, std::string> secure_delete_file(const std::filesystem::path& path);

namespace secure_delete_testing {
// Called with the path after the overwrite has been flushed and before the
// truncation, so that a test can look at the bytes. Empty: no hook.
void set_after_overwrite_hook(std::function<void(const std::filesystem::path&)> hook);
}  // namespace secure_delete_testing

}  // namespace qs
