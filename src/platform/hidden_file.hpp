#pragma once
// Hiding a file from the file manager. On FAT volumes (the usual file system
// of a USB stick) the file gets the hidden and system attributes, as the
// drive's own convention asks; everywhere else a name that begins with a dot
// is already hidden, so there is nothing to do.

#include <expected>
#include <filesystem>
#include <string>

namespace qs {

// FAT attribute bits of a directory entry.
inline constexpr unsigned kFatAttrHidden = 0x02;
inline constexpr unsigned kFatAttrSystem = 0x04;

// On FAT: the attributes set to hidden | system (6), which replaces the ones
// the file had. "hide '{}': {}" with the cause when the file can't be opened
// or the attributes can't be set.
std::expected<void, std::string> hide_file(const std::filesystem::path& path);

// The FAT attributes of the file, for checks; nothing when it is not on FAT
// or they can't be read.
std::expected<unsigned, std::string> fat_attributes(const std::filesystem::path& path);

}  // namespace qs
