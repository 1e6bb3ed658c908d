#pragma once
// A whole file replaced by exactly these bytes, through TempFile.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace qs {

// Replaces the target with exactly these bytes. Missing folders are created;
// the bytes go to a new temporary sibling ".tmp.{tag}.{8 random hex}.part"
// (created exclusively, not following links, mode 0600), which is flushed,
// renamed over the target in one rename(2), and the folder flushed. On
// failure the target is as it was and the temporary file is removed. Texts:
// "invalid path (no parent)", "invalid path (contains NUL)",
// "create dir '{}': {}", "create tmp '{}': {}", "write tmp '{}': {}",
// "flush tmp '{}': {}", "replace '{}': {}". Each step asks the write-fault
// hook first (files/write_faults.hpp).
std::expected<void, std::string> atomic_write_file(const std::filesystem::path& target,
                                                   std::span<const std::uint8_t> bytes, std::string_view tag);

}  // namespace qs
